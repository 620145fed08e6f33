/*
 * Stands in for the window, screen, link, web view and tray plug-ins by recording requests and
 * changing plain fields instead of touching the platform. Commands add a line to a `calls` list,
 * so tests can check their order, and getters read the fields back. Callbacks are queued on the
 * event loop or kept until the test fires them. FakePlugins creates one fake of each kind, gives
 * it to the registry and keeps a raw pointer for the test.
 */
#include "tests/app_testing/fake_plugins.h"

#include <QTimer>
#include <QWidget>

namespace {
// The text becomes part of the recorded lines, so tests depend on its form: 1280 by 720 gives
// "1280x720".
QString SizeText(QSize s) { return QString("%1x%2").arg(s.width()).arg(s.height()); }
QString Flag(bool b) { return b ? "true" : "false"; }
}  // namespace

void FakeWindowManager::WaitUntilReadyToShow(std::function<void()> ready) {
  calls << "WaitUntilReadyToShow";
  // Runs `ready` from the event loop after the caller has returned, so a test must process events
  // to see it.
  QTimer::singleShot(0, std::move(ready));
}
// Like the other window commands, this changes only fields and notifies no listener; a test
// reports the event itself with Fire.
void FakeWindowManager::SetFullScreen(bool value) {
  calls << "SetFullScreen " + Flag(value);
  fullScreen = value;
}
void FakeWindowManager::Unmaximize() {
  calls << "Unmaximize";
  maximized = false;
}
void FakeWindowManager::Restore() {
  calls << "Restore";
  minimized = false;
}
void FakeWindowManager::SetSize(QSize value) {
  calls << "SetSize " + SizeText(value);
  size = value;
}
void FakeWindowManager::SetMinimumSize(QSize value) {
  calls << "SetMinimumSize " + SizeText(value);
  minimumSize = value;
}
void FakeWindowManager::SetPosition(QPoint value) {
  calls << QString("SetPosition %1,%2").arg(value.x()).arg(value.y());
  position = value;
}
// Only recorded: position keeps its value.
void FakeWindowManager::Center() { calls << "Center"; }
void FakeWindowManager::SetTitle(const QString& value) {
  calls << "SetTitle " + value;
  title = value;
}
// Also ends the minimized state, whereas Restore leaves visible as it is.
void FakeWindowManager::Show() {
  calls << "Show";
  visible = true;
  minimized = false;
}
// No other command clears focused, not even Hide, so a test resets it itself.
void FakeWindowManager::Focus() {
  calls << "Focus";
  focused = true;
}
void FakeWindowManager::Hide() {
  calls << "Hide";
  visible = false;
}
void FakeWindowManager::Minimize() {
  calls << "Minimize";
  minimized = true;
}
void FakeWindowManager::SetSkipTaskbar(bool value) {
  calls << "SetSkipTaskbar " + Flag(value);
  skipTaskbar = value;
}
void FakeWindowManager::SetPreventClose(bool value) {
  calls << "SetPreventClose " + Flag(value);
  preventClose = value;
}
void FakeWindowManager::Destroy() {
  calls << "Destroy";
  destroyed = true;
  visible = false;
}

toolkit::Display FakeScreenInfo::PrimaryDisplay() const {
  // An empty list with the default index 0 ends here too and gives a default display.
  if (primaryIndex < 0 || primaryIndex >= displays.size()) return {};
  return displays[primaryIndex];
}

toolkit::Display FakeScreenInfo::MakeDisplay(QString id, QPoint origin, QSize size) {
  toolkit::Display display;
  display.id = id;
  display.name = id;
  display.size = size;
  display.visibleSize = size;
  display.visiblePosition = origin;
  return display;
}

bool FakeUrlLauncher::Launch(const QUrl& url) {
  const QString scheme = url.scheme().toLower();
  if (!url.isValid() || url.host().isEmpty() || (scheme != "http" && scheme != "https")) {
    return false;
  }
  launched << url;
  return answer;
}

// Both pointers lead into the factory's lists, and the destructor writes to them, so the factory
// must outlive its views.
FakeWebView::FakeWebView(QStringList* calls, QList<FakeWebView*>* views)
    : calls(calls), views_(views) {}
