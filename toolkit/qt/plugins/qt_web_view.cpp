#include "toolkit/qt/plugins/qt_web_view.h"

#include <QElapsedTimer>
#include <QTimer>
#include <QWebEngineDownloadRequest>
#include <QWebEngineFileSystemAccessRequest>
#include <QWebEngineFullScreenRequest>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineRegisterProtocolHandlerRequest>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineView>
#include <mutex>

#include "toolkit/qt/plugins/header_scope.h"
#include "toolkit/qt/plugins/navigation_guard.h"
#include "toolkit/qt/plugins/network_change_retry.h"
#include "toolkit/plugins/url_launcher.h"

namespace toolkit {
namespace {

// Adds the bound headers to the requests their scope allows. A redirect that would carry them
// to another origin is stopped, and its address handed to `reload` to be loaded afresh.
class HeaderInterceptor final : public QWebEngineUrlRequestInterceptor {
 public:
  HeaderInterceptor(std::function<void(const QUrl&)> reload, QObject* parent)
      : QWebEngineUrlRequestInterceptor(parent), reload_(std::move(reload)) {}

  void SetPending(const HeaderScope::Headers& headers) {
    std::lock_guard lock(mutex_);
    scope_.SetPending(headers);
  }
  void BeginLoad(const QUrl& url) {
    std::lock_guard lock(mutex_);
    scope_.BeginLoad(url);
  }
  void BeginLoadAgain() {
    std::lock_guard lock(mutex_);
    scope_.BeginLoadAgain();
  }
  void interceptRequest(QWebEngineUrlRequestInfo& info) override {
    HeaderScope::Decision decision;
    {
      std::lock_guard lock(mutex_);
      decision = scope_.ForRequest(
          info.requestUrl(),
          info.resourceType() == QWebEngineUrlRequestInfo::ResourceTypeMainFrame);
    }
    if (decision.reloadWithout) {
      info.block(true);
      QMetaObject::invokeMethod(
          this, [this, url = info.requestUrl()] { reload_(url); }, Qt::QueuedConnection);
      return;
    }
    for (auto it = decision.headers.cbegin(); it != decision.headers.cend(); ++it) {
      info.setHttpHeader(it.key().toUtf8(), it.value().toUtf8());
    }
  }

 private:
  std::function<void(const QUrl&)> reload_;
  std::mutex mutex_;
  HeaderScope scope_;
};

// A failed load in the engine's own words, with its number: "net::ERR_CONNECTION_REFUSED
// (connection error -102)", "HTTP status 404".
QString LoadError(const QWebEngineLoadingInfo& info) {
  const int code = info.errorCode();
  const char* domain = "unknown";
  switch (info.errorDomain()) {
    case QWebEngineLoadingInfo::HttpStatusCodeDomain:
      // Its text is the engine's error page template, not a reason.
      return QString("HTTP status %1").arg(code);
    case QWebEngineLoadingInfo::InternalErrorDomain: domain = "internal"; break;
    case QWebEngineLoadingInfo::ConnectionErrorDomain: domain = "connection"; break;
    case QWebEngineLoadingInfo::CertificateErrorDomain: domain = "certificate"; break;
    case QWebEngineLoadingInfo::HttpErrorDomain: domain = "http"; break;
    case QWebEngineLoadingInfo::FtpErrorDomain: domain = "ftp"; break;
    case QWebEngineLoadingInfo::DnsErrorDomain: domain = "dns"; break;
    case QWebEngineLoadingInfo::NoErrorDomain: break;
  }
  const QString text = info.errorString().isEmpty() ? QString("load failed") : info.errorString();
  return QString("%1 (%2 error %3)").arg(text, domain).arg(code);
}

class GuardedPage final : public QWebEnginePage {
 public:
  GuardedPage(QWebEngineProfile* profile, const QtWebViewFactory::Deps& deps,
              std::shared_ptr<const QString> serviceOrigin, QObject* parent)
      : QWebEnginePage(profile, parent), deps_(deps), guard_(std::move(serviceOrigin)) {
    connect(this, &QWebEnginePage::featurePermissionRequested, this,
            [this](const QUrl& origin, Feature feature) {
              setFeaturePermission(origin, feature, PermissionDeniedByUser);
            });
    connect(this, &QWebEnginePage::fileSystemAccessRequested, this,
            [](QWebEngineFileSystemAccessRequest request) { request.reject(); });
    connect(this, &QWebEnginePage::fullScreenRequested, this,
            [](QWebEngineFullScreenRequest request) { request.reject(); });
    connect(this, &QWebEnginePage::registerProtocolHandlerRequested, this,
            [](QWebEngineRegisterProtocolHandlerRequest request) { request.reject(); });
  }

