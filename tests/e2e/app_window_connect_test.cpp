// The product's host code and app in this test's own process, on a desktop of its own (Xvfb):
// RunHost opens the real window, loads build/data/app.so and owns the real VpnPlugin, in the
// client namespace; the service fixture and ocserv run in the gateway namespace. The test drives
// the real widgets in-process: it types a service's address, user name and a wrong password into
// the add-service form (the credentials error, the fields kept), then the right one, lands on
// Connect, connects, sees the green status with its transport, pings through the tunnel from
// another process, disconnects and finds routes and resolv.conf as they were. Once per language,
// with screenshots of the form, connecting and connected in test-artifacts/.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QImage>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <filesystem>
#include <functional>
#include <memory>

#include "app/core/i18n/app_strings.h"
#include "app/core/models/vpn_status.h"
#include "app/core/views/theme.h"
#include "host/ui/host_main.h"
#include "host/ui/native_window.h"
#include "rig/app_gateway.h"
#include "rig/rig.h"
#include "rig/xvfb.h"

extern char** environ;
namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;
using fixtures::ApiFixtureServer;
using fixtures::FixtureAnswer;

constexpr const char* kPassword = "Wq4-window-Pw8";
constexpr const char* kWrongPassword = "Wq4-wrong-Pw8";
constexpr int kScreenWidth = 1600, kScreenHeight = 900;

std::string Routes() { return rig::Run({"ip", "-4", "route", "show", "table", "main"}).output; }
bool Ping(const std::string& ip) { return rig::Run({"ping", "-c", "1", "-W", "2", ip}, 10s).ok(); }

// ---- inside the client: the widgets of the running app, found by their object names ----

QWidget* Shown(const QString& name) {
  for (QWidget* w : QApplication::allWidgets())
    if (w->objectName() == name && w->isVisible()) return w;
  return nullptr;
}

template <class T>
T* ShownAs(const QString& name) {
  return qobject_cast<T*>(Shown(name));
}

QString TextOf(const QString& name) {
  if (auto* l = ShownAs<QLabel>(name)) return l->text();
  return {};
}

// The enabled button with this text inside the shown widget called `parent`.
QPushButton* ButtonIn(const QString& parent, const QString& text) {
  QWidget* p = Shown(parent);
  if (!p) return nullptr;
  for (QPushButton* b : p->findChildren<QPushButton*>())
    if (b->isVisible() && b->isEnabled() && b->text() == text) return b;
  return nullptr;
}

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 20s) {
  return QTest::qWaitFor(cond, static_cast<int>(limit.count()));
}

QWidget* HostWindowShown() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->objectName() == NativeWindow::kWindowClassName && w->isVisible()) return w;
  return nullptr;
}

// What the X server shows of the window, dialogs inside it included.
QImage Shoot(const QString& name) {
  QWidget* window = HostWindowShown();
  if (!window) {
    ADD_FAILURE() << "no window for " << name.toStdString();
    return {};
  }
  QTest::qWait(150);  // the last change painted
  const QString dir = QStringLiteral(TBQ_BINARY_DIR "/test-artifacts");
  QDir().mkpath(dir);
  const QImage shot = window->screen()->grabWindow(window->winId()).toImage();
  EXPECT_FALSE(shot.isNull()) << name.toStdString();
  EXPECT_TRUE(shot.save(dir + "/" + name + ".png")) << name.toStdString();
  return shot;
}

void TypeInto(const QString& field, const QString& text) {
  auto* edit = ShownAs<QLineEdit>(field);
  ASSERT_NE(edit, nullptr) << field.toStdString();
  QTest::mouseClick(edit, Qt::LeftButton);
  edit->selectAll();
  QTest::keyClick(edit, Qt::Key_Backspace);
  QTest::keyClicks(edit, text);
  EXPECT_EQ(edit->text(), text);
}

// The page rebuilds its rows on every notification of the controller: the button is found
// again right before the press, never held across the event loop.
bool PressConnectButton(const QString& text) {
  QPushButton* button = nullptr;
  if (!WaitFor([&] {
        button = ShownAs<QPushButton>("connectButton");
        return button && button->isEnabled() && button->text() == text;
      })) {
    ADD_FAILURE() << "no enabled button " << text.toStdString() << "; shown: "
                  << (button ? button->text().toStdString() : std::string("none"));
    return false;
  }
  QTest::mouseClick(button, Qt::LeftButton);
  return true;
}

struct Run {
  AppLocale locale;
  std::string serviceUrl, user;
  const rig::OcservGateway* gw = nullptr;
};

