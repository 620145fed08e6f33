// The home's first tab: connect and disconnect, the state and its transport, the saved service
// and node pickers, who is signed in and until when, the route download, the service's own page
// and its quick page. Every value is read from the controller at each rebuild.
#pragma once

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QMap>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>

#include "app/core/models/auth_models.h"
#include "app/core/utils/app_debug_log.h"
#include "app/core/utils/scheduler.h"
#include "app/core/views/platform_webview.h"

class AppController;
class AppStrings;
class ConnectStatusLogo;
class QPushButton;
class QVBoxLayout;
class ScrollColumn;
class Timestamp;
namespace toolkit {
class WebViewFactory;
}

// The request headers of the service's page.
using PageHeaders = QMap<QString, QString>;

// The service's page embedded in the screen, as tall as it measures (100..2000).
class ServiceWebView : public QWidget {
  Q_OBJECT
  Q_PROPERTY(int shownHeight READ shownHeight WRITE setShownHeight)

 public:
  ServiceWebView(QString address, std::optional<PageHeaders> headers,
                 toolkit::WebViewFactory* webViews, AppDebugLog log, const AppStrings& texts,
                 QWidget* parent = nullptr);
  ~ServiceWebView() override;
  // The screen's rebuild: reloads on a new address or bearer, relabels on a new language.
  void setInputs(const QString& address, const std::optional<PageHeaders>& headers,
                 const AppStrings& texts);

  bool isReady() const { return _ready; }
  bool isFailed() const { return _failed; }
  double height() const { return _height; }
  int shownHeight() const;
  void setShownHeight(int h);

  void _init();
  QCoro::Task<void> _measureHeight();

  // Two header maps are the same page load when both are none, or both have as many entries and
  // the same "Authorization".
  static bool _sameHeaders(const std::optional<PageHeaders>& a,
                           const std::optional<PageHeaders>& b);

 private:
  void _rebuild();

  const AppStrings* _texts;
  QString _address;
  std::optional<PageHeaders> _headers;
  toolkit::WebViewFactory* _webViews;
  AppDebugLog _log;
  PlatformWebViewController* _web;
  bool _ready = false;
  bool _failed = false;
  std::optional<QString> _errorText;
  double _height = 320;
  QWidget* _frame = nullptr;
  QVBoxLayout* _layout;
};

class ConnectPage : public QWidget {
  Q_OBJECT

 public:
  // assetsDir: the app's asset folder the host passes in (the status logo's image).
  ConnectPage(AppController& controller, std::function<void()> showAddService,
              toolkit::WebViewFactory* webViews = nullptr, QString assetsDir = QString(),
              AppDebugLog log = AppDebugLog(), Scheduler& scheduler = Scheduler::system(),
              QWidget* parent = nullptr);

  void _maybeShowSessionPreemptDialog();
  QPushButton* connectButton() const { return _connectButton; }

  // 2026-03-07, from the value's own date (no conversion to local time).
  static QString _fmtExpiry(const QDateTime& expiry);

 private:
  void _rebuild();
  void _syncServiceWebView();
  QWidget* _statusRow();
  QPushButton* _connectButtonFor(bool busy, bool connected);
  QWidget* _serviceDropdown(bool busy, bool connected);
  QWidget* _userInfoRow(bool busy, bool connected);
  QWidget* _nodeDropdown(bool busy, bool connected);
  QWidget* _routeDownloadRow();
  QWidget* _serviceUrlCard(const QString& address, const std::optional<PageHeaders>& headers);
  void _onConnectPressed();
  void _openServiceMenu(QWidget* anchor);
  void _openNodeMenu(QWidget* anchor);
  void _showEditCurrentCredentials();
  static QCoro::Task<void> _applyCredentials(QPointer<ConnectPage> self, QString id,
                                             QString username, QString password);
  const AppStrings& _s() const;

  AppController& _controller;
  std::function<void()> _showAddService;
  toolkit::WebViewFactory* _webViews;
  AppDebugLog _log;
  Scheduler& _scheduler;
  ScrollColumn* _scroll;
  // The column's parts, so the service page keeps its place between them across rebuilds:
  // the status row (kept; only its button is new), the rows above the page and the rows below
  // it (both rebuilt at each notification).
  QWidget* _status;
  QWidget* _above;
  QWidget* _below;
  ConnectStatusLogo* _logo;
  QPointer<ServiceWebView> _webView;
  QPushButton* _connectButton = nullptr;
  // Set by a press; cleared by the controller's next notification.
  bool _latched = false;
};
