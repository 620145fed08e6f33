/*
 * Compares the whole text of LogReport::build with a literal, so a changed label, line order or
 * blank line fails the test. Both tests start from the same signed-out input; the second fills in
 * the session, node and logs. Masking is checked in that same output, since the logs passed in
 * contain values that must not appear in the report.
 */
#include "app/core/services/log_report.h"

#include <gtest/gtest.h>

// Must stay outside the unnamed namespace: gtest finds it by argument-dependent lookup in the
// namespace of QString, and failures then print readable text.
static void PrintTo(const QString& s, std::ostream* os) { *os << s.toStdString(); }

namespace {

LogReportInput Signedout() {
  LogReportInput in;
  // The 700 milliseconds are there to show that the report cuts its time to whole seconds.
  in.now = QDateTime(QDate(2026, 2, 3), QTime(4, 5, 6, 700));
  in.deviceInfo = "windows/Debian GNU/Linux 12 (bookworm)";
  return in;
}

TEST(LogReportTest, MinimalReportEndsAfterTheEmptySessionEvents) {
  EXPECT_EQ(LogReport::build(Signedout()),
            QStringLiteral("=== Tobrelquin 日志 ===\n"
                           "时间: 2026-02-03 04:05:06\n"
                           "用户: \n"
                           "服务器: \n"
                           "连接状态: disconnected\n"
                           "消息数: 0\n"
                           "分流规则数: 0\n"
                           "设备信息: windows/Debian GNU/Linux 12 (bookworm)\n"
                           "\n"
                           "=== 会话事件 ===\n"
                           "(暂无)\n"));
  // A log tail of nothing but spaces and line breaks adds no section, not even a heading.
  LogReportInput blankTail = Signedout();
  blankTail.hostLogTail = " \r\n\r\n";
  EXPECT_EQ(LogReport::build(blankTail), LogReport::build(Signedout()));
}

TEST(LogReportTest, FullReportInOrderWithoutSecrets) {
  LogReportInput in = Signedout();
  in.username = "alice";
  in.portalUrl = "https://svc.example";
  in.status = VpnStatus::connected;
  ZuNode node;
  node.name = "东京 1";
  node.url = "jp1.example";
  node.port = 8443;
  in.selectedNode = node;
  in.dataTransport = "udp";
  in.errorMessage = "网关拒绝";
  in.pushMessageCount = 2;
  in.splitRouteCount = 3;
  in.sessionLog = {"[2026-02-03 04:00:00] 登录成功: alice @ https://svc.example",
                   "[2026-02-03 04:01:00] 连接失败: login with hunter2hunter2 refused"};
  in.hostLogTail =
      "[2026-02-03 04:01:00.000] CSTP cookie=ABCDEF0123 sent\r\n"
      "[2026-02-03 04:01:01.000] GET https://gw.example/auth?ticket=xyz\r\n";
  // Covers a listed secret that occurs in the session log, one that occurs nowhere, and an empty
  // entry, which must leave the text alone. The cookie value and the URL's query are not listed,
  // yet they are removed too: ABCDEF0123 becomes *** and ?ticket=xyz disappears.
  in.secrets = {"hunter2hunter2", "tok-123456", ""};
  const QString report = LogReport::build(in);
  EXPECT_EQ(report,
            QStringLiteral("=== Tobrelquin 日志 ===\n"
                           "时间: 2026-02-03 04:05:06\n"
                           "用户: alice\n"
                           "服务器: https://svc.example\n"
                           "连接状态: connected\n"
                           "节点: 东京 1 (jp1.example:8443)\n"
                           "传输: udp\n"
                           "最后错误: 网关拒绝\n"
                           "消息数: 2\n"
                           "分流规则数: 3\n"
                           "设备信息: windows/Debian GNU/Linux 12 (bookworm)\n"
                           "\n"
                           "=== 会话事件 ===\n"
                           "[2026-02-03 04:00:00] 登录成功: alice @ https://svc.example\n"
                           "[2026-02-03 04:01:00] 连接失败: login with *** refused\n"
                           "\n"
                           "=== 原生 VPN 日志（末尾 vpn_debug.log） ===\n"
                           "[2026-02-03 04:01:00.000] CSTP cookie=*** sent\r\n"
                           "[2026-02-03 04:01:01.000] GET https://gw.example/auth\r\n"
                           "\n"));
}

}  // namespace
