#include "toolkit/qt/plugins/qt_web_view.h"

#include <QWebEngineDownloadRequest>
#include <QWebEngineFileSystemAccessRequest>
#include <QWebEngineFullScreenRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineRegisterProtocolHandlerRequest>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineView>
#include <mutex>

#include "toolkit/qt/plugins/header_scope.h"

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

class GuardedPage final : public QWebEnginePage {
 public:
  GuardedPage(QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent) {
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

 protected:
  QWebEnginePage* createWindow(WebWindowType) override { return nullptr; }
  bool acceptNavigationRequest(const QUrl& url, NavigationType, bool) override {
    const QString scheme = url.scheme();
    return scheme == "https" || scheme == "http" || scheme == "about" || scheme == "data" ||
           scheme == "blob";
  }
};

class QtWebView final : public WebView {
 public:
  explicit QtWebView(QWebEngineProfile* profile) : view_(new QWebEngineView) {
    page_ = new GuardedPage(profile, view_);
    interceptor_ = new HeaderInterceptor(
        [this](const QUrl& url) {
          // The stopped navigation reports a failure first; the fresh load reports the page.
          ++stoppedLoads_;
          if (!page_) return;
          interceptor_->BeginLoad(url);
          page_->load(url);
        },
        page_);
    page_->setUrlRequestInterceptor(interceptor_);
    view_->setPage(page_);
    view_->setContextMenuPolicy(Qt::NoContextMenu);
    QObject::connect(page_, &QWebEnginePage::loadFinished, page_, [this](bool ok) {
      if (!ok && stoppedLoads_ > 0) {
        --stoppedLoads_;
        return;
      }
      if (pageFinished_) pageFinished_(page_->url(), ok);
    });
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

 private:
  QPointer<QWebEngineView> view_;
  QPointer<GuardedPage> page_;
  QPointer<HeaderInterceptor> interceptor_;
  PageFinished pageFinished_;
  int stoppedLoads_ = 0;
};

}  // namespace

QtWebViewFactory::QtWebViewFactory() = default;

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
  QWebEngineProfile* profile = Profile();
  if (!profile) {
    if (error) *error = "web engine profile unavailable";
    return nullptr;
  }
  return std::make_unique<QtWebView>(profile);
}

}  // namespace toolkit
