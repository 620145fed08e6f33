// A page pushed over the current screen that shows one address, optionally with request headers
// and a title, with back, forward, home and refresh buttons.
#pragma once

#include <QCoro/QCoroTask>
#include <QMap>
#include <QWidget>
#include <optional>

#include "app/core/utils/app_debug_log.h"
#include "app/core/views/platform_webview.h"

class AppBar;
class QLabel;
class QStackedLayout;
class QToolButton;

namespace toolkit {
class WebViewFactory;
}

class InternalBrowserPage : public QWidget {
  Q_OBJECT
 public:
  using Headers = QMap<QString, QString>;

  InternalBrowserPage(QString address, std::optional<QString> title,
                      std::optional<Headers> headers, toolkit::WebViewFactory* webViews,
                      AppDebugLog log = AppDebugLog(), QWidget* parent = nullptr);
  ~InternalBrowserPage() override;

  QString pageTitle() const { return _pageTitle; }
  bool isReady() const { return _ready; }
  bool isFailed() const { return _failed; }

 private:
  void _init();
  QCoro::Task<void> _onPageFinished();
  void _buildBody();
  void _refreshBar();

  QString _address;
  std::optional<Headers> _headers;
  PlatformWebViewController* _web;
  bool _ready = false;
  bool _failed = false;
  std::optional<QString> _errorText;
  QString _pageTitle;

  AppBar* _bar;
  QToolButton* _back;
  QToolButton* _forward;
  QToolButton* _home;
  QToolButton* _refresh;
  QWidget* _body;
};
