#include "toolkit/qt/engine.h"

#include <dlfcn.h>

#include <QEvent>
#include <QImage>
#include <QLayout>
#include <QTimer>
#include <QVBoxLayout>

#include "toolkit/binary_messenger.h"
#include "toolkit/qt/app_entry.h"
#include "toolkit/plugin_registry.h"
#include "toolkit/qt/qt_task_runner.h"

namespace toolkit {

// The app adds its root to the view's layout, possibly long after its entry returned; either
// event means a frame may now be possible.
class Engine::FrameWatcher : public QObject {
 public:
  explicit FrameWatcher(Engine* engine) : engine_(engine) {}
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::ChildAdded || event->type() == QEvent::LayoutRequest) {
      engine_->ScheduleFrame();
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  Engine* engine_;
};

Engine::Engine(AppProject project, int width, int height)
    : project_(std::move(project)),
      context_(std::make_unique<QObject>()),
      runner_(std::make_unique<QtTaskRunner>(context_.get())),
      messenger_(std::make_unique<InProcessMessenger>(runner_.get())),
      plugins_(std::make_unique<PluginRegistry>()),
      view_(new QWidget),
      watcher_(std::make_unique<FrameWatcher>(this)) {
  auto* layout = new QVBoxLayout(view_);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  view_->resize(width, height);
  view_->installEventFilter(watcher_.get());
}

Engine::~Engine() {
  delegates_.clear();
  if (view_) view_->removeEventFilter(watcher_.get());
  delete view_.data();
  plugins_.reset();
  messenger_.reset();
  // Dropping the context drops any task still queued for it.
  context_.reset();
  runner_.reset();
}

BinaryMessenger* Engine::messenger() const { return messenger_.get(); }
TaskRunner* Engine::platformTaskRunner() const { return runner_.get(); }

bool Engine::Start(std::string* error) {
  void* library = dlopen(project_.appCodePath.c_str(), RTLD_NOW | RTLD_NODELETE | RTLD_LOCAL);
  if (!library) {
    if (error) *error = "unable to load " + project_.appCodePath + ": " + dlerror();
    return false;
  }
  const std::string symbol =
      project_.entrypoint.empty() ? TOBRELQUIN_APP_ENTRY_SYMBOL : project_.entrypoint;
  dlerror();
  entry_ = dlsym(library, symbol.c_str());
  if (!entry_) {
    if (error) *error = "no entry " + symbol + " in " + project_.appCodePath;
    return false;
  }
  for (const std::string& arg : project_.entrypointArguments) argv_.push_back(arg.c_str());
  argv_.push_back(nullptr);
  runner_->PostTask([this] { RunEntry(); });
  return true;
}

void Engine::RunEntry() {
  TobrelquinAppContext context{};
  context.size = sizeof(context);
  context.messenger = messenger_.get();
  context.argc = static_cast<int>(argv_.size()) - 1;
  context.argv = argv_.data();
  context.view = view_;
  context.plugins = plugins_.get();
  context.assetsPath = project_.assetsPath.c_str();
  const int code = reinterpret_cast<TobrelquinAppEntry>(entry_)(&context);
  if (code != 0 && appFailed_) {
    auto failed = std::move(appFailed_);
    appFailed_ = nullptr;
    failed(code);
  }
}

void Engine::SetAppFailedCallback(std::function<void(int)> callback) {
  appFailed_ = std::move(callback);
}

void Engine::SetNextFrameCallback(std::function<void()> callback) {
  nextFrame_ = std::move(callback);
}

int Engine::RegisterTopLevelEventDelegate(TopLevelEventDelegate delegate) {
  const int id = nextDelegateId_++;
  delegates_.emplace_back(id, std::move(delegate));
  return id;
}

void Engine::UnregisterTopLevelEventDelegate(int id) {
  std::erase_if(delegates_, [id](const auto& entry) { return entry.first == id; });
}

bool Engine::HandleTopLevelEvent(QWidget* window, QEvent* event) {
  // A copy: a delegate may unregister itself while it runs.
  const auto delegates = delegates_;
  for (const auto& [id, delegate] : delegates) {
    if (delegate && delegate(window, event)) return true;
  }
  return false;
}

void Engine::ForceRedraw() { ScheduleFrame(); }

void Engine::ScheduleFrame() {
  if (frameScheduled_ || !nextFrame_) return;
  frameScheduled_ = true;
  // Later, so a root that was just added has been constructed and filled in by then.
  QTimer::singleShot(0, context_.get(), [this] {
    frameScheduled_ = false;
    TryFrame();
  });
}

void Engine::TryFrame() {
  if (!nextFrame_ || !view_) return;
  QLayout* layout = view_->layout();
  // A root the app only parented to the view still fills it.
  for (QWidget* child : view_->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    if (!child->isWindow() && layout->indexOf(child) < 0) layout->addWidget(child);
  }
  if (layout->count() == 0) return;
  layout->activate();
  // Rendering a hidden widget delivers its pending resize events first, so the root and its
  // children are laid out at the view's size before they are drawn.
  const qreal ratio = view_->devicePixelRatioF();
  QImage frame((QSizeF(view_->size()) * ratio).toSize(), QImage::Format_ARGB32_Premultiplied);
  frame.setDevicePixelRatio(ratio);
  frame.fill(Qt::transparent);
  view_->render(&frame);
  auto callback = std::move(nextFrame_);
  nextFrame_ = nullptr;
  callback();
}

}  // namespace toolkit
