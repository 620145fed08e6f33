/*
 * Turns each pushed state into a tray icon, a tooltip and a context menu. Until init() succeeds,
 * updateState() just records, and init() then shows what was recorded. Entering connecting starts
 * a timer whose ticks render one picture at a changing opacity, pack it as an ICO and put it in a
 * temporary folder for the tray to load; leaving connecting stops the timer and brings back a
 * fixed icon. The service can end or change state while a coroutine waits, so the coroutines check
 * a QPointer, and the breathing ones also the status, before going on.
 */
#include "app/core/services/tray_service.h"

#include <QDir>
#include <QFile>
#include <QPointer>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QtEndian>
#include <algorithm>
#include <cmath>
#include <coroutine>
#include <numbers>
#include <stdexcept>
#include <utility>

#include "app/core/services/tray_frame_painter.h"
#include "app/core/utils/dev_log.h"
#include "platform/paths/paths.h"

namespace {

constexpr char kLog[] = "TrayService";
// 50 ms ticks over a 2500 ms period give at most 50 frames a breath; slow frames make it fewer.
constexpr int kBreathTickMs = 50;
constexpr qint64 kBreathPeriodMs = 2500;
constexpr int kIconSide = 32;
constexpr int kPixelBytes = kIconSide * kIconSide * 4;
constexpr int kIcoHeaderBytes = 6 + 16;
constexpr int kBitmapHeaderBytes = 40;
// The mask has one bit per pixel: 32 pixels are 4 bytes a row, and 32 rows make 128 bytes.
constexpr int kMaskBytes = kIconSide * 4;
// 22 + 40 + 4096 + 128 = 4286 bytes.
constexpr int kIcoBytes = kIcoHeaderBytes + kBitmapHeaderBytes + kPixelBytes + kMaskBytes;

const QString kBreathBaseAsset = QStringLiteral("assets/tray_icon.png");

class TrayError : public std::runtime_error {
 public:
  explicit TrayError(const QString& text) : std::runtime_error(text.toStdString()) {}
};

QString ErrorText(const std::exception& e) { return QString::fromUtf8(e.what()); }

// Connecting gets the dimmed icon here as well; the breathing frames replace it once they are
// drawn.
QString IconFor(VpnStatus status) {
  switch (status) {
    case VpnStatus::connected: return QStringLiteral("assets/tray_icon.ico");
    case VpnStatus::error: return QStringLiteral("assets/tray_icon_error.ico");
    default: return QStringLiteral("assets/tray_icon_dimmed.ico");
  }
}

QString StatusName(VpnStatus status) {
  switch (status) {
    case VpnStatus::disconnected: return QStringLiteral("disconnected");
    case VpnStatus::connecting: return QStringLiteral("connecting");
    case VpnStatus::connected: return QStringLiteral("connected");
    case VpnStatus::disconnecting: return QStringLiteral("disconnecting");
    case VpnStatus::error: break;
  }
  return QStringLiteral("error");
}

// An empty text counts as absent, so it never makes a blank menu line.
bool Given(const std::optional<QString>& text) { return text && !text->isEmpty(); }

toolkit::TrayMenuItem Entry(QString key, QString label, bool disabled = false) {
  toolkit::TrayMenuItem item;
  item.key = std::move(key);
  item.label = std::move(label);
  item.disabled = disabled;
  return item;
}

// The empty key and the disabled flag each make onTrayEvent() ignore the entry.
toolkit::TrayMenuItem Info(QString label) { return Entry(QString(), std::move(label), true); }

toolkit::TrayMenuItem Separator() {
  toolkit::TrayMenuItem item;
  item.kind = toolkit::TrayMenuItem::Kind::kSeparator;
  item.disabled = true;
  return item;
}

// Resumes the awaiting coroutine once the popped-up menu has closed.
class MenuClosed {
 public:
  explicit MenuClosed(toolkit::Tray* tray) : tray_(tray) {}
  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> waiting) {
    // The callback holds its own reference to the state, so it stays valid even if it outlives the
    // awaiter.
    auto state = state_;
    tray_->PopUpContextMenu([state] {
      state->closed = true;
      // The handle is taken out before resuming, so a second call of the callback cannot resume
      // the coroutine twice. While PopUpContextMenu() is still running the handle is empty, and
      // only closed is set.
      if (auto handle = std::exchange(state->waiting, {})) handle.resume();
    });
    // A menu that closed within the call resumes at once.
    if (state->closed) return false;
    // Stored only once the call has returned with the menu still open; from here the callback does
    // the resuming.
    state->waiting = waiting;
    return true;
  }
  void await_resume() const noexcept {}

