/*
 * Drives one embedded view made by a plug-in factory and logs what changes or goes wrong. A page
 * normally starts with initializeAndLoad, which builds the view, then records the address and
 * headers and hands both to it; reload can replay that record later. Without a view, loading still
 * records and logs, while navigation does nothing and scripts answer with an empty text. A
 * script's answer travels from the view's callback through a small signal object to the waiting
 * coroutine, and dispose wakes the waiters before it drops the view.
 */
#include "app/core/views/platform_webview.h"

#include <QCoro/QCoroSignal>
#include <QUrl>
#include <cstdio>
#include <stdexcept>

namespace {

// Carries one script answer to its awaiting coroutine.
class ScriptAnswer : public QObject {
  Q_OBJECT
 signals:
  // An empty value stands both for a script without a value and for a view disposed of before it
  // answered.
  void answered(QString value);
};

}  // namespace

PlatformWebViewController::PlatformWebViewController(toolkit::WebViewFactory* factory,
                                                     AppDebugLog log, QObject* parent)
    : QObject(parent), _factory(factory), _log(std::move(log)) {}

// dispose runs while this object's connections still exist, so waiting scripts get their empty
// answer even when the controller is simply deleted.
PlatformWebViewController::~PlatformWebViewController() { dispose(); }

void PlatformWebViewController::_webviewDebugLog(const QString& message) const {
  _log.append("webview: " + message);
}

// Only the host reaches the log, so a path or query string does not. An empty or malformed address
// gives "(bad-url)"; a valid one without a host, such as about:blank, gives "(empty)".
QString PlatformWebViewController::_hostForLog(const QString& address) {
  const QUrl url(address, QUrl::StrictMode);
  if (!url.isValid()) return "(bad-url)";
  return url.host().isEmpty() ? QString("(empty)") : url.host();
}

void PlatformWebViewController::initialize() {
  QString error = "web view plug-in missing";
  // The text already in error covers a null factory; Create gets its address to report a reason of
  // its own.
  std::unique_ptr<toolkit::WebView> view = _factory ? _factory->Create(&error) : nullptr;
  if (!view) {
    _webviewDebugLog("initialize failed: " + error);
    throw std::runtime_error(error.toStdString());
  }
  // Only the newest view is kept.
  _view = std::move(view);
  // The view's callbacks hold a guarded pointer, so one that runs after the controller is gone
  // returns without touching it.
  QPointer<PlatformWebViewController> self(this);
  _view->SetPageFinishedCallback([self](const QUrl& url, bool ok, const QString& error) {
    if (!self) return;
    // The view shows the engine's own error page; only the log says why.
    if (!ok && !error.isEmpty()) {
      self->_webviewDebugLog("load failed urlHost=" + _hostForLog(url.toString()) +
                             " error=" + error);
    }
    // Reached after a failed load too, so a page that waits for loading to end is told either way.
    if (self->onPageFinished) self->onPageFinished();
  });
  _view->SetLoadingAgainCallback([self](const QUrl& url) {
    if (!self) return;
    self->_webviewDebugLog("load again after network change urlHost=" +
                           _hostForLog(url.toString()));
  });
}

std::optional<QString> PlatformWebViewController::initializeAndLoad(
    const QString& page, const std::optional<QString>& address,
    const std::optional<Headers>& headers) {
  // A failure in initialize has already been logged there; the line written here adds the page's
  // name and goes to stderr as well.
  try {
    initialize();
    if (address) loadUrl(*address, headers);
    return std::nullopt;
  } catch (const std::exception& e) {
    const QString text = QString::fromUtf8(e.what());
    const QString line = "webview " + page + ": " + text;
    std::fprintf(stderr, "%s\n", line.toUtf8().constData());
    _log.append(line);
    return text;
  }
}

void PlatformWebViewController::loadUrl(const QString& address,
                                        const std::optional<Headers>& headers) {
  // When reload calls, address refers to the text inside lastUrl itself, so this assigns a string
  // to itself and leaves it unchanged.
  lastUrl = address;
  lastHeaders = headers.value_or(Headers());
  const QString host = _hostForLog(address);
  if (!lastHeaders.isEmpty()) {
    const bool hasAuth = lastHeaders.contains("Authorization");
    const QString auth = lastHeaders.value("Authorization");
    // Only the token's length is logged: "Bearer abc" has 10 characters, less 7 for the prefix,
    // which gives 3. A value without the prefix counts whole, and a missing header gives 0.
    const qsizetype tokenLen =
        !hasAuth ? 0 : (auth.startsWith("Bearer ") ? auth.size() - 7 : auth.size());
    if (_view) _view->SetRequestHeaders(lastHeaders);
    _webviewDebugLog(QString("setRequestHeaders ok keys=[%1] hasAuth=%2 tokenLen=%3 urlHost=%4")
                         .arg(lastHeaders.keys().join(", "), hasAuth ? "true" : "false")
                         .arg(tokenLen)
                         .arg(host));
  } else {
    // Clears the headers of an earlier load.
    if (_view) _view->SetRequestHeaders({});
    _webviewDebugLog("loadUrl without Authorization urlHost=" + host);
  }
  if (_view) _view->LoadUrl(QUrl(address));
}

void PlatformWebViewController::reload() {
  if (lastUrl && !lastUrl->isEmpty() && !lastHeaders.isEmpty()) {
    // The address the page was opened with, not wherever the user has gone since.
    loadUrl(*lastUrl, lastHeaders);
    return;
  }
  // With no headers to send again, the view's own reload is enough, and it keeps the page the user
  // has reached.
  if (_view) _view->Reload();
}

void PlatformWebViewController::goBack() {
  if (_view) _view->GoBack();
}

void PlatformWebViewController::goForward() {
  if (_view) _view->GoForward();
}

QCoro::Task<QString> PlatformWebViewController::executeScript(QString script) {
  if (!_view) co_return QString();
  // Lives in the coroutine's frame. The view's callback gets only a guarded pointer to it, so an
  // answer that arrives after the frame is gone is dropped.
  ScriptAnswer answer;
  QPointer<ScriptAnswer> target(&answer);
  // A view released before it answers still lets the caller go on.
  connect(this, &PlatformWebViewController::_scriptsAbandoned, &answer,
          [&answer] { emit answer.answered(QString()); });
  _view->RunScript(script, [target](const QVariant& value, const QString&) {
    if (target) emit target->answered(value.isValid() ? value.toString() : QString());
  });
  const QString text = co_await qCoro(&answer, &ScriptAnswer::answered);
  co_return text;
}

QWidget* PlatformWebViewController::display() const { return _view ? _view->Widget() : nullptr; }

void PlatformWebViewController::dispose() {
  // The signal goes out before the view is released, so waiters resume with an empty text. A
  // second call, such as the destructor's after an explicit dispose, finds nothing left to
  // release.
  emit _scriptsAbandoned();
  _view.reset();
}

#include "platform_webview.moc"
