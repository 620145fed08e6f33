/*
 * Builds the report as plain text, one labelled line per value, leaving out optional values that
 * are not set, and then passes the finished text through the scrubber.
 */
#include "app/core/services/log_report.h"

#include "app/core/utils/log_scrub.h"
#include "app/core/utils/session_log.h"

QString LogReport::build(const LogReportInput& in) {
  QString r;
  const auto line = [&r](const QString& text) { r += text + QLatin1Char('\n'); };
  line(QStringLiteral("=== Tobrelquin 日志 ==="));
  line(QStringLiteral("时间: ") + SessionLog::stamp(in.now));
  line(QStringLiteral("用户: ") + in.username);
  line(QStringLiteral("服务器: ") + in.portalUrl);
  line(QStringLiteral("连接状态: ") + vpnStatusName(in.status));
  if (in.selectedNode) {
    line(QStringLiteral("节点: ") + in.selectedNode->name + QStringLiteral(" (") +
         in.selectedNode->url + QLatin1Char(':') + QString::number(in.selectedNode->port) +
         QLatin1Char(')'));
  }
  if (in.dataTransport) line(QStringLiteral("传输: ") + *in.dataTransport);
  if (in.errorMessage) line(QStringLiteral("最后错误: ") + *in.errorMessage);
  line(QStringLiteral("消息数: ") + QString::number(in.pushMessageCount));
  line(QStringLiteral("分流规则数: ") + QString::number(in.splitRouteCount));
  line(QStringLiteral("设备信息: ") + in.deviceInfo);
  line(QString());
  line(QStringLiteral("=== 会话事件 ==="));
  if (in.sessionLog.isEmpty()) {
    line(QStringLiteral("(暂无)"));
  } else {
    for (const QString& l : in.sessionLog) line(l);
  }
  // A tail of only blanks drops the whole section, heading included, whereas an empty session log
  // still gets its heading and a placeholder line.
  if (!in.hostLogTail.trimmed().isEmpty()) {
    line(QString());
    line(QStringLiteral("=== 原生 VPN 日志（末尾 vpn_debug.log） ==="));
    line(in.hostLogTail);
  }
  // Scrubbed last and as a whole, because a secret could come in through the error text, the URL,
  // a session event or the host's log.
  return log_scrub::scrub(r, in.secrets);
}
