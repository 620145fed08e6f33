#include "host/ui/plugin_registrant.h"

#include "host/ui/native_window.h"
#include "toolkit/qt/engine.h"
#include "toolkit/qt/plugin_registry.h"

void RegisterPlugins(toolkit::Engine& engine, NativeWindow& window) {
  // Each plug-in registers into engine.plugins() here as it is built, in this order: deep links,
  // secure storage, screen information, tray icon and menu, URL launcher, embedded web view,
  // window management.
  (void)engine;
  (void)window;
}