 private:
  struct State {
    std::coroutine_handle<> waiting;
    bool closed = false;
  };
  toolkit::Tray* tray_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// ICO fields are little-endian on any host. The offset is not checked: the caller keeps the whole
// value inside the buffer.
void PutU16(QByteArray& out, int at, quint16 v) { qToLittleEndian(v, out.data() + at); }
void PutU32(QByteArray& out, int at, quint32 v) { qToLittleEndian(v, out.data() + at); }

}  // namespace

TrayService::TrayService(ActionCallback onAction, Deps deps, QObject* parent)
    : QObject(parent), onAction(std::move(onAction)), _deps(std::move(deps)) {
  if (!_deps.scheduler) _deps.scheduler = &Scheduler::system();
  if (_deps.tempDir.isEmpty()) _deps.tempDir = QString::fromStdString(platform::paths::TempDir());
}

TrayService::~TrayService() {
  // The timer's callback and the tray listener both capture this, so both go before the members
  // they use.
  _stopBreath();
  if (_listenerId && _deps.tray) _deps.tray->RemoveListener(*_listenerId);
  _removeBreathFolder();
}

QCoro::Task<void> TrayService::init() {
  if (_initialized) co_return;
  QPointer<TrayService> self(this);
  try {
    if (!_deps.tray) throw TrayError(QStringLiteral("no tray facility"));
    if (!_deps.tray->IsAvailable()) throw TrayError(QStringLiteral("the desktop has no system tray"));
    // Shows the icon that pushes before init() recorded, or the dimmed default.
    _setTrayIcon(_iconPath);
    _deps.tray->SetToolTip(_tooltip);
    if (!_listenerId)
      _listenerId = _deps.tray->AddListener([this](const toolkit::Tray::Event& e) { onTrayEvent(e); });
    // Forced, because the fingerprint survives dispose(): on a second init() an unchanged menu
    // would otherwise be skipped and the tray left without one.
    co_await _rebuildMenu(true);
    if (!self) co_return;
    _initialized = true;
  } catch (const std::exception& e) {
    if (!self) co_return;
    DevLog(kLog, QStringLiteral("TrayService.init failed: ") + ErrorText(e));
    // Undoes the registration, so a failed init() leaves no listener behind and can be called
    // again.
    if (_listenerId && _deps.tray) _deps.tray->RemoveListener(*_listenerId);
    _listenerId.reset();
    co_return;
  }
  // Loads the picture ahead of the first connecting state. A failure is logged there and does not
  // undo init().
  _ensureBreathBaseLoaded();
}