  // An address the view is asked to load: its origin is the view's own from now on.
  void Allow(const QUrl& address) { guard_.Allow(address); }
  // Whether a top-level navigation to `url` may load here; one that may not is handed to the
  // user's browser when it is a web address.
  bool KeepOrHandOff(const QUrl& url) {
    if (!deps_.elevated || guard_.Keeps(url)) return true;
    HandOff(url);
    return false;
  }
  // Which failed load is loaded again; it sees every top-level navigation the page accepts.
  NetworkChangeRetry& Retry() { return retry_; }

 protected:
  QWebEnginePage* createWindow(WebWindowType) override { return nullptr; }
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override {
    const QString scheme = url.scheme();
    if (scheme != "https" && scheme != "http" && scheme != "about" && scheme != "data" &&
        scheme != "blob") {
      return false;
    }
    if (!isMainFrame) return true;
    // Links, redirects and scripts alike: what the top-level frame shows.
    if (!KeepOrHandOff(url)) return false;
    retry_.Navigates(url, type);
    return true;
  }
  // A file dialog of root's would show the page every file of the machine.
  QStringList chooseFiles(FileSelectionMode mode, const QStringList& oldFiles,
                          const QStringList& acceptedMimeTypes) override {
    if (deps_.elevated) return {};
    return QWebEnginePage::chooseFiles(mode, oldFiles, acceptedMimeTypes);
  }

 private:
  void HandOff(const QUrl& url) {
    if (!deps_.launcher || NavigationGuard::Origin(url).isEmpty()) return;
    // A page that navigates in a loop must not start one browser after another.
    if (lastHandOff_.isValid() && lastHandOff_.elapsed() < 1000) return;
    lastHandOff_.start();
    // Outside the engine's navigation callback: the launcher starts a process.
    QMetaObject::invokeMethod(
        this, [launcher = deps_.launcher, url] { launcher->Launch(url); }, Qt::QueuedConnection);
  }

  QtWebViewFactory::Deps deps_;
  NavigationGuard guard_;
  NetworkChangeRetry retry_;
  QElapsedTimer lastHandOff_;
};

class QtWebView final : public WebView {
 public:
  QtWebView(QWebEngineProfile* profile, const QtWebViewFactory::Deps& deps,
            std::shared_ptr<const QString> serviceOrigin)
      : view_(new QWebEngineView) {
    page_ = new GuardedPage(profile, deps, std::move(serviceOrigin), view_);
    interceptor_ = new HeaderInterceptor(
        [this](const QUrl& url) {
          // The stopped navigation reports a failure first; the fresh load reports the page.
          ++stoppedLoads_;
          if (!page_ || !page_->KeepOrHandOff(url)) return;
          interceptor_->BeginLoad(url);
          page_->load(url);
        },
        page_);
    page_->setUrlRequestInterceptor(interceptor_);
    view_->setPage(page_);
    view_->setContextMenuPolicy(Qt::NoContextMenu);
    QObject::connect(page_, &QWebEnginePage::loadingChanged, page_,
                     [this](const QWebEngineLoadingInfo& info) { OnLoading(info); });
  }
  ~QtWebView() override {
    // The screen may have deleted the widget with its own children already.
    if (view_) delete view_.data();
  }

  QWidget* Widget() override { return view_; }
  void SetRequestHeaders(const Headers& headers) override {
    if (interceptor_) interceptor_->SetPending(headers);
  }
  void LoadUrl(const QUrl& url) override {
    if (!page_) return;
    page_->Allow(url);
    const NetworkChangeRetry::Load load = page_->Retry().Asked(url);
    // Queued as the engine queues its load signals, behind those of earlier loads.
    QTimer::singleShot(0, page_.data(),
                       [page = page_.data(), load] { page->Retry().Delivers(load); });
    interceptor_->BeginLoad(url);
    page_->load(url);
  }
  void Reload() override {
    if (page_) page_->triggerAction(QWebEnginePage::Reload);
  }
  void GoBack() override {
    if (page_) page_->triggerAction(QWebEnginePage::Back);
  }
  void GoForward() override {
    if (page_) page_->triggerAction(QWebEnginePage::Forward);
  }
  QUrl Url() const override { return page_ ? page_->url() : QUrl(); }
  void RunScript(const QString& script, ScriptDone done) override {
    if (!page_) return;
    QPointer<QWebEnginePage> page(page_.data());
    page_->runJavaScript(script, [page, done = std::move(done)](const QVariant& value) {
      if (page && done) done(value, QString());
    });
  }
  void SetPageFinishedCallback(PageFinished callback) override {
    pageFinished_ = std::move(callback);
  }
  void SetLoadingAgainCallback(LoadingAgain callback) override {
    loadingAgain_ = std::move(callback);
  }

