// The clipboard lookup of every shared library in this process but QtGui (the web engine's, the
// widgets', the app's): the executable exports this definition (CMakeLists.txt), so their calls
// bind here before Qt's; QtGui's own calls stay inside QtGui. It answers Qt's own data, or its
// text-only view once the host has asked for one (toolkit/qt/clipboard_text_only.h). Built into
// the host executables only, never into a library.
#include <dlfcn.h>

#include <QClipboard>

#include "toolkit/qt/clipboard_text_only.h"

const QMimeData* QClipboard::mimeData(Mode mode) const {
  // Qt's definition is the next one after the executable's.
  static const auto qtLookup = reinterpret_cast<toolkit::ClipboardLookup>(
      dlsym(RTLD_NEXT, "_ZNK10QClipboard8mimeDataENS_4ModeE"));
  if (!qtLookup) return nullptr;
  return toolkit::TextOnlyClipboardData(this, mode, qtLookup);
}