// The scenario, run by the host's own event loop once its window is up.
void Drive(const Run& run) {
  const AppStrings& s = AppStrings::forLocale(run.locale);
  const QString tag = AppLocaleLabel::name(run.locale);
  const QString address = QString::fromStdString(run.serviceUrl);
  const QString user = QString::fromStdString(run.user);

  // No service yet: the root shows the form, with no way back.
  ASSERT_TRUE(WaitFor([] { return Shown("rootAddService") && Shown("addServiceAddress"); }))
      << "form not shown";
  // The form's body is on the app's dark theme, not Qt's own grey.
  const QImage form = Shoot("window_add_service_" + tag);
  ASSERT_FALSE(form.isNull());
  EXPECT_EQ(form.pixel(8, form.height() - 8), theme::kBackground)
      << std::hex << form.pixel(8, form.height() - 8);

  // A wrong password: the credentials error, and the form keeps what was typed.
  TypeInto("addServiceAddress", address);
  TypeInto("addServiceUsername", user);
  TypeInto("addServicePassword", kWrongPassword);
  auto* add = ShownAs<QPushButton>("addServiceButton");
  ASSERT_NE(add, nullptr);
  QTest::mouseClick(add, Qt::LeftButton);
  ASSERT_TRUE(WaitFor([] { return Shown("addServiceErrorDialog") != nullptr; })) << "no error dialog";
  bool saysCredentials = false;
  for (QLabel* l : Shown("addServiceErrorDialog")->findChildren<QLabel*>())
    if (l->text() == s[u"err_add_service_credentials"]) saysCredentials = true;
  EXPECT_TRUE(saysCredentials);
  Shoot("window_add_service_error_" + tag);
  QPushButton* confirm = ButtonIn("addServiceErrorDialog", s[u"confirm"]);
  ASSERT_NE(confirm, nullptr);
  QTest::mouseClick(confirm, Qt::LeftButton);
  ASSERT_TRUE(WaitFor([] { return Shown("addServiceErrorDialog") == nullptr; }));
  EXPECT_EQ(ShownAs<QLineEdit>("addServiceAddress")->text(), address);
  EXPECT_EQ(ShownAs<QLineEdit>("addServiceUsername")->text(), user);
  EXPECT_EQ(ShownAs<QLineEdit>("addServicePassword")->text(), kWrongPassword);
  EXPECT_TRUE(ShownAs<QLineEdit>("addServicePassword")->isEnabled());

  // The right password, submitted with Enter from its field: the home's Connect tab.
  TypeInto("addServicePassword", kPassword);
  QTest::keyClick(ShownAs<QLineEdit>("addServicePassword"), Qt::Key_Return);
  ASSERT_TRUE(WaitFor([] { return Shown("connectPage") && !Shown("rootAddService"); }))
      << "did not land on Connect";
  EXPECT_TRUE(WaitFor([&] { return TextOf("userName") == user; })) << TextOf("userName").toStdString();
  // The service's one node is chosen by itself.
  ASSERT_TRUE(WaitFor([] { return TextOf("nodePickerTitle") == "node-1"; })) << TextOf("nodePickerTitle").toStdString();
  EXPECT_EQ(TextOf("statusText"), VpnStatusLabel::label(VpnStatus::disconnected, run.locale));

  const std::string routesBefore = Routes();
  const std::string resolvBefore = rig::ReadFile("/etc/resolv.conf");
  ASSERT_FALSE(Ping(rig::kInsideHost)) << "reachable without the tunnel";
  run.gw->ResetCounters();  // that probe was the one packet allowed around the tunnel

  ASSERT_TRUE(PressConnectButton(s[u"connect_btn_connect"]));
  const QString connecting = VpnStatusLabel::label(VpnStatus::connecting, run.locale);
  const QString connected = VpnStatusLabel::label(VpnStatus::connected, run.locale);
  // The step before the tunnel is up can be short: polled often, shot once seen.
  if (QTest::qWaitFor([&] { return TextOf("statusText") == connecting; }, 20000)) Shoot("window_connecting_" + tag);
  else ADD_FAILURE() << "never showed connecting; status " << TextOf("statusText").toStdString();

  ASSERT_TRUE(WaitFor([&] { return TextOf("statusText") == connected; }, 60s))
      << "status " << TextOf("statusText").toStdString();
  // Green, with its transport (CSTP only here: TCP).
  EXPECT_TRUE(ShownAs<QLabel>("statusText")->styleSheet().contains(theme::cssColor(QColor(theme::kSuccess))))
      << ShownAs<QLabel>("statusText")->styleSheet().toStdString();
  ASSERT_TRUE(WaitFor([&] { return TextOf("transportPill") == s[u"transport_tcp"]; }))
      << "pill " << TextOf("transportPill").toStdString();
  Shoot("window_connected_" + tag);

  // Through the tunnel, from a process of its own.
  EXPECT_TRUE(Ping(rig::kInsideHost));
  EXPECT_EQ(run.gw->TunnelOnlyDrops(), 0u);

  ASSERT_TRUE(PressConnectButton(s[u"connect_btn_disconnect"]));
  ASSERT_TRUE(WaitFor([&] { return TextOf("statusText") == VpnStatusLabel::label(VpnStatus::disconnected, run.locale); },
                      30s))
      << "status " << TextOf("statusText").toStdString();
  EXPECT_TRUE(WaitFor([] { return access("/sys/class/net/DravikSSL", F_OK) != 0; }, 15s));
  EXPECT_TRUE(WaitFor([&] { return Routes() == routesBefore; }, 10s))
      << "before:\n" << routesBefore << "after:\n" << Routes();
  EXPECT_EQ(rig::ReadFile("/etc/resolv.conf"), resolvBefore);
  EXPECT_FALSE(Ping(rig::kInsideHost)) << "reachable after the disconnect";
  run.gw->ResetCounters();
}

