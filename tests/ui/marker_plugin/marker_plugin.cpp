// A Qt plug-in that only tells that it was loaded: it writes "<its own file>.loaded" as soon as
// the library is mapped, before Qt asks it for anything. An elevated host must never load it.
#include <dlfcn.h>

#include <QObject>
#include <fstream>
#include <string>

namespace {

__attribute__((constructor)) void MarkLoaded() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&MarkLoaded), &info) && info.dli_fname) {
    std::ofstream(std::string(info.dli_fname) + ".loaded") << "loaded\n";
  }
}

}  // namespace

class MarkerPlugin : public QObject {
  Q_OBJECT
  // A platform plug-in, or with TBQ_MARKER_THEME a platform theme, of the key "tbqmarker".
#ifdef TBQ_MARKER_THEME
  Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QPA.QPlatformThemeFactoryInterface.5.1" FILE "marker_plugin.json")
#else
  Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QPA.QPlatformIntegrationFactoryInterface.5.3" FILE "marker_plugin.json")
#endif
};

#include "marker_plugin.moc"
