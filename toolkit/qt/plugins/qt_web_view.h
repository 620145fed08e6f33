// Embedded web views on QtWebEngine. Pages run in one off-the-record profile of the factory and
// cannot reach the desktop: no other URL schemes, no new windows, no permissions, no downloads.
// In an elevated process a view's top-level navigation also stays on its own origins (see
// NavigationGuard); a web address elsewhere goes to the URL launcher, and no file is chosen.
#pragma once

#include <QPointer>
#include <memory>

#include "toolkit/plugins/web_view.h"

class QWebEngineProfile;

namespace toolkit {

class UrlLauncher;

class QtWebViewFactory final : public WebViewFactory {
 public:
  struct Deps {
    // Whether this process runs as root.
    bool elevated = false;
    // Where an elevated view hands the pages it does not load itself; outlives the factory.
    UrlLauncher* launcher = nullptr;
    // Why this elevated process cannot run web content as its web account; while set, no view
    // and no web profile is made, and Create answers this text.
    QString refusal;
  };

  QtWebViewFactory();
  explicit QtWebViewFactory(Deps deps);
  ~QtWebViewFactory() override;

  std::unique_ptr<WebView> Create(QString* error) override;
  void SetServiceOrigin(const QUrl& address) override;

 private:
  QWebEngineProfile* Profile();

  Deps deps_;
  std::shared_ptr<QString> serviceOrigin_;
  QPointer<QWebEngineProfile> profile_;
};

}  // namespace toolkit
