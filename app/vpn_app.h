// The app's root: everything it builds at start, and what the window shows.
#pragma once

#include <QCoro/QCoroTask>
#include <QWidget>
#include <memory>

struct TobrelquinAppContext;
class AppController;
class AppDependencies;

namespace toolkit {
class BinaryMessenger;
}

class VpnApp : public QWidget {
  Q_OBJECT
 public:
  explicit VpnApp(const TobrelquinAppContext& context, QWidget* parent = nullptr);
  ~VpnApp() override;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  // Builds the dependencies and the controller; the progress page shows until both exist.
  QCoro::Task<void> _start(toolkit::BinaryMessenger* messenger);

  std::unique_ptr<AppDependencies> _dependencies;
  std::unique_ptr<AppController> _controller;
  bool _shownOnce = false;
};

// Puts the root into the host's view; 0 when the app has started.
int StartVpnApp(const TobrelquinAppContext& context);
