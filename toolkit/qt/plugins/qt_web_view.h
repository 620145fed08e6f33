// Embedded web views on QtWebEngine. Pages run in one off-the-record profile of the factory and
// cannot reach the desktop: no other URL schemes, no new windows, no permissions, no downloads.
#pragma once

#include <QPointer>
#include <memory>

#include "toolkit/plugins/web_view.h"

class QWebEngineProfile;

namespace toolkit {

class QtWebViewFactory final : public WebViewFactory {
 public:
  QtWebViewFactory();
  ~QtWebViewFactory() override;

  std::unique_ptr<WebView> Create(QString* error) override;

 private:
  QWebEngineProfile* Profile();

  QPointer<QWebEngineProfile> profile_;
};

}  // namespace toolkit
