/*
 * Hands a second start over to the running host: a short line goes through a local socket whose
 * path both sides derive from the lock folder, then the user gets a message.
 */
#include "host/ui/activation.h"

#include <QLocalSocket>
#include <QMessageBox>

#include "host/ui/native_window.h"

namespace {
// Applies to connecting, writing and disconnecting separately, so a request can block for about
// three seconds in all.
constexpr int kSocketWaitMs = 1000;
}  // namespace

void ShowInformationBox(const QString& text, const QString& caption) {
  QMessageBox box(QMessageBox::Information, caption, text, QMessageBox::Ok);
  box.setWindowFlag(Qt::WindowStaysOnTopHint);
  box.exec();
}

std::string ActivationEndpoint(const std::string& lockFolder) {
  if (lockFolder.empty()) return {};
  return lockFolder + "/" + NativeWindow::kWindowClassName;
}

bool RequestActivation(const std::string& endpoint) {
  if (endpoint.empty()) return false;
  QLocalSocket socket;
  socket.connectToServer(QString::fromStdString(endpoint));
  if (!socket.waitForConnected(kSocketWaitMs)) return false;
  socket.write("activate\n");
  socket.waitForBytesWritten(kSocketWaitMs);
  socket.disconnectFromServer();
  // The disconnect may already be complete, and Qt warns when asked to wait on an unconnected
  // socket.
  if (socket.state() != QLocalSocket::UnconnectedState) {
    socket.waitForDisconnected(kSocketWaitMs);
  }
  return true;
}

void TellAlreadyRunning(const MessageBoxFn& showMessage) {
  const QString text = "Tobrelquin is already running.";
  const QString caption = "Tobrelquin";
  if (showMessage) {
    showMessage(text, caption);
  } else {
    ShowInformationBox(text, caption);
  }
}

// The request's result is not used, so the message appears whether or not a host answered.
void ActivateRunningInstance(const std::string& endpoint, const MessageBoxFn& showMessage) {
  RequestActivation(endpoint);
  TellAlreadyRunning(showMessage);
}