 private:
  void OnLoading(const QWebEngineLoadingInfo& info) {
    const auto status = info.status();
    if (status == QWebEngineLoadingInfo::LoadStartedStatus) return;
    const bool ok = status == QWebEngineLoadingInfo::LoadSucceededStatus;
    if (!ok && stoppedLoads_ > 0) {
      --stoppedLoads_;
      return;
    }
    const bool failed = status == QWebEngineLoadingInfo::LoadFailedStatus;
    bool withReason = failed;
    // The network changed while the page was connecting (a link came up, an address settled, a
    // tunnel was connected): the engine gives up on it, but the same load a moment later would
    // load.
    if (ok || failed) {
      const auto finish = page_->Retry().Finished(info.url(), ok, info.errorCode());
      if (finish.kind == NetworkChangeRetry::Finish::kLoadAgain) {
        // A load the app asks for meanwhile comes first; this one then no longer runs.
        QMetaObject::invokeMethod(
            page_.data(), [this, load = finish.load] { LoadAgain(load); },
            Qt::QueuedConnection);
        return;
      }
      // A newer load has taken its place: the failure is not the newer page's.
      if (finish.kind == NetworkChangeRetry::Finish::kEarlier) withReason = false;
    }
    if (pageFinished_) pageFinished_(info.url(), ok, withReason ? LoadError(info) : QString());
  }

  void LoadAgain(NetworkChangeRetry::Load load) {
    if (!page_ || !interceptor_) return;
    const std::optional<QUrl> url = page_->Retry().Again(load);
    if (!url) return;
    // Headers pending now are for the next load the app asks for, not for this one.
    interceptor_->BeginLoadAgain();
    page_->load(*url);
    // Last, and with a copy of the callback: it may ask for another load or end the view.
    if (const LoadingAgain told = loadingAgain_) told(*url);
  }

  QPointer<QWebEngineView> view_;
  QPointer<GuardedPage> page_;
  QPointer<HeaderInterceptor> interceptor_;
  PageFinished pageFinished_;
  LoadingAgain loadingAgain_;
  int stoppedLoads_ = 0;
};

}  // namespace

QtWebViewFactory::QtWebViewFactory() : QtWebViewFactory(Deps{}) {}

QtWebViewFactory::QtWebViewFactory(Deps deps)
    : deps_(deps), serviceOrigin_(std::make_shared<QString>()) {}

QtWebViewFactory::~QtWebViewFactory() {
  if (profile_) delete profile_.data();
}

QWebEngineProfile* QtWebViewFactory::Profile() {
  // Made on first use: the browser engine starts only when a screen needs a page.
  if (profile_) return profile_;
  auto* profile = new QWebEngineProfile;  // no name: off the record, nothing kept on disk
  QWebEngineSettings* settings = profile->settings();
  settings->setUnknownUrlSchemePolicy(QWebEngineSettings::DisallowUnknownUrlSchemes);
  settings->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
  settings->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
  settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
  settings->setAttribute(QWebEngineSettings::PluginsEnabled, false);
  QObject::connect(profile, &QWebEngineProfile::downloadRequested, profile,
                   [](QWebEngineDownloadRequest* download) { download->cancel(); });
  profile_ = profile;
  return profile_;
}

std::unique_ptr<WebView> QtWebViewFactory::Create(QString* error) {
  // Before the profile: making one starts the engine.
  if (!deps_.refusal.isEmpty()) {
    if (error) *error = deps_.refusal;
    return nullptr;
  }
  QWebEngineProfile* profile = Profile();
  if (!profile) {
    if (error) *error = "web engine profile unavailable";
    return nullptr;
  }
  return std::make_unique<QtWebView>(profile, deps_, serviceOrigin_);
}

void QtWebViewFactory::SetServiceOrigin(const QUrl& address) {
  *serviceOrigin_ = NavigationGuard::Origin(address);
}

}  // namespace toolkit