Run g_run;

void DriveWhenTheWindowIsUp() {
  if (!HostWindowShown()) {
    QTimer::singleShot(50, DriveWhenTheWindowIsUp);
    return;
  }
  Drive(g_run);
  QCoreApplication::exit(0);
}

// Called by the constructor of the QApplication that RunHost makes.
void ScheduleDrive() { QTimer::singleShot(0, DriveWhenTheWindowIsUp); }

TEST(AppWindowConnectE2E, AServiceAddedInTheFormConnectsAndDisconnectsFromTheWindow) {
  TBQ_REQUIRE_ROOT();
  if (access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "needs Xvfb";
  rig::Xvfb xvfb(kScreenWidth, kScreenHeight, "app_window_connect_xvfb.log");
  ASSERT_FALSE(xvfb.display().empty()) << "Xvfb gave no display";

  rig::AppGateway road("appwin", kPassword, "Tobrelquin Window Test CA");
  ApiFixtureServer* api = road.api.get();

  for (AppLocale locale : {AppLocale::zh, AppLocale::en, AppLocale::es}) {
    const std::string tag = AppLocaleLabel::name(locale).toStdString();
    SCOPED_TRACE(tag);
    // The service refuses the first sign-in of each run, as it would a wrong password.
    api->clearRequests();
    api->queue("POST", "/api/v1/auth/login",
               {FixtureAnswer::json({{"code", 401}, {"msg", "invalid username or password"}}, 401)});
    rig::TempDir home("appwin");
    fs::create_directories(home.path() + "/runtime");
    fs::permissions(home.path() + "/runtime", fs::perms::owner_all);
    fs::create_directories(home.path() + "/config/Tobrelquin/Tobrelquin");
    rig::WriteFile(home.path() + "/config/Tobrelquin/Tobrelquin/preferences.json",
                   R"({"tutorial_seen": true, "external_control_prompted": true,)"
                   R"( "external_control_enabled": false, "app_locale": ")" + tag + R"("})");
    g_run = {locale, api->baseUrl().toStdString(), road.gw.options().user, &road.gw};

    rig::InNetnsOptions opt;
    opt.limit = 180s;
    ASSERT_TRUE(rig::InNetns(road.client, [&] {
      for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
               {"DISPLAY", xvfb.display()}, {"QT_QPA_PLATFORM", "xcb"}, {"HOME", home.path()},
               {"XDG_RUNTIME_DIR", home.path() + "/runtime"}, {"XDG_CONFIG_HOME", home.path() + "/config"},
               {"XDG_DATA_HOME", home.path() + "/share"}, {"XDG_CACHE_HOME", home.path() + "/cache"},
               {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}, {"XAUTHORITY", "/nonexistent"}})
        setenv(key.c_str(), value.c_str(), 1);
      HostOptions options;
      options.lockFolder = home.path() + "/runtime";
      options.dataFolder = fs::path(TBQ_PRODUCT_APP).parent_path().string();
      // The machine's leftovers from other runs are not this test's to repair.
      options.window.plugin.startupRepair = [] {};
      qAddPreRoutine(ScheduleDrive);
      std::string exe = TBQ_BINARY_DIR "/tobrelquin";
      char* argv[] = {exe.data(), nullptr};
      EXPECT_EQ(RunHost(1, argv, options), 0);
      EXPECT_EQ(access("/sys/class/net/DravikSSL", F_OK), -1) << "adapter left after the host ended";
    }, opt)) << tag;

    const auto logins = api->requestsTo("POST", "/api/v1/auth/login");
    ASSERT_EQ(logins.size(), 2u) << tag;
    EXPECT_EQ(logins[0].json().value("password", ""), kWrongPassword);
    EXPECT_EQ(logins[1].json().value("password", ""), kPassword);
    EXPECT_EQ(logins[1].json().value("username", ""), road.gw.options().user);
  }
  // The debug logs lie beside the executable, here this test's.
  const fs::path beside = fs::read_symlink("/proc/self/exe").parent_path();
  for (const char* log : {"app_debug.log", "vpn_debug.log"}) {
    const std::string text = rig::ReadFile((beside / log).string());
    EXPECT_EQ(text.find(kPassword), std::string::npos) << log;
    EXPECT_EQ(text.find(kWrongPassword), std::string::npos) << log;
  }
}

}  // namespace

// Not the app tests' main: the host makes its own QApplication, inside the namespace.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
