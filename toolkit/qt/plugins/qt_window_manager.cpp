/*
 * Wraps one top-level Qt widget for a caller that wants to drive and watch its window. Commands go
 * straight to the widget, and each checks first that it still exists, since the window may be
 * deleted while this object lives on. Events take the other way: a delegate registered with the
 * engine in the constructor passes them to OnEvent, which picks out close, activation and restore
 * and hands them to the listeners through Notify. The delegate captures this object, so the
 * destructor has to unregister it.
 */
#include "toolkit/qt/plugins/qt_window_manager.h"

#include <QCoreApplication>
#include <QEvent>
#include <QScreen>
#include <QTimer>
#include <QWindowStateChangeEvent>

#include "toolkit/qt/engine.h"
#include "toolkit/qt/plugins/x11_taskbar.h"

namespace toolkit {

QtWindowManager::QtWindowManager(Engine& engine, QWidget* window)
    : engine_(engine), window_(window) {
  delegateId_ = engine_.RegisterTopLevelEventDelegate(
      [this](QWidget* w, QEvent* event) { return OnEvent(w, event); });
}

QtWindowManager::~QtWindowManager() { engine_.UnregisterTopLevelEventDelegate(delegateId_); }

void QtWindowManager::WaitUntilReadyToShow(std::function<void()> ready) {
  // The host made the window before the app started, so it is ready; the answer still comes from
  // the event loop, as callers expect of an asynchronous wait.
  QTimer::singleShot(0, window_ ? static_cast<QObject*>(window_.data())
                                   : QCoreApplication::instance(),
                     std::move(ready));
}

bool QtWindowManager::IsFullScreen() const { return window_ && window_->isFullScreen(); }

void QtWindowManager::SetFullScreen(bool fullScreen) {
  if (!window_ || window_->isFullScreen() == fullScreen) return;
  if (fullScreen) {
    // showFullScreen also makes a hidden window visible; the other branch changes only the state.
    window_->showFullScreen();
  } else {
    // Clears one flag and keeps the rest, so a window that was maximized before returns to
    // maximized.
    window_->setWindowState(window_->windowState() & ~Qt::WindowFullScreen);
  }
}

bool QtWindowManager::IsMaximized() const { return window_ && window_->isMaximized(); }

void QtWindowManager::Unmaximize() {
  if (window_ && window_->isMaximized()) {
    window_->setWindowState(window_->windowState() & ~Qt::WindowMaximized);
  }
}

bool QtWindowManager::IsMinimized() const { return window_ && window_->isMinimized(); }

void QtWindowManager::Restore() {
  if (window_ && window_->isMinimized()) {
    window_->setWindowState(window_->windowState() & ~Qt::WindowMinimized);
  }
}

QSize QtWindowManager::Size() const { return window_ ? window_->size() : QSize(); }

void QtWindowManager::SetSize(QSize size) {
  if (window_) window_->resize(size);
}

void QtWindowManager::SetMinimumSize(QSize size) {
  if (window_) window_->setMinimumSize(size);
}

QPoint QtWindowManager::Position() const { return window_ ? window_->pos() : QPoint(); }

void QtWindowManager::SetPosition(QPoint position) {
  if (window_) window_->move(position);
}

void QtWindowManager::Center() {
  if (!window_) return;
  QScreen* screen = window_->screen();
  if (!screen) return;
  QRect frame = window_->frameGeometry();
  // The available area leaves out panels and docks. With 1920x1040 available at (0,0) and an
  // 800x600 frame, the centre is (959,519) and the frame's corner lands at (560,220).
  frame.moveCenter(screen->availableGeometry().center());
  window_->move(frame.topLeft());
}

void QtWindowManager::SetTitle(const QString& title) {
  if (window_) window_->setWindowTitle(title);
}

bool QtWindowManager::IsVisible() const { return window_ && window_->isVisible(); }

void QtWindowManager::Show() {
  if (!window_) return;
  if (window_->isMinimized()) {
    // show() alone keeps the minimized state, so the flag goes first.
    window_->setWindowState(window_->windowState() & ~Qt::WindowMinimized);
  }
  window_->show();
}

void QtWindowManager::Focus() {
  if (!window_) return;
  window_->raise();
  window_->activateWindow();
}

void QtWindowManager::Hide() {
  if (window_) window_->hide();
}

void QtWindowManager::Minimize() {
  if (window_) window_->showMinimized();
}

void QtWindowManager::SetSkipTaskbar(bool skip) {
  skipTaskbar_ = skip;
  // The flag is kept even when the window is gone; the call then does nothing.
  SetX11SkipTaskbar(window_, skip);
}

void QtWindowManager::SetPreventClose(bool prevent) { preventClose_ = prevent; }

void QtWindowManager::Destroy() {
  // Deleting the window now would delete this plug-in (with the engine) under its caller.
  if (window_) window_->deleteLater();
}

int QtWindowManager::AddListener(Listener listener) {
  const int id = nextListenerId_++;
  listeners_.emplace_back(id, std::move(listener));
  return id;
}

void QtWindowManager::RemoveListener(int id) {
  // An unknown id removes nothing. A listener removed during a notification is still called in
  // that round, which runs on a copy.
  std::erase_if(listeners_, [id](const auto& entry) { return entry.first == id; });
}

bool QtWindowManager::OnEvent(QWidget* window, QEvent* event) {
  if (window != window_) return false;
  switch (event->type()) {
    case QEvent::Close:
      Notify(Event::kClose);
      // Read after the listeners have run, so one of them can still allow or refuse this very
      // close.
      if (preventClose_) {
        event->ignore();
        return true;
      }
      return false;
    case QEvent::WindowActivate:
      Notify(Event::kFocus);
      return false;
    case QEvent::WindowStateChange: {
      const auto* change = static_cast<QWindowStateChangeEvent*>(event);
      // Leaving the minimized state counts as a restore whatever follows: minimized to maximized
      // notifies, normal to maximized does not.
      if ((change->oldState() & Qt::WindowMinimized) && !window->isMinimized()) {
        Notify(Event::kRestore);
      }
      return false;
    }
    default:
      return false;
  }
}

void QtWindowManager::Notify(Event event) {
  // A copy: a listener may remove itself, or destroy the window, while it runs.
  const auto listeners = listeners_;
  for (const auto& [id, listener] : listeners) {
    if (listener) listener(event);
  }
}

}  // namespace toolkit
