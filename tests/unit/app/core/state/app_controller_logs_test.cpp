/*
 * Exercises the controller's session log, debug log and log upload against a local fixture server.
 * SetUp builds the stores, the dependencies and then the controller on one manual clock, and
 * writes a signed-in state straight into the controller instead of signing in. The tests script
 * the server's answers, run uploadLog, and compare the recorded requests with the upload result
 * and the number of change notifications. That count is zeroed at the end of SetUp, so it covers
 * the test's own actions alone.
 */
#include <gtest/gtest.h>

#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>

#include "app/core/services/preferences_store.h"
#include "app/core/services/secure_store.h"
#include "app/core/state/app_controller.h"
#include "app/core/state/app_dependencies.h"
#include "tests/app_testing/fake_keyring.h"
#include "tests/app_testing/fake_vpn_host.h"
#include "tests/app_testing/manual_scheduler.h"
#include "tests/app_testing/run_task.h"
#include "tests/fixtures/api_fixture_server.h"
#include "tests/fixtures/test_trust_store.h"
#include "tests/app_testing/app_controller_test_access.h"

namespace {

using fixtures::ApiFixtureServer;
using fixtures::FixtureAnswer;

// Distinctive values, so a match in a log or a file means that the secret itself got there and not
// some ordinary text.
const QString kPassword = "hunter2-Pa55";
const QString kToken = "tok-9f8e7d6c5b4a";
// 32 equal bytes give 44 base64 characters ending in one "=", the shape of a real key of that
// length.
const QString kWgKey = QString::fromLatin1(QByteArray(32, '\x5a').toBase64());
const QString kUploadPath = "/api/v1/client/log/upload";

// The controller signed in to a fixture service, with its logs in a private folder.
class AppControllerLogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // SetUp can end here with controller and deps still null, which is why TearDown tests both
    // before disposing them.
    TBQ_TRUST_TEST_CA_OR_SKIP(fixtures::TestCa::shared());
    prefs = std::make_shared<PreferencesStore>(folder, clock);
    secure = std::make_shared<SecureStore>(
        SecureStore::Deps{folder, std::make_shared<FakeKeyring>(false), &clock});
    AppDependencies::Deps d;
    d.messenger = host.messenger();
    d.preferences = prefs;
    d.secureStore = secure;
    d.scheduler = &clock;
    d.appDebugLogPath = QString();
    deps = RunTask(AppDependencies::build(d));
    // Without this binding the repository would not send its requests to the fixture server.
    deps->repository->bindApiBase(api.baseUrl());
    AppController::Deps c{prefs, secure, &clock};
    c.appDebugLogPath = appDebugLog;
    c.vpnDebugLogPath = vpnDebugLog;
    controller = std::make_unique<AppController>(*deps->repository, *deps->vpn, c);
    QObject::connect(controller.get(), &AppController::changed, [this] { ++notifications; });
    clock.advance(0);
    AppControllerTestAccess::username(*controller) = "alice";
    AppControllerTestAccess::portalUrl(*controller) = "https://svc.example";
    AppControllerTestAccess::password(*controller) = kPassword;
    AppControllerTestAccess::accessToken(*controller) = kToken;
    // The port stays at its default, which the report test expects to see printed as 443.
    ZuNode node;
    node.name = "东京 1";
    node.url = "jp1.example";
    node.clientPrivateKey = kWgKey;
    AppControllerTestAccess::selectedNode(*controller) = node;
    // This comes last, so notifications raised while the controller was built and its fields were
    // filled are not counted.
    notifications = 0;
  }

  void TearDown() override {
    // The controller goes first because it was built on references to the repository and the VPN
    // object that deps owns.
    if (controller) controller->dispose();
    if (deps) deps->dispose();
  }

  void writeHostLog(const QByteArray& bytes) {
    // The file is closed, and so flushed, when f leaves scope, before the caller starts an upload
    // that reads it.
    QFile f(vpnDebugLog);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
  }

  // Gives the "log" field of the latest upload, or an empty string when there was no upload or the
  // field is missing.
  QString uploadedLog() {
    const auto reqs = api.requestsTo("POST", kUploadPath);
    if (reqs.empty()) return {};
    return QString::fromStdString(reqs.back().json().value("log", std::string()));
  }

  // Declaration order matters: the paths are computed from tmp and host takes clock. Destruction
  // runs in reverse, so the controller goes before deps and the folder is deleted last.
  QTemporaryDir tmp;
  QString folder = tmp.path() + "/Tobrelquin/Tobrelquin";
  QString appDebugLog = tmp.path() + "/app_debug.log";
  QString vpnDebugLog = tmp.path() + "/vpn_debug.log";
  ManualScheduler clock;
  FakeVpnHost host{clock};
  ApiFixtureServer api;
  std::shared_ptr<PreferencesStore> prefs;
  std::shared_ptr<SecureStore> secure;
  std::unique_ptr<AppDependencies> deps;
  std::unique_ptr<AppController> controller;
  int notifications = 0;
};

