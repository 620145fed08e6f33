// The files and folders the app writes. As root it must never be steered into writing, reading
// or changing the mode of something else: no link is followed, a folder is used only when it is
// a real folder of our own, and a whole file is written to a fresh temporary file beside it and
// renamed over the name.
#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

namespace private_file {

// The folder, made (with its parents) when missing, and narrowed to 0700. False with the reason
// when it, or the name it is to have, is a link, not a folder, or not ours.
bool ensureFolder(const QString& folder, QString* error);

// bytes as the whole file at path, 0600. A link planted at the name is replaced, never written
// through. False with the reason.
bool replace(const QString& path, const QByteArray& bytes, QString* error);

// Appends bytes whole to path, creating it 0600 and narrowing an existing file's wider
// mode; never through a link. Past maxBytes the file first becomes path + ".1" (the older one
// goes) and the bytes start a fresh file; writers in other threads and processes are kept apart
// by the file's lock. False when it cannot.
bool append(const QString& path, const QByteArray& bytes, qint64 maxBytes);

// The regular file at path, at most limit bytes; none when it is missing, a link, not a regular
// file or longer.
std::optional<QByteArray> read(const QString& path, qint64 limit);

}  // namespace private_file