QCoro::Task<void> TrayService::updateState(TrayState state) {
  QPointer<TrayService> self(this);
  const VpnStatus previous = _status;
  // Stored before the first await, so a frame in flight sees the change before it sets the icon.
  _status = state.status;
  _serviceName = state.serviceName;
  _durationLabel = state.durationLabel;
  _transportLabel = state.transportLabel;
  _canConnect = state.canConnect;

  const AppStrings& strings = AppStrings::forLocale(state.locale);
  _labelAddService = strings.addServiceEntry();
  _labelConnect = strings.connectButtonConnect();
  _labelDisconnect = strings.connectButtonDisconnect();
  _labelShowWindow = strings.trayShowWindow();
  _labelQuit = strings.trayQuit();
  _statusLabel = VpnStatusLabel::label(state.status, state.locale);
  // _defaultTooltip() reads the status, service name and status label, so this comes after they
  // are stored.
  _tooltip = state.tooltip.isEmpty() ? _defaultTooltip() : state.tooltip;

  const QString icon = IconFor(state.status);
  if (!_initialized) {
    _iconPath = icon;
    co_return;
  }
  try {
    if (state.status != VpnStatus::connecting) {
      // Must come before the icon is set, or a later tick could go on drawing frames.
      if (previous == VpnStatus::connecting || (_breathTimer && _breathTimer->isActive()))
        _stopBreath();
      // While breathing, _iconPath is the frame's path, so it differs here and the fixed icon is
      // set. If no frame was shown, going from disconnected through connecting and back finds the
      // dimmed icon already in place and skips the call.
      if (icon != _iconPath) {
        _iconPath = icon;
        _setTrayIcon(icon);
      }
    } else if (previous != VpnStatus::connecting) {
      // Only on entering connecting: a repeated connecting push, say with a new label, leaves the
      // running breath and its phase alone.
      co_await _startBreath();
      if (!self) co_return;
    }
    // dispose() may have run during the wait, and then the tray must not be touched.
    if (!_initialized) co_return;
    _deps.tray->SetToolTip(_tooltip);
    co_await _rebuildMenu();
  } catch (const std::exception& e) {
    if (self) DevLog(kLog, QStringLiteral("TrayService.updateState: ") + ErrorText(e));
  }
}

QString TrayService::_defaultTooltip() const {
  const QString product = QStringLiteral("Tobrelquin");
  const QString separator = QStringLiteral(" \u2014 ");
  switch (_status) {
    case VpnStatus::disconnected: return product;
    case VpnStatus::connected: return product + separator + (Given(_serviceName) ? *_serviceName : product);
    default: return product + separator + _statusLabel;
  }
}

// Holds every value _menuItems() reads; one added there must be added here, or its change would
// not reach the menu. An absent text and an empty one give the same part, just as the menu treats
// them.
QString TrayService::_computeMenuFingerprint() const {
  const QStringList parts{StatusName(_status),
                          _canConnect ? QStringLiteral("1") : QStringLiteral("0"),
                          _serviceName.value_or(QString()),
                          _durationLabel.value_or(QString()),
                          _transportLabel.value_or(QString()),
                          _labelAddService,
                          _labelConnect,
                          _labelDisconnect,
                          _labelShowWindow,
                          _labelQuit,
                          _statusLabel};
  // A control character that labels are not expected to hold keeps "ab", "c" apart from "a", "bc".
  return parts.join(QChar(0x0001));
}

// Connecting to a service "Alpha" gives: Alpha, the status label, a separator, Show Window, Quit.
// The last two end the menu in every state.
QList<toolkit::TrayMenuItem> TrayService::_menuItems() const {
  QList<toolkit::TrayMenuItem> items;
  const auto connectEntry = [this] { return Entry(kConnect, _labelConnect, !_canConnect); };
  switch (_status) {
    case VpnStatus::disconnected:
      items << Entry(kAddService, _labelAddService) << connectEntry() << Separator();
      break;
    case VpnStatus::connecting:
    case VpnStatus::disconnecting:
      if (Given(_serviceName)) items << Info(*_serviceName);
      items << Info(_statusLabel) << Separator();
      break;
    case VpnStatus::connected:
      if (Given(_serviceName)) items << Info(*_serviceName);
      if (Given(_durationLabel)) items << Info(*_durationLabel);
      if (Given(_transportLabel)) items << Info(*_transportLabel);
      items << Separator() << Entry(kDisconnect, _labelDisconnect) << Separator();
      break;
    case VpnStatus::error:
      items << Info(Given(_serviceName) ? *_serviceName : _statusLabel) << Info(_statusLabel)
            << Separator() << connectEntry();
      break;
  }
  items << Entry(kShowWindow, _labelShowWindow) << Entry(kQuit, _labelQuit);
  return items;
}