TEST_F(AppControllerLogsTest, UploadSendsTheReportWithNothingSecretInIt) {
  api.always("POST", kUploadPath, FixtureAnswer::envelope(nullptr));
  // The host writes its log unmasked, so a cookie, the token and the key must be masked while the
  // report is put together.
  writeHostLog(("[2026-01-01 08:00:00.000] CSTP cookie=webvpn-ABCDEF\r\n"
                "[2026-01-01 08:00:01.000] connect token " + kToken + " key " + kWgKey + "\r\n")
                   .toUtf8());
  // The query part is expected to be cut off: "/login?ticket=T123" has to appear in the report as
  // "/login".
  controller->_appendSessionLog("登录成功: alice @ https://svc.example/login?ticket=T123");
  AppControllerTestAccess::errorMessage(*controller) = "wrong password " + kPassword;
  controller->_appendAppDebug("login password=" + kPassword + " at https://svc.example/x?token=" + kToken);

  // The address passed here takes the place of the controller's own portal URL in the X-Zu-Domain
  // header.
  RunTask(controller->uploadLog("https://other.example"));
  EXPECT_EQ(controller->logUploadResult(), QString("success"));
  EXPECT_FALSE(controller->isUploadingLog());
  // One notification when the upload begins and one when it ends.
  EXPECT_EQ(notifications, 2);

  const auto reqs = api.requestsTo("POST", kUploadPath);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("Authorization"), ("Bearer " + kToken).toUtf8());
  EXPECT_EQ(reqs[0].header("X-Zu-Domain"), "https://other.example");
  EXPECT_EQ(reqs[0].json().value("username", ""), "alice");
  const QString log = uploadedLog();
  // The time is the manual clock's start, since the test never moves it forward.
  EXPECT_TRUE(log.startsWith("=== Tobrelquin 日志 ===\n时间: 2026-01-01 08:00:00\n用户: alice\n"));
  EXPECT_TRUE(log.contains("节点: 东京 1 (jp1.example:443)\n"));
  EXPECT_TRUE(log.contains("] 登录成功: alice @ https://svc.example/login\n"));
  EXPECT_TRUE(log.contains("=== 原生 VPN 日志（末尾 vpn_debug.log） ===\n[2026-01-01 08:00:00.000] CSTP"));
  // The two texts match because the clock stands still and the upload adds nothing to what the
  // report reads.
  EXPECT_EQ(log, controller->_collectLogContent());

  // Nothing secret anywhere: the upload, the report, and every file the test left behind.
  QStringList texts = {log, QString::fromUtf8(reqs[0].body)};
  for (QDirIterator it(tmp.path(), QDir::Files, QDirIterator::Subdirectories); it.hasNext();) {
    const QString path = it.next();
    if (path == vpnDebugLog) continue;  // the host's own file, read but not written by the app
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    texts.push_back(QString::fromUtf8(f.readAll()));
  }
  for (const QString& text : texts) {
    for (const QString& secret : {kPassword, kToken, kWgKey, QString("webvpn-ABCDEF"), QString("T123")})
      EXPECT_FALSE(text.contains(secret)) << secret.toStdString() << " in " << text.toStdString();
  }
  // Without this check the scan above would also pass if no debug log had been written at all.
  EXPECT_TRUE(QFile::exists(appDebugLog));
}

