// The app's wrapper of one embedded web view: the extra request headers (the signed-in
// service's bearer) are set before every load, a reload sends them again, scripts always answer
// with a text, and every header change, failure (a page that does not load among them) and load
// the view starts again by itself leaves one line in the app debug log (never a header's value).
#pragma once

#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QCoro/QCoroTask>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/core/utils/app_debug_log.h"
#include "toolkit/plugins/web_view.h"

class QWidget;

class PlatformWebViewController : public QObject {
  Q_OBJECT
 public:
  using Headers = QMap<QString, QString>;

  // factory: the host's web view plug-in (null: initialize fails).
  explicit PlatformWebViewController(toolkit::WebViewFactory* factory,
                                     AppDebugLog log = AppDebugLog(), QObject* parent = nullptr);
  ~PlatformWebViewController() override;

  // Called after each completed navigation; set before initialize.
  std::function<void()> onPageFinished;
  std::optional<QString> lastUrl;
  Headers lastHeaders;

  // Creates a new view (a retry replaces the old one). Throws std::runtime_error with the
  // failure's text, after logging it.
  void initialize();
  void loadUrl(const QString& address, const std::optional<Headers>& headers);
  // A page's start: initialize, then loadUrl when there is an address. A failure is a line
  // "webview <page>: <text>" in the debug log and on stderr, and its text comes back for the
  // page's error view; nullopt when the view is up.
  std::optional<QString> initializeAndLoad(const QString& page,
                                           const std::optional<QString>& address,
                                           const std::optional<Headers>& headers);
  // The last loaded address again with its headers, when it had any; else a plain reload.
  void reload();
  void goBack();
  void goForward();
  // The script's value as text; empty without a view or a value.
  QCoro::Task<QString> executeScript(QString script);
  // The view for a screen's layout; null before initialize.
  QWidget* display() const;
  void dispose();

  static QString _hostForLog(const QString& address);

 signals:
  void _scriptsAbandoned();

 private:
  void _webviewDebugLog(const QString& message) const;

  toolkit::WebViewFactory* _factory;
  AppDebugLog _log;
  std::unique_ptr<toolkit::WebView> _view;
};
