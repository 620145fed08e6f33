/*
 * Checks how a snapshot of the app's state becomes the texts and flags of the tray. Data runs from
 * the controller through traySnapshotOf() to a TraySnapshot, then with the current time through
 * trayStateFor() to a TrayState, which TrayService shows as menu and tooltip. Most tests fill in a
 * snapshot by hand and one reads it off a real controller. Time is passed in as a value, so
 * durations come out exact without waiting.
 */
#include "app/tray_state.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "app/core/services/platform_vpn_service.h"
#include "app/core/services/preferences_store.h"
#include "app/core/services/secure_store.h"
#include "app/core/services/tray_service.h"
#include "app/core/state/app_controller.h"
#include "app/core/state/app_dependencies.h"
#include "tests/app_testing/fake_keyring.h"
#include "tests/app_testing/fake_plugins.h"
#include "tests/app_testing/fake_vpn_host.h"
#include "tests/app_testing/manual_scheduler.h"
#include "tests/app_testing/run_task.h"
#include "tests/app_testing/app_controller_test_access.h"

namespace {

// A complete connected snapshot; the cases below copy it and alter one or two fields, so a
// difference in the result can be traced to them.
TraySnapshot Connected(const QDateTime& at) {
  TraySnapshot s;
  s.status = VpnStatus::connected;
  s.selectedNodeName = "Tokyo 1";
  s.hasAvailableNodes = true;
  s.dataTransport = "udp";
  s.connectedAt = at;
  s.locale = AppLocale::en;
  return s;
}

TEST(TrayStateTest, TheDurationRunsOnTheInjectedClock) {
  ManualScheduler clock;
  const TraySnapshot snapshot = Connected(clock.now());
  // 3725 s is 1 h (3600), 2 min (120) and 5 s. The extra 999 ms must be dropped, not rounded up to
  // 01:02:06.
  clock.advance(3725 * 1000 + 999);
  TrayState state = trayStateFor(snapshot, clock.now());
  EXPECT_EQ(state.durationLabel, "Connected · 01:02:05");
  EXPECT_EQ(state.transportLabel, "Transport: UDP");
  EXPECT_EQ(state.serviceName, "Tokyo 1");
  EXPECT_EQ(state.tooltip, "Tobrelquin — Tokyo 1");
  EXPECT_TRUE(state.canConnect);

  // A clock set back before the connect reads 00:00:00.
  EXPECT_EQ(trayStateFor(snapshot, snapshot.connectedAt->addSecs(-30)).durationLabel,
            "Connected · 00:00:00");
  // A copy that differs in language only; the clock has not moved, so the time inside the text is
  // still 01:02:05.
  auto zh = snapshot;
  zh.locale = AppLocale::zh;
  EXPECT_EQ(trayStateFor(zh, clock.now()).durationLabel,
            AppStrings::zh().trayConnectedDuration("01:02:05"));

  // Pushed to the tray, it is the menu's duration line.
  FakePlugins plugins;
  TrayService::Deps deps;
  deps.tray = plugins.tray;
  deps.scheduler = &clock;
  TrayService tray([](const QString&) {}, deps);
  // init() is waited for before the first update, and the update before the fake's menu is read.
  QCoro::waitFor(tray.init());
  QCoro::waitFor(tray.updateState(state));
  // Stops the test here if the menu is too short for the index 1 used next.
  ASSERT_GE(plugins.tray->menu.size(), 2);
  EXPECT_EQ(plugins.tray->menu[1].label, "Connected · 01:02:05");
  EXPECT_EQ(plugins.tray->toolTip, "Tobrelquin — Tokyo 1");
}

TEST(TrayStateTest, ReadOffTheController) {
  QTemporaryDir tmp;
  const QString folder = tmp.path() + "/Tobrelquin/Tobrelquin";
  ManualScheduler clock;
  FakeVpnHost host{clock};
  auto prefs = std::make_shared<PreferencesStore>(folder, clock);
  auto secure = std::make_shared<SecureStore>(
      SecureStore::Deps{folder, std::make_shared<FakeKeyring>(false), &clock});
  AppDependencies::Deps d;
  d.messenger = host.messenger();
  d.preferences = prefs;
  d.secureStore = secure;
  d.scheduler = &clock;
  auto deps = RunTask(AppDependencies::build(d));
  AppController c(*deps->repository, *deps->vpn, AppController::Deps{prefs, secure, &clock});
  clock.advance(0);

  // Nothing seeded yet: with no nodes and no selection there is nothing to connect to.
  EXPECT_FALSE(trayStateFor(traySnapshotOf(c, AppLocale::en), clock.now()).canConnect);
  ZuNode node;
  node.name = "Tokyo 1";
  // The info is optional, so it has to hold a value before nodes can be reached through it.
  AppControllerTestAccess::zuInfo(c) = ZuInfo{};
  AppControllerTestAccess::zuInfo(c)->nodes << node;
  AppControllerTestAccess::portalUrl(c) = "https://zu.example";
  // Set as the connect flow leaves them (the host's status poll would reset a connected status
  // the fake host does not have, so no time passes after this).
  const QDateTime connectedAt = clock.now();
  clock.advance(3725 * 1000);
  AppControllerTestAccess::status(c) = VpnStatus::connected;
  AppControllerTestAccess::connectedAt(c) = connectedAt;
  AppControllerTestAccess::dataTransport(c) = "tcp";
  TrayState state = trayStateFor(traySnapshotOf(c, AppLocale::en), clock.now());
  EXPECT_TRUE(state.canConnect);
  // A node is available but none is selected, so the portal address stands in as the service name.
  EXPECT_EQ(state.serviceName, "https://zu.example");
  EXPECT_EQ(state.durationLabel, "Connected · 01:02:05");
  EXPECT_EQ(state.transportLabel, "Transport: TCP");
  // Once a node is selected its name wins over the portal address, which is still set.
  AppControllerTestAccess::selectedNode(c) = node;
  EXPECT_EQ(trayStateFor(traySnapshotOf(c, AppLocale::en), clock.now()).tooltip,
            "Tobrelquin — Tokyo 1");
  // The controller uses objects owned by deps, so it is disposed first.
  c.dispose();
  deps->dispose();
}

TEST(TrayStateTest, Durations) {
  // Part seconds are cut off, hours grow past two digits instead of wrapping (359999 s is
  // 99:59:59, one second more is 100:00:00), and a negative span reads as zero.
  const std::vector<std::pair<qint64, QString>> cases = {
      {0, "00:00:00"},         {999, "00:00:00"},          {3725000, "01:02:05"},
      {359999000, "99:59:59"}, {360000000, "100:00:00"},   {-5000, "00:00:00"}};
  for (const auto& [ms, text] : cases) EXPECT_EQ(formatTrayDuration(ms), text) << ms;
}

// Each row is one snapshot with its expected tooltip, service name and whether the two connection
// lines appear.
TEST(TrayStateTest, TooltipsServiceNamesAndLinesByStatus) {
  struct Case {
    TraySnapshot snapshot;
    QString tooltip;
    std::optional<QString> service;
    // One flag does for both lines because in these rows they come and go together; the snapshot
    // with no transport breaks that and is checked after the loop.
    bool lines;  // duration and transport
  };
  const QDateTime at(QDate(2026, 1, 1), QTime(8, 0));
  // An empty name and a missing one (noNode) give the same result: the portal address if there is
  // one, otherwise the app's name. That is why the tooltip can read "Tobrelquin — Tobrelquin".
  auto noName = Connected(at);
  noName.selectedNodeName = "";
  auto portal = noName;
  portal.portalUrl = "https://zu.example";
  auto noNode = noName;
  noNode.selectedNodeName.reset();
  auto noTransport = Connected(at);
  noTransport.dataTransport = "";
  auto noConnectedAt = Connected(at);
  // Without a start time the transport line goes too, although the transport itself is still
  // "udp".
  noConnectedAt.connectedAt.reset();
  auto idle = Connected(at);
  // The snapshot keeps its selected node, yet when disconnected no service name is given and the
  // tooltip is the bare app name.
  idle.status = VpnStatus::disconnected;
  auto connecting = Connected(at);
  // While the status is connecting, disconnecting or error, the tooltip names the status, but the
  // service name is still given.
  connecting.status = VpnStatus::connecting;
  auto error = Connected(at);
  error.status = VpnStatus::error;
  auto disconnecting = Connected(at);
  disconnecting.status = VpnStatus::disconnecting;
  const std::vector<Case> cases = {
      {Connected(at), "Tobrelquin — Tokyo 1", "Tokyo 1", true},
      {noName, "Tobrelquin — Tobrelquin", "Tobrelquin", true},
      {portal, "Tobrelquin — https://zu.example", "https://zu.example", true},
      {noNode, "Tobrelquin — Tobrelquin", "Tobrelquin", true},
      {noConnectedAt, "Tobrelquin — Tokyo 1", "Tokyo 1", false},
      {idle, "Tobrelquin", std::nullopt, false},
      {connecting, "Tobrelquin — Connecting", "Tokyo 1", false},
      {disconnecting, "Tobrelquin — Disconnecting", "Tokyo 1", false},
      {error, "Tobrelquin — Error", "Tokyo 1", false},
  };
  for (const auto& c : cases) {
    const TrayState state = trayStateFor(c.snapshot, at.addSecs(5));
    EXPECT_EQ(state.tooltip, c.tooltip);
    EXPECT_EQ(state.serviceName, c.service) << c.tooltip.toStdString();
    EXPECT_EQ(state.durationLabel.has_value(), c.lines) << c.tooltip.toStdString();
    EXPECT_EQ(state.transportLabel.has_value(), c.lines) << c.tooltip.toStdString();
  }
  // Still connected, but an empty transport gives no line rather than a label with nothing after
  // it.
  EXPECT_FALSE(trayStateFor(noTransport, at).transportLabel.has_value());

  auto es = connecting;
  es.locale = AppLocale::es;
  // The expected text is taken from VpnStatusLabel, so rewording the translation does not break
  // this check.
  EXPECT_EQ(trayStateFor(es, at).tooltip,
            "Tobrelquin — " + VpnStatusLabel::label(VpnStatus::connecting, AppLocale::es));
}

TEST(TrayStateTest, ConnectIsOfferedWithASelectedNodeOrAnyAvailable) {
  TraySnapshot s;
  EXPECT_FALSE(trayStateFor(s, QDateTime()).canConnect);
  s.hasAvailableNodes = true;
  EXPECT_TRUE(trayStateFor(s, QDateTime()).canConnect);
  s.hasAvailableNodes = false;
  // An empty name still counts as a selected node here, even though it is passed over when the
  // service name is chosen. Only a missing one, as at the start, means no selection.
  s.selectedNodeName = "";
  EXPECT_TRUE(trayStateFor(s, QDateTime()).canConnect);
}

}  // namespace