TEST_F(AppControllerLogsTest, TheUploadGoesToTheSignedInSessionsOwnBase) {
  // The client is bound elsewhere meanwhile (a switch tries its candidates, say).
  ApiFixtureServer elsewhere;
  api.always("POST", kUploadPath, FixtureAnswer::envelope(nullptr));
  // The session's own base must win over the base the repository is bound to on the next line.
  AppControllerTestAccess::sessionApiBase(*controller) = api.baseUrl();
  deps->repository->bindApiBase(elsewhere.baseUrl());
  RunTask(controller->uploadLog());
  EXPECT_EQ(api.requestsTo("POST", kUploadPath).size(), 1u);
  EXPECT_EQ(elsewhere.requestCount(), 0);
  EXPECT_EQ(controller->logUploadResult(), "success");
}

TEST_F(AppControllerLogsTest, NotFoundCountsAsDoneOtherFailuresAsFail) {
  // Answers are used up in order: the first upload gets the 404, the second the 403.
  api.queue("POST", kUploadPath, {FixtureAnswer::http(404), FixtureAnswer::text(403, "forbidden")});
  RunTask(controller->uploadLog());
  EXPECT_EQ(controller->logUploadResult(), QString("success"));
  // With no argument the header falls back to the controller's portal URL.
  EXPECT_EQ(api.requestsTo("POST", kUploadPath)[0].header("X-Zu-Domain"), "https://svc.example");
  RunTask(controller->uploadLog());
  EXPECT_EQ(controller->logUploadResult(), QString("fail"));
  EXPECT_EQ(notifications, 4);

  // Clearing after the failure empties the events and forgets the outcome; files stay.
  controller->_appendSessionLog("开始断开连接");
  controller->clearLog();
  EXPECT_TRUE(controller->sessionLog().isEmpty());
  EXPECT_EQ(controller->logUploadResult(), std::nullopt);
  // Two uploads gave 2 + 2 = 4 and clearing adds one; appending an event raises none.
  EXPECT_EQ(notifications, 5);
  EXPECT_TRUE(controller->_collectLogContent().contains("=== 会话事件 ===\n(暂无)\n"));
}

TEST_F(AppControllerLogsTest, SignedOutOrAlreadyUploadingChangesNothing) {
  // The delay keeps the first upload in flight long enough for the second call to meet it.
  api.always("POST", kUploadPath, FixtureAnswer::envelope(nullptr).after(300));
  auto first = controller->uploadLog();
  // The flag is already set before any event loop runs, so a second call made right away can see
  // it.
  EXPECT_TRUE(controller->isUploadingLog());
  EXPECT_EQ(notifications, 1);
  RunTask(controller->uploadLog());  // refused while the first runs
  EXPECT_EQ(notifications, 1);
  RunTask(std::move(first));
  EXPECT_EQ(api.requestsTo("POST", kUploadPath).size(), 1u);
  EXPECT_EQ(notifications, 2);

  AppControllerTestAccess::accessToken(*controller).clear();
  // The result is emptied as well, so that a refused upload which set one would show below.
  AppControllerTestAccess::logUploadResult(*controller).reset();
  RunTask(controller->uploadLog());
  EXPECT_EQ(notifications, 2);
  EXPECT_EQ(controller->logUploadResult(), std::nullopt);
  EXPECT_EQ(api.requestsTo("POST", kUploadPath).size(), 1u);
}

}  // namespace
