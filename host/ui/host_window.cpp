#include "host/ui/host_window.h"

#include <QCoreApplication>
#include <QIcon>
#include <QWidget>

#include "host/debug_log.h"
#include "host/ui/plugin_registrant.h"
#include "host/ui/tunnel_factory.h"
#include "toolkit/qt/engine.h"

HostWindow::HostWindow(toolkit::AppProject project, Deps deps)
    : project_(std::move(project)), deps_(std::move(deps)) {
  if (!deps_.makeSslTunnel) deps_.makeSslTunnel = MakeSslTunnel;
  if (!deps_.makeWgTunnel) deps_.makeWgTunnel = MakeWgTunnel;
}

HostWindow::~HostWindow() { TearDown(); }

bool HostWindow::OnCreate() {
  if (!NativeWindow::OnCreate()) return false;

  const QRect area = ClientArea();
  engine_ = std::make_unique<toolkit::Engine>(project_, area.width(), area.height());
  std::string error;
  if (!engine_->Start(&error) || !engine_->view()) {
    DebugLog("HostWindow: engine failed: " + error);
    return false;
  }
  // The app's entry runs on the event loop; if it gives up, nothing was shown and the host ends.
  engine_->SetAppFailedCallback([](int code) {
    DebugLog("HostWindow: app entry failed with " + std::to_string(code));
    QCoreApplication::exit(1);
  });

  RegisterPlugins(*engine_, *this, deps_.urlOpener, deps_.webContentRefusal);
  // Drawn at build time into data/assets; a missing file leaves the desktop's default icon.
  GetHandle()->setWindowIcon(
      QIcon(QString::fromStdString(project_.assetsPath) + "/app_icon.png"));

  plugin_ = std::make_unique<VpnPlugin>(engine_->messenger(), deps_.makeSslTunnel(),
                                        deps_.makeWgTunnel(), deps_.plugin);
  plugin_->SetRestartHandlers([this] { Hide(); }, [] { QCoreApplication::exit(0); });

  SetChildView(engine_->view());

  engine_->SetNextFrameCallback([this] { Show(); });
  engine_->ForceRedraw();
  return true;
}

bool HostWindow::OnWindowMessage(QWidget* window, QEvent* event) {
  if (engine_ && engine_->HandleTopLevelEvent(window, event)) return true;
  // Qt follows font changes by itself; there is nothing to reload.
  return NativeWindow::OnWindowMessage(window, event);
}

void HostWindow::OnDestroy() { TearDown(); }

void HostWindow::TearDown() {
  plugin_.reset();
  engine_.reset();
}
