// Recording fakes of the host's plug-ins: each keeps the state a test sets up, writes every call
// it gets into `calls` (one short line each) and lets the test fire the platform's events.
#pragma once

#include <QList>
#include <QStringList>
#include <memory>
#include <utility>
#include <vector>

#include "toolkit/plugin_registry.h"
#include "toolkit/plugins/deep_links.h"
#include "toolkit/plugins/screen_info.h"
#include "toolkit/plugins/tray.h"
#include "toolkit/plugins/url_launcher.h"
#include "toolkit/plugins/web_view.h"
#include "toolkit/plugins/window_manager.h"

template <class Listener>
class FakeListeners {
 public:
  int Add(Listener listener) {
    items_.emplace_back(next_, std::move(listener));
    return next_++;
  }
  void Remove(int id) {
    std::erase_if(items_, [id](const auto& entry) { return entry.first == id; });
  }
  template <class... Args>
  void Fire(const Args&... args) {
    const auto items = items_;
    for (const auto& [id, listener] : items) listener(args...);
  }
  int count() const { return static_cast<int>(items_.size()); }

 private:
  std::vector<std::pair<int, Listener>> items_;
  int next_ = 1;
};

class FakeWindowManager final : public toolkit::WindowManager {
 public:
  QStringList calls;
  bool fullScreen = false;
  bool maximized = false;
  bool minimized = false;
  bool visible = false;
  bool focused = false;
  bool skipTaskbar = false;
  bool preventClose = false;
  bool destroyed = false;
  QSize size{1280, 720};
  QSize minimumSize;
  QPoint position{10, 10};
  QString title;

  void WaitUntilReadyToShow(std::function<void()> ready) override;
  bool IsFullScreen() const override { return fullScreen; }
  void SetFullScreen(bool value) override;
  bool IsMaximized() const override { return maximized; }
  void Unmaximize() override;
  bool IsMinimized() const override { return minimized; }
  void Restore() override;
  QSize Size() const override { return size; }
  void SetSize(QSize value) override;
  void SetMinimumSize(QSize value) override;
  QPoint Position() const override { return position; }
  void SetPosition(QPoint value) override;
  void Center() override;
  void SetTitle(const QString& value) override;
  bool IsVisible() const override { return visible; }
  void Show() override;
  void Focus() override;
  void Hide() override;
  void Minimize() override;
  void SetSkipTaskbar(bool value) override;
  void SetPreventClose(bool value) override;
  bool IsPreventClose() const override { return preventClose; }
  void Destroy() override;
  int AddListener(Listener listener) override { return listeners.Add(std::move(listener)); }
  void RemoveListener(int id) override { listeners.Remove(id); }

  // What the platform would report.
  void Fire(Event event) { listeners.Fire(event); }
  FakeListeners<Listener> listeners;
};

class FakeScreenInfo final : public toolkit::ScreenInfo {
 public:
  QList<toolkit::Display> displays;
  int primaryIndex = 0;
  QPoint cursor;

  toolkit::Display PrimaryDisplay() const override;
  QList<toolkit::Display> AllDisplays() const override { return displays; }
  QPoint CursorScreenPoint() const override { return cursor; }

  // A display at `origin` whose visible part is the whole of it.
  static toolkit::Display MakeDisplay(QString id, QPoint origin, QSize size);
};

class FakeUrlLauncher final : public toolkit::UrlLauncher {
 public:
  QList<QUrl> launched;
  bool answer = true;
  // Refuses what the real launcher refuses: anything but http and https with a host.
  bool Launch(const QUrl& url) override;
};

class FakeDeepLinks final : public toolkit::DeepLinks {
 public:
  std::optional<QUrl> initial;
  std::optional<QUrl> InitialLink() const override { return initial; }
  int Subscribe(Listener listener) override { return listeners.Add(std::move(listener)); }
  void Unsubscribe(int id) override { listeners.Remove(id); }
  void Deliver(const QUrl& link) { listeners.Fire(link); }
  FakeListeners<Listener> listeners;
};

// One view of FakeWebViewFactory; `calls` is shared by every view of the factory.
class FakeWebView final : public toolkit::WebView {
 public:
  FakeWebView(QStringList* calls, QList<FakeWebView*>* views);
  ~FakeWebView() override;

  QWidget* Widget() override;
  void SetRequestHeaders(const Headers& headers) override;
  void LoadUrl(const QUrl& url) override;
  void Reload() override;
  void GoBack() override;
  void GoForward() override;
  QUrl Url() const override { return url; }
  void RunScript(const QString& script, ScriptDone done) override;
  void SetPageFinishedCallback(PageFinished callback) override { pageFinished = std::move(callback); }
  void SetLoadingAgainCallback(LoadingAgain callback) override {
    loadingAgain = std::move(callback);
  }

  // Completes the load the page is on; `error` is the engine's reason when it failed.
  void FinishLoad(bool ok = true, const QString& error = {});
  // Loads the page's address again, as after a change of the network under its load.
  void LoadAgain();

  QStringList* calls;
  Headers headers;
  QUrl url;
  // Answers of RunScript by script text; scripts not listed answer an invalid value.
  QMap<QString, QVariant> scriptAnswers;
  PageFinished pageFinished;
  LoadingAgain loadingAgain;

 private:
  QList<FakeWebView*>* views_;
  std::unique_ptr<QWidget> widget_;
};

class FakeWebViewFactory final : public toolkit::WebViewFactory {
 public:
  QStringList calls;
  // When set, Create fails with this text.
  QString failWith;
  // Every view made, in order; null once the app has released it.
  QList<FakeWebView*> views;

  std::unique_ptr<toolkit::WebView> Create(QString* error) override;
};

class FakeTray final : public toolkit::Tray {
 public:
  QStringList calls;
  QString icon;
  QString toolTip;
  QList<toolkit::TrayMenuItem> menu;
  bool available = true;
  bool menuOpen = false;

  bool SetIcon(const QString& path) override;
  void SetToolTip(const QString& text) override;
  QList<toolkit::TrayMenuItem> SetContextMenu(QList<toolkit::TrayMenuItem> items) override;
  void PopUpContextMenu(std::function<void()> closed) override;
  void Destroy() override;
  bool IsAvailable() const override { return available; }
  int AddListener(Listener listener) override { return listeners.Add(std::move(listener)); }
  void RemoveListener(int id) override { listeners.Remove(id); }

  // Closes a popped-up menu, as the user would.
  void CloseMenu();
  void Fire(const Event& event) { listeners.Fire(event); }
  FakeListeners<Listener> listeners;

 private:
  std::function<void()> menuClosed_;
  int nextItemId_ = 1;
};

// Every fake, registered under the real plug-ins' names; the registry owns them.
struct FakePlugins {
  FakePlugins();
  toolkit::PluginRegistry registry;
  FakeWindowManager* window;
  FakeScreenInfo* screens;
  FakeUrlLauncher* launcher;
  FakeDeepLinks* links;
  FakeWebViewFactory* webViews;
  FakeTray* tray;
};
