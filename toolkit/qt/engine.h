// The UI engine: loads the app code, gives it the messenger, its arguments, the view it draws in
// and the plug-ins, and tells the host when the app's first frame is ready.
#pragma once

#include <QPointer>
#include <QWidget>
#include <utility>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "toolkit/qt/app_project.h"

namespace toolkit {

class BinaryMessenger;
class PluginRegistry;
class TaskRunner;

class Engine {
 public:
  // The view is created at width x height (logical units), without a parent.
  Engine(AppProject project, int width, int height);
  // Deletes the view (and the app's widgets in it), then the plug-ins, then the messenger.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Loads the app code (RTLD_NOW | RTLD_NODELETE: QtWebEngine cannot be unloaded) and resolves its
  // entry. The entry itself runs as the first task of the event loop, after the host has
  // registered its plug-ins and channel handlers. False, with a text, when the library or its
  // entry is missing.
  bool Start(std::string* error);

  // Called once, on the platform thread, if the app's entry reports a failure.
  void SetAppFailedCallback(std::function<void(int code)> callback);

  // Called once, when the app's root has been laid out and drawn for the first time.
  void SetNextFrameCallback(std::function<void()> callback);
  // Draws a frame now if the app has a root, so the callback comes even when the app is idle.
  void ForceRedraw();

  // Plug-ins that need the top-level window's events (close, focus, restore) register here; a
  // delegate returning true consumes the event. Returns an id for removal.
  using TopLevelEventDelegate = std::function<bool(QWidget* window, QEvent* event)>;
  int RegisterTopLevelEventDelegate(TopLevelEventDelegate delegate);
  void UnregisterTopLevelEventDelegate(int id);
  // The host offers every event of its window here first.
  bool HandleTopLevelEvent(QWidget* window, QEvent* event);

  QWidget* view() const { return view_; }
  BinaryMessenger* messenger() const;
  PluginRegistry* plugins() const { return plugins_.get(); }
  TaskRunner* platformTaskRunner() const;
  const AppProject& project() const { return project_; }

 private:
  class FrameWatcher;
  void ScheduleFrame();
  void TryFrame();
  void RunEntry();

  AppProject project_;
  std::unique_ptr<QObject> context_;
  std::unique_ptr<TaskRunner> runner_;
  std::unique_ptr<BinaryMessenger> messenger_;
  std::unique_ptr<PluginRegistry> plugins_;
  QPointer<QWidget> view_;
  std::unique_ptr<FrameWatcher> watcher_;
  void* entry_ = nullptr;
  std::vector<const char*> argv_;
  std::function<void(int)> appFailed_;
  std::function<void()> nextFrame_;
  bool frameScheduled_ = false;
  std::vector<std::pair<int, TopLevelEventDelegate>> delegates_;
  int nextDelegateId_ = 1;
};

}  // namespace toolkit
