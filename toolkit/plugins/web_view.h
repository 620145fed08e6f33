// Embedded web views (one browser engine for the whole process).
#pragma once

#include <QMap>
#include <QString>
#include <QUrl>
#include <QVariant>
#include <functional>
#include <memory>

#include "toolkit/plugin_registry.h"

class QWidget;

namespace toolkit {

class WebView {
 public:
  using Headers = QMap<QString, QString>;
  // ok is false when the page did not load; error is then the engine's reason, or empty when
  // the load was only stopped (a newer one took its place).
  using PageFinished = std::function<void(const QUrl& url, bool ok, const QString& error)>;
  // The view loads `url` again by itself: the network changed while the load it was asked for
  // was connecting. Told once that load has begun, so the callback may ask for another load or
  // end the view.
  using LoadingAgain = std::function<void(const QUrl& url)>;
  // The script's value, or an error text when it could not run.
  using ScriptDone = std::function<void(const QVariant& value, const QString& error)>;

  virtual ~WebView() = default;

  // The view, for a screen's layout. The WebView keeps owning it.
  virtual QWidget* Widget() = 0;

  // Extra request headers for the page load that follows; an empty map removes them. They go
  // only with top-level https loads to the origin of that page: never over http, never to other
  // origins (sub-resources, links, redirects).
  virtual void SetRequestHeaders(const Headers& headers) = 0;
  virtual void LoadUrl(const QUrl& url) = 0;
  virtual void Reload() = 0;
  virtual void GoBack() = 0;
  virtual void GoForward() = 0;
  virtual QUrl Url() const = 0;
  // `done` runs on the platform thread, never from inside the call; not at all once the view is
  // gone.
  virtual void RunScript(const QString& script, ScriptDone done) = 0;
  // Called after each completed top-level navigation.
  virtual void SetPageFinishedCallback(PageFinished callback) = 0;
  virtual void SetLoadingAgainCallback(LoadingAgain callback) = 0;
};

class WebViewFactory : public Plugin {
 public:
  static constexpr char kName[] = "web_view";

  // A new view, or null with a text when the browser engine cannot make one.
  virtual std::unique_ptr<WebView> Create(QString* error) = 0;
  // The signed-in service's API address (empty: none). In an elevated process a view keeps its
  // top-level navigation on the origins of the addresses it was asked to load and this one's.
  virtual void SetServiceOrigin(const QUrl& address) { (void)address; }
};

}  // namespace toolkit
