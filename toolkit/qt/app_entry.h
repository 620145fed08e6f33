// The entry point that data/app.so exports. The engine resolves it by name after loading the
// library and calls it once, on the platform thread, as the first task of the event loop (the
// host's plug-ins and channel handlers exist by then).
#pragma once

#include <cstddef>
#include <cstdint>

class QWidget;

namespace toolkit {
class BinaryMessenger;
class PluginRegistry;
}  // namespace toolkit

extern "C" {

struct TobrelquinAppContext {
  // sizeof(TobrelquinAppContext) as the host built it; fields are only ever appended.
  size_t size;
  // The app's end of the method channels; owned by the engine, valid until the view is deleted.
  toolkit::BinaryMessenger* messenger;
  // The host's arguments after the program path, UTF-8, in order.
  int argc;
  const char* const* argv;
  // The app puts its root widget into view->layout() (a widget merely parented to the view is
  // added there too). The window is shown once that root has been laid out and drawn.
  QWidget* view;
  toolkit::PluginRegistry* plugins;
  // Absolute path of data/assets beside the executable.
  const char* assetsPath;
};

// Returns 0 when the app has started; anything else makes the host exit with code 1.
typedef int (*TobrelquinAppEntry)(const TobrelquinAppContext* context);

}  // extern "C"

#define TOBRELQUIN_APP_ENTRY_SYMBOL "tobrelquin_app_main"
