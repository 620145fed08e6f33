// The home's middle tab: the provider page named by the service's zelmo_url, signed in with the
// bearer header, following the signed-in service (a new address loads; a new token alone does
// not reload).
#pragma once

#include <QCoro/QCoroTask>
#include <QWidget>
#include <optional>

#include "app/core/utils/app_debug_log.h"
#include "app/core/views/platform_webview.h"

class AppBar;
class AppController;
class QToolButton;

namespace toolkit {
class UrlLauncher;
class WebViewFactory;
}  // namespace toolkit

class ZelmoPage : public QWidget {
  Q_OBJECT
 public:
  ZelmoPage(AppController& controller, toolkit::WebViewFactory* webViews,
            toolkit::UrlLauncher* launcher, AppDebugLog log = AppDebugLog(),
            QWidget* parent = nullptr);
  ~ZelmoPage() override;

  bool isReady() const { return _ready; }
  bool isFailed() const { return _failed; }

  // The signed-in service's bearer, or none without a token.
  std::optional<PlatformWebViewController::Headers> _headers() const;
  // The service's zelmo_url when it is an http or https address, else none.
  std::optional<QString> _rawUrl() const;
  QCoro::Task<void> _openSystemBrowser();

 private:
  void _initWebView();
  void _onControllerChanged();
  void _buildBar();
  void _buildBody();

  AppController& _controller;
  toolkit::UrlLauncher* _launcher;
  PlatformWebViewController* _web;
  bool _ready = false;
  bool _failed = false;
  std::optional<QString> _errorText;
  std::optional<QString> _loadedAddress;

  AppBar* _bar;
  QWidget* _body;
};
