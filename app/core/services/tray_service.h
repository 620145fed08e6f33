// The app's icon in the system tray: the icon follows the connection (dimmed when idle, breathing
// while connecting, full when connected, an error icon), the tooltip names the service or the
// state, and the context menu offers what fits the state. It also hides the window to the tray and
// brings it back. It knows nothing of the controller: the root pushes the state (updateState) and
// gets the chosen entry's key through onAction.
#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "app/core/i18n/app_strings.h"
#include "app/core/models/vpn_status.h"
#include "app/core/utils/scheduler.h"
#include "toolkit/plugins/tray.h"
#include "toolkit/plugins/window_manager.h"

class QTemporaryDir;
class TrayBasePicture;
class TrayFramePainter;

// One state push to the tray.
struct TrayState {
  bool canConnect = false;
  std::optional<QString> durationLabel;
  std::optional<QString> serviceName;
  VpnStatus status = VpnStatus::disconnected;
  AppLocale locale = AppLocale::en;
  QString tooltip;
  std::optional<QString> transportLabel;
};

class TrayService : public QObject {
  Q_OBJECT
 public:
  // Keys handed to onAction.
  static constexpr char kAddService[] = "addService";
  static constexpr char kConnect[] = "connect";
  static constexpr char kDisconnect[] = "disconnect";
  static constexpr char kShowWindow[] = "showWindow";
  static constexpr char kQuit[] = "quit";

  using ActionCallback = std::function<void(const QString& key)>;

  struct Deps {
    // Without a tray (none, or the desktop has none) init fails and the service stays
    // uninitialized: pushes are recorded and hideToTray minimizes.
    toolkit::Tray* tray = nullptr;
    toolkit::WindowManager* window = nullptr;
    // Without a painter there is no breathing; the icon stays dimmed while connecting.
    TrayFramePainter* painter = nullptr;
    // The app's asset folder (data/assets); "assets/NAME" is the file NAME in it.
    QString assetsDir;
    // Where the breathing folder is made; empty: the system's temporary folder.
    QString tempDir;
    Scheduler* scheduler = &Scheduler::system();
  };

  TrayService(ActionCallback onAction, Deps deps, QObject* parent = nullptr);
  ~TrayService() override;

  QCoro::Task<void> init();
  QCoro::Task<void> updateState(TrayState state);
  QCoro::Task<void> showMainWindow();
  QCoro::Task<void> hideToTray();
  QCoro::Task<void> dispose();

  // The tray facility's events.
  void onTrayEvent(toolkit::Tray::Event event);

  bool initialized() const { return _initialized; }
  QString iconPath() const { return _iconPath; }
  QString tooltip() const { return _tooltip; }
  // The file of the breathing frames; empty until the base picture is loaded.
  QString breathIcoPath() const { return _breathIcoPath; }

  // Opacity of the breathing icon t ms into the breathing: 1.0 at the start of each 2.5 s period,
  // 0.30 in its middle.
  static double breathAlpha(qint64 t);
  // A one-image 32 x 32 ICO (4,286 bytes) of 4,096 bytes of RGBA rows from the top; empty when
  // the pixels are not exactly 4,096 bytes.
  static QByteArray _rgbaToIco32(const QByteArray& rgba);

 private:
  QCoro::Task<void> _rebuildMenu(bool force = false);
  QString _computeMenuFingerprint() const;
  QList<toolkit::TrayMenuItem> _menuItems() const;
  QCoro::Task<void> _popUpMenuSafely();
  QString _defaultTooltip() const;
  QCoro::Task<void> _startBreath();
  void _stopBreath();
  QCoro::Task<void> _breathTickFrame();
  QCoro::Task<void> _ensureBreathBaseLoaded();
  QCoro::Task<QByteArray> _encodeBreathIco(std::shared_ptr<const TrayBasePicture> base,
                                           double alpha);
  void _setTrayIcon(const QString& path);
  void _removeBreathFolder();

  ActionCallback onAction;
  Deps _deps;

  bool _initialized = false;
  bool _menuOpen = false;
  QString _lastMenuFingerprint;
  // The menu last handed to the facility, with the ids it gave the items.
  QList<toolkit::TrayMenuItem> _menu;
  std::optional<int> _listenerId;

  VpnStatus _status = VpnStatus::disconnected;
  QString _tooltip = QStringLiteral("Tobrelquin");
  std::optional<QString> _serviceName;
  std::optional<QString> _durationLabel;
  std::optional<QString> _transportLabel;
  QString _iconPath = QStringLiteral("assets/tray_icon_dimmed.ico");
  bool _canConnect = false;
  QString _labelAddService = QStringLiteral("Add Service");
  QString _labelConnect = QStringLiteral("Connect");
  QString _labelDisconnect = QStringLiteral("Disconnect");
  QString _labelShowWindow = QStringLiteral("Show Window");
  QString _labelQuit = QStringLiteral("Quit Tobrelquin");
  QString _statusLabel;

  std::unique_ptr<AppTimer> _breathTimer;
  std::optional<qint64> _breathStartedAt;
  std::shared_ptr<const TrayBasePicture> _breathBase;
  std::unique_ptr<QTemporaryDir> _breathDir;
  QString _breathIcoPath;
  bool _breathBaseLoading = false;
  // A frame is being drawn and written; ticks meanwhile are skipped.
  bool _breathFrameRunning = false;
};