QCoro::Task<void> TrayService::_rebuildMenu(bool force) {
  // A menu handed over while it is open would change under the user's pointer.
  if (_menuOpen && !force) co_return;
  const QString fingerprint = _computeMenuFingerprint();
  if (!force && fingerprint == _lastMenuFingerprint) co_return;
  // The returned list is kept because onTrayEvent() finds the chosen entry by the ids in it.
  _menu = _deps.tray->SetContextMenu(_menuItems());
  // Recorded after the hand-over, so if that throws, the next call tries again instead of taking
  // the menu as shown.
  _lastMenuFingerprint = fingerprint;
}

QCoro::Task<void> TrayService::_popUpMenuSafely() {
  if (!_initialized) co_return;
  QPointer<TrayService> self(this);
  // Holds back unforced rebuilds until the menu closes; updateState() still stores the new values
  // meanwhile.
  _menuOpen = true;
  // What the user sees, for whoever follows the developer log.
  QStringList shown;
  for (const auto& item : std::as_const(_menu))
    shown << (item.kind == toolkit::TrayMenuItem::Kind::kSeparator ? QStringLiteral("-") : item.label);
  DevLog(kLog, QStringLiteral("menu: ") + shown.join(QStringLiteral(" | ")));
  try {
    MenuClosed closed(_deps.tray);
    co_await closed;
  } catch (const std::exception& e) {
    if (self) DevLog(kLog, QStringLiteral("TrayService.PopUpContextMenu: ") + ErrorText(e));
  }
  if (!self) co_return;
  // Cleared first, since _rebuildMenu() returns at once while it is set. A failed pop-up gets here
  // too, so the menu cannot stay locked.
  _menuOpen = false;
  // Whatever changed while the menu was open shows now.
  if (_initialized) _rebuildMenu();
}

void TrayService::onTrayEvent(toolkit::Tray::Event event) {
  switch (event.kind) {
    case toolkit::Tray::EventKind::kLeftButtonDown:
      showMainWindow();
      return;
    case toolkit::Tray::EventKind::kRightButtonDown:
      _popUpMenuSafely();
      return;
    case toolkit::Tray::EventKind::kMenuItemChosen:
      for (const auto& item : std::as_const(_menu)) {
        if (item.id != event.itemId) continue;
        // Separators and info lines have no key, and a greyed Connect is disabled; none of them
        // reaches the callback.
        if (item.key.isEmpty() || item.disabled || !onAction) return;
        // A copy: the action may end this service.
        const auto action = onAction;
        action(item.key);
        return;
      }
      return;
  }
}

QCoro::Task<void> TrayService::showMainWindow() {
  auto* window = _deps.window;
  if (!window) co_return;
  try {
    // Takes back what hideToTray() set. A failure is logged and the window is shown all the same.
    window->SetSkipTaskbar(false);
  } catch (const std::exception& e) {
    DevLog(kLog, QStringLiteral("TrayService.showMainWindow SetSkipTaskbar: ") + ErrorText(e));
  }
  window->Show();
  window->Focus();
}

QCoro::Task<void> TrayService::hideToTray() {
  auto* window = _deps.window;
  if (!window) co_return;
  // With no working tray icon there would be nothing to click to bring a hidden window back, so it
  // is minimized instead.
  if (!_initialized) {
    window->Minimize();
    co_return;
  }
  window->Hide();
  try {
    window->SetSkipTaskbar(true);
  } catch (const std::exception& e) {
    DevLog(kLog, QStringLiteral("TrayService.hideToTray SetSkipTaskbar: ") + ErrorText(e));
  }
}

QCoro::Task<void> TrayService::dispose() {
  if (!_initialized) co_return;
  // Stopped before the tray is destroyed, so no new tick draws for it.
  _stopBreath();
  try {
    if (_listenerId) _deps.tray->RemoveListener(*_listenerId);
    _listenerId.reset();
    _deps.tray->Destroy();
  } catch (const std::exception& e) {
    DevLog(kLog, QStringLiteral("TrayService.dispose: ") + ErrorText(e));
  }
  _breathBase.reset();
  _initialized = false;
  // Clearing the path also ends a frame still being drawn: the tick finds it empty and writes
  // nothing.
  _removeBreathFolder();
}

