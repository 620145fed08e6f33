// A top-level window that routes its events to virtual operations, follows the desktop's light or
// dark preference, and can be found and raised by a second instance through a local socket
// named after its window class.
#pragma once

#include <sys/types.h>

#include <QPointer>
#include <QRect>
#include <QWidget>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class QEvent;
class QLocalServer;
class RefusedActivations;
class ThemeChangeWatcher;

class NativeWindow {
 public:
  // Shared by the window, ActivateRunningInstance and the elevated restart.
  static constexpr char kWindowClassName[] = "TobrelquinHostWindow";

  struct Point {
    int x;
    int y;
  };
  struct Size {
    int width;
    int height;
  };

  NativeWindow();
  virtual ~NativeWindow();
  NativeWindow(const NativeWindow&) = delete;
  NativeWindow& operator=(const NativeWindow&) = delete;

  // Where the window listens for a second instance; set before Create. Empty: no listener.
  // Only root, this process's own user and `desktopUser` (the user an elevated host runs for)
  // are answered.
  void SetActivationEndpoint(std::string socketPath,
                             std::optional<uid_t> desktopUser = std::nullopt);

  // Creates the window hidden, in logical units (Qt scales them to the screen), then runs
  // OnCreate. False when either fails.
  bool Create(const std::string& title, Point origin, Size size);
  // OnDestroy, then the window when it still exists. Safe to call twice.
  void Destroy();
  bool Show();
  void Hide();
  // Restores a minimised window, shows it and brings it forward.
  void Activate();
  void SetChildView(QWidget* content);
  void SetQuitOnClose(bool quitOnClose);
  QRect ClientArea() const;
  QWidget* GetHandle() const { return window_; }
  static int LiveWindowCount();

 protected:
  // Return true when the event was handled and must not go further.
  virtual bool OnWindowMessage(QWidget* window, QEvent* event);
  virtual bool OnCreate();
  virtual void OnDestroy();

 private:
  class Frame;
  friend class Frame;
  void HandleDestroyed();
  void ApplyTheme();
  void StartActivationListener();
  void StopActivationListener();
  // A refused peer is counted; its line is written when the period it falls in ends.
  void NoteRefusal(std::optional<uid_t> uid);
  void ArmRefusalLine(int64_t ms);

  bool quitOnClose_ = false;
  QPointer<QWidget> window_;
  QPointer<QWidget> child_;
  std::string activationEndpoint_;
  std::optional<uid_t> desktopUser_;
  // Declared before the server, so that it outlives the server's timers.
  std::unique_ptr<RefusedActivations> refusedActivations_;
  std::unique_ptr<QLocalServer> activationServer_;
  std::unique_ptr<ThemeChangeWatcher> themeWatcher_;
};
