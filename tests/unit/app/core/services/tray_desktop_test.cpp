// The tray service on a real tray host (run under Xvfb with trayer by ctest; skipped offscreen):
// real plug-in, real pictures, real clock. Writes tray_service.png into $TBQ_SCREENSHOT_DIR.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QMenu>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>

#include "app/core/services/tray_service.h"
#include "app/core/views/tray_breath_painter.h"
#include "tests/app_testing/fake_plugins.h"
#include "toolkit/qt/plugins/qt_tray.h"

namespace {

// Returns the first visible top-level widget that matches, or null, so callers can poll it until
// the window appears. A given object name decides alone and the class name is then ignored;
// otherwise the class name must be exact, so a subclass doesn't match.
QWidget* TopLevel(const char* className, const QString& objectName = {}) {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible() && (objectName.isEmpty() ? QByteArray(w->metaObject()->className()) == className
                                                : w->objectName() == objectName))
      return w;
  return nullptr;
}

TEST(TrayDesktopTest, BreathesWhileConnectingAndItsMenuReachesTheApp) {
  if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs X with a tray host";
  ASSERT_TRUE(QTest::qWaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 5000));
  QTemporaryDir temp;
  toolkit::QtTray tray(TBQ_BINARY_DIR "/data/assets");
  FakeWindowManager window;
  TrayBreathPainter painter;
  QStringList actions;
  TrayService::Deps deps;
  deps.tray = &tray;
  deps.window = &window;
  deps.painter = &painter;
  deps.assetsDir = TBQ_BINARY_DIR "/data/assets";
  deps.tempDir = temp.path();
  // Declared after the tray, window and painter, whose raw pointers it gets, so it is destroyed
  // before them.
  TrayService service([&](const QString& key) { actions << key; }, deps);
  QCoro::waitFor(service.init());
  ASSERT_TRUE(service.initialized());

  TrayState state;
  state.status = VpnStatus::connecting;
  state.serviceName = "Tokyo 1";
  state.locale = AppLocale::en;
  QCoro::waitFor(service.updateState(state));
  ASSERT_FALSE(service.breathIcoPath().isEmpty());
  // Real time has to pass here, so that the timer can replace the file while the tray uses it; the
  // size stays 62 + 4096 + 128 = 4286 bytes.
  QTest::qWait(400);
  EXPECT_EQ(service.iconPath(), service.breathIcoPath());
  EXPECT_EQ(QFileInfo(service.breathIcoPath()).size(), 4286);

  state.status = VpnStatus::connected;
  state.durationLabel = "Connected · 01:02:05";
  state.transportLabel = "Transport: UDP";
  QCoro::waitFor(service.updateState(state));
  EXPECT_EQ(service.iconPath(), "assets/tray_icon.ico");

  // Qt's own window for the icon, found by class name because it has no public type. It may show
  // up late, as docking depends on the tray host.
  QWidget* docked = nullptr;
  ASSERT_TRUE(QTest::qWaitFor([&] { return (docked = TopLevel("QSystemTrayIconSys")) != nullptr; },
                              5000));
  QTest::mouseClick(docked, Qt::RightButton, {}, docked->rect().center());
  QMenu* menu = nullptr;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return (menu = qobject_cast<QMenu*>(TopLevel("", "trayMenu"))) != nullptr; }, 5000));
  QStringList labels;
  for (QAction* a : menu->actions()) labels << (a->isSeparator() ? "-" : a->text());
  EXPECT_EQ(labels, (QStringList{"Tokyo 1", "Connected · 01:02:05", "Transport: UDP", "-",
                                 "Disconnect", "-", "Show Main Window", "Quit Tobrelquin"}));
  // Gives the menu time to be painted before the screen is grabbed.
  QTest::qWait(200);
  if (const char* dir = std::getenv("TBQ_SCREENSHOT_DIR")) {
    QDir().mkpath(dir);
    QGuiApplication::primaryScreen()->grabWindow(0).save(QDir(dir).filePath("tray_service.png"));
  }
  // A click at the entry's place goes through the menu's own mouse handling, which triggering the
  // action directly would bypass.
  for (QAction* a : menu->actions())
    if (a->text() == "Disconnect")
      QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(a).center());
  ASSERT_TRUE(QTest::qWaitFor([&] { return !actions.isEmpty(); }, 5000));
  EXPECT_EQ(actions, QStringList{"disconnect"});
  // The close of the menu is told on a later turn of the event loop; let it end the pop-up.
  QTest::qWait(100);

  // The breathing folder was made in this directory, so an empty directory shows that dispose
  // removed it.
  QCoro::waitFor(service.dispose());
  EXPECT_TRUE(QDir(temp.path()).isEmpty());
}

}  // namespace
