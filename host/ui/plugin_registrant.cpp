#include "host/ui/plugin_registrant.h"

#include <unistd.h>

#include <memory>

#include "host/ui/native_window.h"
#include "toolkit/qt/engine.h"
#include "toolkit/plugin_registry.h"
#include "toolkit/qt/plugins/qt_deep_links.h"
#include "toolkit/qt/plugins/qt_screen_info.h"
#include "toolkit/qt/plugins/qt_tray.h"
#include "toolkit/qt/plugins/qt_url_launcher.h"
#include "toolkit/qt/plugins/qt_web_view.h"
#include "toolkit/qt/plugins/qt_window_manager.h"

void RegisterPlugins(toolkit::Engine& engine, NativeWindow& window,
                     const std::string& urlOpener, const std::string& webContentRefusal) {
  // In this order: deep links, secure storage, screen information, tray icon and menu, URL
  // launcher, embedded web view, window management. The app keeps its secure store itself.
  toolkit::PluginRegistry& plugins = *engine.plugins();
  plugins.Register(toolkit::DeepLinks::kName,
                   std::make_unique<toolkit::QtDeepLinks>(engine.project().entrypointArguments));
  plugins.Register(toolkit::ScreenInfo::kName, std::make_unique<toolkit::QtScreenInfo>());
  plugins.Register(toolkit::Tray::kName, std::make_unique<toolkit::QtTray>(
                                             QString::fromStdString(engine.project().assetsPath)));
  // As root, pages open in the user's own browser, started as that user, and a web view hands
  // it what it does not load itself.
  const bool elevated = geteuid() == 0;
  toolkit::QtUrlLauncher::Deps launcherDeps;
  launcherDeps.elevated = elevated;
  if (!urlOpener.empty()) launcherDeps.userOpener = urlOpener;
  auto launcher = std::make_unique<toolkit::QtUrlLauncher>(std::move(launcherDeps));
  toolkit::UrlLauncher* opener = launcher.get();
  plugins.Register(toolkit::UrlLauncher::kName, std::move(launcher));
  plugins.Register(toolkit::WebViewFactory::kName,
                   std::make_unique<toolkit::QtWebViewFactory>(toolkit::QtWebViewFactory::Deps{
                       elevated, opener, QString::fromStdString(webContentRefusal)}));
  plugins.Register(toolkit::WindowManager::kName,
                   std::make_unique<toolkit::QtWindowManager>(engine, window.GetHandle()));
}
