// The entry the engine calls once the host's window, plug-ins and channel exist: the window
// start-up first, then the root.
#include <QCoro/QCoroTask>

#include "app/vpn_app.h"
#include "app/window_startup.h"
#include "toolkit/plugin_registry.h"
#include "toolkit/plugins/screen_info.h"
#include "toolkit/plugins/window_manager.h"
#include "toolkit/qt/app_entry.h"

namespace {

// The context's pointers stay valid as long as the engine; the struct itself is copied.
QCoro::Task<void> RunApp(TobrelquinAppContext context) {
  toolkit::WindowManager* window = nullptr;
  toolkit::ScreenInfo* screens = nullptr;
  if (context.plugins) {
    window = context.plugins->Find<toolkit::WindowManager>(toolkit::WindowManager::kName);
    screens = context.plugins->Find<toolkit::ScreenInfo>(toolkit::ScreenInfo::kName);
  }
  co_await configureDesktopWindow(window, screens);
  StartVpnApp(context);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int tobrelquin_app_main(
    const TobrelquinAppContext* context) {
  if (!context || !context->view || !context->view->layout()) return 2;
  RunApp(*context);
  return 0;
}
