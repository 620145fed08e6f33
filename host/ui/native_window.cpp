#include "host/ui/native_window.h"

#include <sys/socket.h>
#include <unistd.h>

#include <QCloseEvent>
#include <QCoreApplication>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>

#include "host/debug_log.h"
#include "host/refused_activations.h"
#include "host/ui/system_theme.h"

namespace {
int g_liveWindows = 0;
// A request is the one line "activate".
constexpr qint64 kMaxActivationRequest = 64;
constexpr int kActivationRequestMs = 2000;
// Connections served at once; any beyond are closed as they arrive.
constexpr int kActivationClients = 4;
}  // namespace

// The native window itself. Its destruction is the window's end, whoever deletes it.
class NativeWindow::Frame : public QWidget {
 public:
  explicit Frame(NativeWindow* owner) : owner_(owner) {
    setAttribute(Qt::WA_DeleteOnClose);
    setObjectName(kWindowClassName);
  }
  ~Frame() override {
    // Children still exist here, so the owner can take them down in its own order.
    if (owner_) owner_->HandleDestroyed();
  }
 protected:
  bool event(QEvent* event) override {
    if (owner_ && owner_->OnWindowMessage(this, event)) return true;
    return QWidget::event(event);
  }

 private:
  NativeWindow* owner_;
};

NativeWindow::NativeWindow() { ++g_liveWindows; }

NativeWindow::~NativeWindow() {
  --g_liveWindows;
  Destroy();
}

int NativeWindow::LiveWindowCount() { return g_liveWindows; }

void NativeWindow::SetActivationEndpoint(std::string socketPath,
                                         std::optional<uid_t> desktopUser) {
  activationEndpoint_ = std::move(socketPath);
  desktopUser_ = desktopUser;
}

bool NativeWindow::Create(const std::string& title, Point origin, Size size) {
  Destroy();
  auto* frame = new Frame(this);
  window_ = frame;
  frame->setWindowTitle(QString::fromStdString(title));
  frame->move(origin.x, origin.y);
  frame->resize(size.width, size.height);
  ApplyTheme();
  themeWatcher_ = std::make_unique<ThemeChangeWatcher>([this] { ApplyTheme(); });
  StartActivationListener();
  return OnCreate();
}

void NativeWindow::Destroy() {
  OnDestroy();
  if (window_) delete window_.data();
}

void NativeWindow::HandleDestroyed() {
  window_ = nullptr;
  StopActivationListener();
  themeWatcher_.reset();
  OnDestroy();
  if (quitOnClose_) QCoreApplication::quit();
}

bool NativeWindow::Show() {
  if (!window_) return false;
  window_->showNormal();
  return true;
}

void NativeWindow::Hide() {
  if (window_) window_->hide();
}

void NativeWindow::Activate() {
  if (!window_) return;
  if (window_->isMinimized()) {
    window_->showNormal();
  } else {
    window_->show();
  }
  window_->raise();
  window_->activateWindow();
}

void NativeWindow::SetChildView(QWidget* content) {
  child_ = content;
  if (!window_ || !content) return;
  content->setParent(window_);
  content->setGeometry(window_->rect());
  content->show();
  content->setFocus();
}

void NativeWindow::SetQuitOnClose(bool quitOnClose) { quitOnClose_ = quitOnClose; }

QRect NativeWindow::ClientArea() const { return window_ ? window_->rect() : QRect(); }

bool NativeWindow::OnWindowMessage(QWidget* window, QEvent* event) {
  switch (event->type()) {
    case QEvent::Resize:
      if (child_) child_->setGeometry(window->rect());
      break;
    case QEvent::WindowActivate:
      if (child_) child_->setFocus();
      break;
    default:
      break;
  }
  return false;
}

bool NativeWindow::OnCreate() { return true; }

void NativeWindow::OnDestroy() {}

void NativeWindow::ApplyTheme() {
  // Without a stated preference the window manager's own colours stay.
  if (const auto dark = SystemPrefersDarkTheme()) SetWindowDarkDecorations(window_, *dark);
}

void NativeWindow::NoteRefusal(std::optional<uid_t> uid) {
  if (const auto due = refusedActivations_->Refused(uid)) ArmRefusalLine(*due);
}

void NativeWindow::ArmRefusalLine(int64_t ms) {
  // On the listener: its end cancels the timer, and the counter then writes what is left.
  QTimer::singleShot(std::chrono::milliseconds(ms), Qt::PreciseTimer, activationServer_.get(),
                     [this] {
                       if (const auto left = refusedActivations_->Due()) ArmRefusalLine(*left);
                     });
}

void NativeWindow::StopActivationListener() {
  activationServer_.reset();
  refusedActivations_.reset();
}

void NativeWindow::StartActivationListener() {
  StopActivationListener();
  if (activationEndpoint_.empty()) return;
  refusedActivations_ =
      std::make_unique<RefusedActivations>([](const std::string& line) { DebugLog(line); });
  auto server = std::make_unique<QLocalServer>();
  // An elevated host's socket sits in the root-owned lock folder; the desktop user's own second
  // launch must be able to reach it, and finds the running host by it. It only ever understands
  // "activate", and only from the accounts SetActivationEndpoint names.
  server->setSocketOptions(geteuid() == 0 ? QLocalServer::WorldAccessOption
                                          : QLocalServer::UserAccessOption);
  const QString path = QString::fromStdString(activationEndpoint_);
  // Only the instance holding the single-instance lock gets here, so a socket file left at this
  // path belongs to an earlier run that ended without cleaning up.
  QLocalServer::removeServer(path);
  if (!server->listen(path)) return;
  auto open = std::make_shared<int>(0);
  QObject::connect(server.get(), &QLocalServer::newConnection, server.get(),
                   [this, s = server.get(), open] {
                     while (QLocalSocket* socket = s->nextPendingConnection()) {
                       // The socket is reachable by every account; the kernel's word on the
                       // peer decides who is answered, before it may take a slot.
                       ucred peer{};
                       socklen_t length = sizeof peer;
                       const bool known =
                           getsockopt(static_cast<int>(socket->socketDescriptor()), SOL_SOCKET,
                                      SO_PEERCRED, &peer, &length) == 0 &&
                           length == sizeof peer;
                       if (!known || (peer.uid != 0 && peer.uid != geteuid() &&
                                      (!desktopUser_ || peer.uid != *desktopUser_))) {
                         NoteRefusal(known ? std::optional<uid_t>(peer.uid) : std::nullopt);
                         socket->abort();
                         delete socket;
                         continue;
                       }
                       if (*open >= kActivationClients) {
                         socket->abort();
                         delete socket;
                         continue;
                       }
                       ++*open;
                       QObject::connect(socket, &QObject::destroyed, s,
                                        [open] { --*open; });
                       // One short line, soon, then the connection ends, so no caller can
                       // make the host hold memory or descriptors.
                       auto drop = [socket] {
                         socket->abort();
                         socket->deleteLater();
                       };
                       socket->setReadBufferSize(kMaxActivationRequest);
                       QObject::connect(socket, &QLocalSocket::disconnected, socket,
                                        &QObject::deleteLater);
                       QTimer::singleShot(kActivationRequestMs, socket, drop);
                       QObject::connect(socket, &QLocalSocket::readyRead, socket,
                                        [this, socket, drop] {
                         if (socket->canReadLine()) {
                           if (socket->readLine(kMaxActivationRequest).trimmed() == "activate") {
                             Activate();
                           }
                           drop();
                         } else if (socket->bytesAvailable() >= kMaxActivationRequest) {
                           drop();
                         }
                       });
                     }
                   });
  activationServer_ = std::move(server);
}
