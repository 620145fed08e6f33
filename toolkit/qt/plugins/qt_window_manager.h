// The window manager on a Qt top-level widget. Its close, focus and restore events come through
// the engine's top-level event delegates, which see the window's events before the window does.
#pragma once

#include <QPointer>
#include <QWidget>
#include <utility>
#include <vector>

#include "toolkit/plugins/window_manager.h"

namespace toolkit {

class Engine;

class QtWindowManager final : public WindowManager {
 public:
  // Keeps a reference to the engine, which must still exist when the destructor unregisters the
  // delegate.
  QtWindowManager(Engine& engine, QWidget* window);
  ~QtWindowManager() override;

  void WaitUntilReadyToShow(std::function<void()> ready) override;
  bool IsFullScreen() const override;
  void SetFullScreen(bool fullScreen) override;
  bool IsMaximized() const override;
  void Unmaximize() override;
  bool IsMinimized() const override;
  void Restore() override;
  QSize Size() const override;
  void SetSize(QSize size) override;
  void SetMinimumSize(QSize size) override;
  QPoint Position() const override;
  void SetPosition(QPoint position) override;
  void Center() override;
  void SetTitle(const QString& title) override;
  bool IsVisible() const override;
  void Show() override;
  void Focus() override;
  void Hide() override;
  void Minimize() override;
  void SetSkipTaskbar(bool skip) override;
  // While set, a close request still reaches the listeners, but the window stays open.
  void SetPreventClose(bool prevent) override;
  bool IsPreventClose() const override { return preventClose_; }
  void Destroy() override;
  // The returned id is what RemoveListener takes; ids count up from 1 and are not reused after a
  // removal.
  int AddListener(Listener listener) override;
  void RemoveListener(int id) override;

  // The last value asked for, not a reading of the window's actual state.
  bool skipTaskbar() const { return skipTaskbar_; }

 private:
  // Returns true only for a close it refuses; other events go on to the window.
  bool OnEvent(QWidget* window, QEvent* event);
  void Notify(Event event);

  Engine& engine_;
  // Turns null when the widget is deleted, which the methods test before using it.
  QPointer<QWidget> window_;
  int delegateId_ = 0;
  bool preventClose_ = false;
  bool skipTaskbar_ = false;
  // In order of registration, which is also the order of calls.
  std::vector<std::pair<int, Listener>> listeners_;
  int nextListenerId_ = 1;
};

}  // namespace toolkit