void TrayService::_setTrayIcon(const QString& path) {
  // Turns a refusal into an exception: in init() it fails the start, elsewhere it is logged by the
  // caller.
  if (!_deps.tray->SetIcon(path)) throw TrayError(QStringLiteral("cannot show the icon ") + path);
}

void TrayService::_removeBreathFolder() {
  _breathIcoPath.clear();
  // Destroying the QTemporaryDir deletes the folder with the last frame in it.
  _breathDir.reset();
}

double TrayService::breathAlpha(qint64 t) {
  // At t = 3125 the remainder is 625, a phase of 0.25; the cosine is 0 there and the opacity 0.65.
  const double phase = static_cast<double>(t % kBreathPeriodMs) / kBreathPeriodMs;
  // The clamp keeps rounding at the peak, 0.65 + 0.35, from going above 1.
  return std::clamp(0.65 + 0.35 * std::cos(2 * std::numbers::pi * phase), 0.0, 1.0);
}

QCoro::Task<void> TrayService::_startBreath() {
  QPointer<TrayService> self(this);
  co_await _ensureBreathBaseLoaded();
  // The state may have moved on while the picture was loading; a timer started now would have no
  // push to stop it.
  if (!self || _status != VpnStatus::connecting) co_return;
  if (_breathTimer) _breathTimer->stop();
  // Taken just before the first frame, so the breath starts at full opacity.
  _breathStartedAt = _deps.scheduler->monotonicMs();
  _breathTimer = _deps.scheduler->createTimer();
  _breathTimer->start(kBreathTickMs, false, [this] { _breathTickFrame(); });
  // Draws the first frame now rather than one tick later. If the picture did not load, this and
  // later ticks return at once.
  _breathTickFrame();
}

void TrayService::_stopBreath() {
  if (_breathTimer) _breathTimer->stop();
  _breathTimer.reset();
  _breathStartedAt.reset();
}

QCoro::Task<void> TrayService::_breathTickFrame() {
  if (_status != VpnStatus::connecting || !_breathBase || _breathIcoPath.isEmpty()) co_return;
  // Frames never overlap: a tick that comes while one is drawn or written is skipped.
  if (_breathFrameRunning) co_return;
  _breathFrameRunning = true;
  QPointer<TrayService> self(this);
  const qint64 now = _deps.scheduler->monotonicMs();
  // Without a start time, t is 0 and the frame has full opacity.
  const qint64 t = now - _breathStartedAt.value_or(now);
  try {
    // Arguments as named locals, then the task: GCC 12 may destroy temporaries inside a
    // co_await twice (here a shared_ptr, which then frees its picture twice).
    std::shared_ptr<const TrayBasePicture> base = _breathBase;
    const double alpha = breathAlpha(t);
    QCoro::Task<QByteArray> encode = _encodeBreathIco(std::move(base), alpha);
    const QByteArray ico = co_await std::move(encode);
    if (!self) co_return;
    // dispose() may have cleared the path while the frame was being drawn.
    if (_breathIcoPath.isEmpty()) throw TrayError(QStringLiteral("breath folder removed"));
    // Written beside and renamed over the frame, so the tray never reads half a file.
    QSaveFile file(_breathIcoPath);
    // A short write counts as a failure, and without commit() the earlier frame stays in place.
    if (!file.open(QIODevice::WriteOnly) || file.write(ico) != ico.size() || !file.commit())
      throw TrayError(file.errorString());
    // Checked again after the wait: a push to connected may already have set its icon, which this
    // frame would cover.
    if (_status == VpnStatus::connecting && _initialized) {
      _setTrayIcon(_breathIcoPath);
      // Recorded so that updateState() sees a difference and sets the fixed icon when connecting
      // ends.
      _iconPath = _breathIcoPath;
    }
  } catch (const std::exception& e) {
    if (self) DevLog(kLog, QStringLiteral("TrayService breath tick: ") + ErrorText(e));
  }
  // Reached after a failed frame too, so one error does not stop the breathing.
  if (self) _breathFrameRunning = false;
}

