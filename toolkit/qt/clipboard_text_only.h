// A text-only view of the clipboard for an elevated process. The web engine's browser side runs
// in this process and grants the page every local file the clipboard names as a URL, so as root
// any program on the display could hand a page root's files with one paste. Seen through the
// view, the clipboard and the selection offer their text and nothing else to every reader that
// asks another library for their data: the engine's pastes by keys, menu or middle button, and
// the widgets' rich-text pastes.
//
// The executable supplies QClipboard::mimeData (host/ui/exe/clipboard_lookup.cpp), which every
// other shared library binds to, and asks TextOnlyClipboardData for the answer. QtGui's own
// QClipboard::text() and image() call Qt's lookup inside QtGui and read Qt's data directly, past
// the view: they give a line edit's paste a string and a reader of images an image, never a
// file. Qt's own lookup stays in use, and the clipboard's owner is never changed.
#pragma once

#include <QClipboard>

class QMimeData;

namespace toolkit {

// Qt's own QClipboard::mimeData.
using ClipboardLookup = const QMimeData* (*)(const QClipboard*, QClipboard::Mode);

// From now on, the clipboard lookup answers text-only views. False, with nothing changed, when
// the lookup this process binds to is not the executable's, so no view could be shown.
bool ShowClipboardAsTextOnly();

// What the lookup answers for `mode`: Qt's data as it is, or while text-only is shown a view of
// it that reads Qt's data afresh on each use and lives as long as the clipboard, so callers may
// keep the pointer. A view handed back to QClipboard::setMimeData becomes Qt's data like any
// other set there, which Qt deletes once other data comes: from then on it is valid only as
// long as Qt's data is, and, reading no view, it offers the empty text.
const QMimeData* TextOnlyClipboardData(const QClipboard* clipboard, QClipboard::Mode mode,
                                       ClipboardLookup qtLookup);

}  // namespace toolkit
