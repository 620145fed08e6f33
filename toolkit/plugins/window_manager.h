// The app's handle on the one top-level window the host created. Sizes and positions are in
// logical pixels, screen coordinates.
#pragma once

#include <QPoint>
#include <QSize>
#include <QString>
#include <functional>

#include "toolkit/plugin_registry.h"

namespace toolkit {

class WindowManager : public Plugin {
 public:
  static constexpr char kName[] = "window_manager";

  enum class Event {
    // The user asked to close the window. While closing is prevented this is all that happens.
    kClose,
    kFocus,
    // The window came back from minimized.
    kRestore,
  };
  using Listener = std::function<void(Event)>;

  // Runs `ready` once the window can be shown (from the event loop, never from inside the call).
  virtual void WaitUntilReadyToShow(std::function<void()> ready) = 0;

  virtual bool IsFullScreen() const = 0;
  virtual void SetFullScreen(bool fullScreen) = 0;
  virtual bool IsMaximized() const = 0;
  virtual void Unmaximize() = 0;
  virtual bool IsMinimized() const = 0;
  // Brings a minimized window back.
  virtual void Restore() = 0;

  virtual QSize Size() const = 0;
  virtual void SetSize(QSize size) = 0;
  virtual void SetMinimumSize(QSize size) = 0;
  // Top-left corner of the frame.
  virtual QPoint Position() const = 0;
  virtual void SetPosition(QPoint position) = 0;
  // Centres the window on the screen it is on.
  virtual void Center() = 0;
  virtual void SetTitle(const QString& title) = 0;

  virtual bool IsVisible() const = 0;
  virtual void Show() = 0;
  virtual void Focus() = 0;
  virtual void Hide() = 0;
  virtual void Minimize() = 0;
  // Hides the window's taskbar button (the window itself stays as it is).
  virtual void SetSkipTaskbar(bool skip) = 0;
  // While set, closing the window only reports kClose.
  virtual void SetPreventClose(bool prevent) = 0;
  virtual bool IsPreventClose() const = 0;
  // Asks for the window to be destroyed once control is back in the event loop; the host then
  // tears down its engine and plug-ins, this one included. Returning is the acknowledgement.
  virtual void Destroy() = 0;

  // Listeners run on the platform thread, in the order they were added. Returns an id for removal.
  virtual int AddListener(Listener listener) = 0;
  virtual void RemoveListener(int id) = 0;
};

}  // namespace toolkit