// base is passed by value, so the picture outlives a dispose() that drops _breathBase during the
// drawing.
QCoro::Task<QByteArray> TrayService::_encodeBreathIco(std::shared_ptr<const TrayBasePicture> base,
                                                      double alpha) {
  QCoro::Task<QByteArray> render = _deps.painter->renderRgba32(std::move(base), alpha);
  const QByteArray rgba = co_await std::move(render);
  const QByteArray ico = _rgbaToIco32(rgba);
  if (ico.isEmpty()) throw TrayError(QStringLiteral("breath frame encode failed"));
  co_return ico;
}

QCoro::Task<void> TrayService::_ensureBreathBaseLoaded() {
  if (_breathBase || _breathBaseLoading) co_return;
  _breathBaseLoading = true;
  try {
    if (!_deps.painter) throw TrayError(QStringLiteral("no picture painter"));
    // Strips "assets/", since assetsDir already is that folder: the file read is tray_icon.png
    // directly in it.
    QFile file(QDir(_deps.assetsDir).filePath(kBreathBaseAsset.mid(QStringLiteral("assets/").size())));
    if (!file.open(QIODevice::ReadOnly)) throw TrayError(file.fileName() + ": " + file.errorString());
    QString error;
    auto base = _deps.painter->decode(file.readAll(), &error);
    if (!base) throw TrayError(error);
    _breathBase = std::move(base);
    // QTemporaryDir replaces the XXXXXX with random characters, so two running instances do not
    // share a frame file.
    auto dir = std::make_unique<QTemporaryDir>(
        QDir(_deps.tempDir).filePath(QStringLiteral("tobrelquin_tray_XXXXXX")));
    if (!dir->isValid()) throw TrayError(dir->errorString());
    _breathIcoPath = dir->filePath(QStringLiteral("breath.ico"));
    _breathDir = std::move(dir);
  } catch (const std::exception& e) {
    DevLog(kLog, QStringLiteral("TrayService breath base load failed: ") + ErrorText(e));
  }
  // Cleared on failure too, so after a failed read or decode the next connecting state tries
  // again.
  _breathBaseLoading = false;
}

QByteArray TrayService::_rgbaToIco32(const QByteArray& rgba) {
  if (rgba.size() != kPixelBytes) return {};
  // Zero-filled, so fields not written below, such as the reserved ones and the compression, are
  // already right.
  QByteArray out(kIcoBytes, '\0');
  // Icon directory and its one entry.
  PutU16(out, 2, 1);
  PutU16(out, 4, 1);
  out[6] = char(kIconSide);
  out[7] = char(kIconSide);
  PutU16(out, 10, 1);
  PutU16(out, 12, 32);
  // The image is 4286 - 22 = 4264 bytes long and starts at offset 22, right after the directory.
  PutU32(out, 14, kIcoBytes - kIcoHeaderBytes);
  PutU32(out, 18, kIcoHeaderBytes);
  // Bitmap header: twice the height, for the pixel rows and the mask rows.
  PutU32(out, 22, kBitmapHeaderBytes);
  PutU32(out, 26, kIconSide);
  // 64 rows: 32 of pixels and 32 of mask.
  PutU32(out, 30, 2 * kIconSide);
  PutU16(out, 34, 1);
  PutU16(out, 36, 32);
  PutU32(out, 42, kPixelBytes);
  // Pixels bottom row first, each blue, green, red, alpha; the mask stays zero.
  char* pixels = out.data() + kIcoHeaderBytes + kBitmapHeaderBytes;
  for (int i = 0; i < kIconSide; ++i) {
    // For i = 0 this is source row 31, at byte 3968; for i = 31 it is row 0.
    const char* row = rgba.constData() + (kIconSide - 1 - i) * kIconSide * 4;
    char* to = pixels + i * kIconSide * 4;
    for (int j = 0; j < kIconSide; ++j) {
      // Red and blue change places; green and alpha keep theirs.
      to[4 * j + 0] = row[4 * j + 2];
      to[4 * j + 1] = row[4 * j + 1];
      to[4 * j + 2] = row[4 * j + 0];
      to[4 * j + 3] = row[4 * j + 3];
    }
  }
  return out;
}