FakeWebView::~FakeWebView() {
  *calls << "Release";
  const qsizetype at = views_->indexOf(this);
  // The slot is emptied, not removed, so later views keep their index: releasing the second of
  // three leaves first, null, third.
  if (at >= 0) (*views_)[at] = nullptr;
}

QWidget* FakeWebView::Widget() {
  if (!widget_) {
    widget_ = std::make_unique<QWidget>();
    widget_->setObjectName("fakeWebView");
  }
  return widget_.get();
}

void FakeWebView::SetRequestHeaders(const Headers& value) {
  QStringList names = value.keys();
  *calls << "SetRequestHeaders [" + names.join(", ") + "]";
  headers = value;
}
// Nothing finishes by itself; the page counts as loading until the test calls FinishLoad.
void FakeWebView::LoadUrl(const QUrl& value) {
  *calls << "LoadUrl " + value.toString();
  url = value;
}
void FakeWebView::Reload() { *calls << "Reload"; }
void FakeWebView::GoBack() { *calls << "GoBack"; }
void FakeWebView::GoForward() { *calls << "GoForward"; }
void FakeWebView::RunScript(const QString& script, ScriptDone done) {
  *calls << "RunScript " + script;
  // The answer is fixed now and delivered from the event loop. The queued call does not use the
  // view, so it also runs if the view is released first.
  const QVariant answer = scriptAnswers.value(script);
  QTimer::singleShot(0, [done = std::move(done), answer] { done(answer, QString()); });
}
void FakeWebView::FinishLoad(bool ok, const QString& error) {
  if (pageFinished) pageFinished(url, ok, error);
}
void FakeWebView::LoadAgain() {
  if (loadingAgain) loadingAgain(url);
}

std::unique_ptr<toolkit::WebView> FakeWebViewFactory::Create(QString* error) {
  calls << "Create";
  // A failed Create is still recorded in `calls` but adds no entry to `views`.
  if (!failWith.isEmpty()) {
    if (error) *error = failWith;
    return nullptr;
  }
  auto view = std::make_unique<FakeWebView>(&calls, &views);
  views << view.get();
  return view;
}

bool FakeTray::SetIcon(const QString& path) {
  calls << "SetIcon " + path;
  icon = path;
  return true;
}
void FakeTray::SetToolTip(const QString& text) {
  calls << "SetToolTip " + text;
  toolTip = text;
}
QList<toolkit::TrayMenuItem> FakeTray::SetContextMenu(QList<toolkit::TrayMenuItem> items) {
  QStringList labels;
  for (auto& item : items) {
    // Ids go on counting across menus, separators included: after a first menu with 1 to 3, the
    // next starts at 4, so an old id never matches a new item.
    item.id = nextItemId_++;
    labels << (item.kind == toolkit::TrayMenuItem::Kind::kSeparator ? "-" : item.label);
  }
  calls << "SetContextMenu [" + labels.join(", ") + "]";
  menu = items;
  return items;
}
void FakeTray::PopUpContextMenu(std::function<void()> closed) {
  calls << "PopUpContextMenu";
  menuOpen = true;
  menuClosed_ = std::move(closed);
}
void FakeTray::CloseMenu() {
  menuOpen = false;
  // Taken out of the member before it runs, so the callback can pop up another menu and store a
  // new one.
  if (auto closed = std::move(menuClosed_)) closed();
}
void FakeTray::Destroy() { calls << "Destroy"; }

FakePlugins::FakePlugins() {
  auto add = [this](const char* name, auto plugin) {
    // Read before the move, which leaves the unique_ptr empty. The registry owns the plug-in from
    // then on.
    auto* raw = plugin.get();
    registry.Register(name, std::move(plugin));
    return raw;
  };
  links = add(toolkit::DeepLinks::kName, std::make_unique<FakeDeepLinks>());
  screens = add(toolkit::ScreenInfo::kName, std::make_unique<FakeScreenInfo>());
  tray = add(toolkit::Tray::kName, std::make_unique<FakeTray>());
  launcher = add(toolkit::UrlLauncher::kName, std::make_unique<FakeUrlLauncher>());
  webViews = add(toolkit::WebViewFactory::kName, std::make_unique<FakeWebViewFactory>());
  window = add(toolkit::WindowManager::kName, std::make_unique<FakeWindowManager>());
}
