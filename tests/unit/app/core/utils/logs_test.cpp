#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <thread>

#include "app/core/utils/app_debug_log.h"
#include "app/core/utils/dev_log.h"
#include "app/core/utils/host_log_tail.h"
#include "app/core/utils/log_scrub.h"
#include "app/core/utils/log_text.h"
#include "app/core/utils/session_log.h"
#include "tests/app_testing/manual_scheduler.h"

static void PrintTo(const QString& s, std::ostream* os) { *os << s.toStdString(); }

namespace {

QByteArray ReadAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void WriteAll(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  ASSERT_EQ(f.write(bytes), bytes.size());
}

// "[2026-01-01 08:00:00] " before every session line.
constexpr qsizetype kStampChars = 22;

TEST(SessionLogTest, StampAndLineCap) {
  ManualScheduler clock;
  SessionLog log(clock);
  log.append(QStringLiteral("登录成功: alice @ https://svc.example/login?ticket=abc"));
  ASSERT_EQ(log.lines().size(), 1);
  EXPECT_EQ(log.lines()[0], QStringLiteral("[2026-01-01 08:00:00] 登录成功: alice @ https://svc.example/login"));

  for (int i = 1; i <= 2000; ++i) log.append(QString::number(i));
  EXPECT_EQ(log.lines().size(), 2000);
  EXPECT_TRUE(log.lines().front().endsWith(u"] 1"));
  EXPECT_TRUE(log.lines().back().endsWith(u"] 2000"));
  log.clear();
  EXPECT_TRUE(log.isEmpty());
  EXPECT_EQ(log.countedChars(), 0);
}

TEST(SessionLogTest, CharacterCapCountsEachLineEnd) {
  ManualScheduler clock;
  SessionLog log(clock);
  // Two lines that, with a line end each, total exactly the cap: nothing goes.
  const qsizetype first = 1000;
  log.append(QString(first - kStampChars, u'a'));
  log.append(QString(SessionLog::kMaxChars - first - 1 - 1 - kStampChars, u'b'));
  EXPECT_EQ(log.countedChars(), SessionLog::kMaxChars);
  EXPECT_EQ(log.lines().size(), 2);
  // One more counted character removes the oldest line.
  log.append(QString());
  EXPECT_EQ(log.lines().size(), 2);
  EXPECT_TRUE(log.lines()[0].endsWith(u'b'));

  // A line of the cap's length (plus its line end) cannot stay, and takes the rest with it.
  log.append(QString(SessionLog::kMaxChars - kStampChars, u'c'));
  EXPECT_TRUE(log.isEmpty());
  EXPECT_EQ(log.countedChars(), 0);
  log.append(QString(SessionLog::kMaxChars - kStampChars - 1, u'd'));
  EXPECT_EQ(log.lines().size(), 1);
}

TEST(AppDebugLogTest, AppendsStampedUtf8LinesAndIgnoresFailures) {
  QTemporaryDir dir;
  const QString path = dir.filePath("app_debug.log");
  ManualScheduler clock(QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7, 89)));
  AppDebugLog log(clock, path);
  log.append(QStringLiteral("连接 https://gw.example/x?token=abc"));
  clock.advance(1000);
  log.appendPlainStamp(QStringLiteral("_parseNode raw: {}"));
  EXPECT_EQ(QString::fromUtf8(ReadAll(path)),
            QStringLiteral("[2026-03-04T05:06:07.089] 连接 https://gw.example/x\n"
                           "[2026-03-04 05:06:08.089] _parseNode raw: {}\n"));

  AppDebugLog(clock, dir.filePath("missing/dir/app_debug.log")).append("x");
  AppDebugLog(clock, QString()).append("x");
  EXPECT_FALSE(QFile::exists(dir.filePath("missing")));
  EXPECT_TRUE(AppDebugLog::defaultPath().endsWith("/app_debug.log"));
  EXPECT_TRUE(host_log_tail::vpnDebugLogPath().endsWith("/vpn_debug.log"));
}

// Whoever writes the line, its outside text is escaped once, by the writer: a name a gateway
// sent cannot break the line, forge one, or pass for an escape of ours.
TEST(AppDebugLogTest, EveryLineIsEscapedWhereItIsWritten) {
  QTemporaryDir dir;
  const QString path = dir.filePath("app_debug.log");
  ManualScheduler clock(QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7, 89)));
  AppDebugLog log(clock, path);
  const QString names = QStringLiteral("hidden=a\n[2026-03-04T05:06:07.089] b\x1b[2J\\x0a,c");
  log.append(names);
  log.appendPlainStamp(names);
  EXPECT_EQ(QString::fromUtf8(ReadAll(path)),
            QStringLiteral("[2026-03-04T05:06:07.089] hidden=a\\x0a[2026-03-04T05:06:07.089] "
                           "b\\x1b[2J\\x5cx0a,c\n"
                           "[2026-03-04 05:06:07.089] hidden=a\\x0a[2026-03-04T05:06:07.089] "
                           "b\\x1b[2J\\x5cx0a,c\n"));
}

// A wall clock read in microseconds, fixed by the test.
class MicrosecondClock final : public Scheduler {
 public:
  qint64 us = 0;
  QDateTime now() const override { return QDateTime::fromMSecsSinceEpoch(us / 1000); }
  qint64 nowMicros() const override { return us; }
  qint64 monotonicMs() const override { return us / 1000; }
  std::unique_ptr<AppTimer> createTimer() override { return nullptr; }
};

TEST(AppDebugLogTest, MicrosecondsFollowTheMillisecondsOnlyWhenNotZero) {
  QTemporaryDir dir;
  const QString path = dir.filePath("app_debug.log");
  MicrosecondClock clock;
  const qint64 start = QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7)).toMSecsSinceEpoch() * 1000;
  AppDebugLog log(clock, path);
  for (const qint64 offset : {89000, 89250, 999999, 1000001}) {
    clock.us = start + offset;
    log.append(QStringLiteral("a"));
    log.appendPlainStamp(QStringLiteral("p"));
  }
  EXPECT_EQ(QString::fromUtf8(ReadAll(path)),
            QStringLiteral("[2026-03-04T05:06:07.089] a\n[2026-03-04 05:06:07.089] p\n"
                           "[2026-03-04T05:06:07.089250] a\n[2026-03-04 05:06:07.089250] p\n"
                           "[2026-03-04T05:06:07.999999] a\n[2026-03-04 05:06:07.999999] p\n"
                           "[2026-03-04T05:06:08.000001] a\n[2026-03-04 05:06:08.000001] p\n"));

  // The real clock has microseconds: twenty readings in a row are not all on a whole millisecond.
  const QString real = dir.filePath("real.log");
  AppDebugLog system(Scheduler::system(), real);
  for (int i = 0; i < 20; ++i) system.append(QStringLiteral("r"));
  const QString lines = QString::fromUtf8(ReadAll(real));
  EXPECT_EQ(lines.count(QRegularExpression(QStringLiteral(
                "^\\[\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}(\\d{3})?\\] r$"),
                QRegularExpression::MultilineOption)), 20) << lines.toStdString();
  EXPECT_TRUE(lines.contains(QRegularExpression(QStringLiteral("\\.\\d{6}\\] r")))) << lines.toStdString();
}

// The app's several writers of one file across its bound (the app writes on one thread); a
// second thread stands in for a second client in the same folder.
TEST(AppDebugLogTest, TurnsPastItsBoundWithEveryLineWholeOnceAndTheNewestLast) {
  QTemporaryDir dir;
  const QString path = dir.filePath("app_debug.log");
  const qint64 bound = 24 << 10;
  ManualScheduler clock;
  const AppDebugLog writers[] = {AppDebugLog(clock, path, bound), AppDebugLog(clock, path, bound),
                                 AppDebugLog(clock, path, bound)};
  const QString filler(50, u'x');
  const int each = 100;  // about 1.5 bounds in all: one turn
  std::thread other([&] {
    const AppDebugLog log(Scheduler::system(), path, bound);
    for (int i = 0; i < each; ++i) log.append(QStringLiteral("w3 %1 ").arg(i) + filler);
  });
  for (int i = 0; i < each; ++i) {
    writers[0].append(QStringLiteral("w0 %1 ").arg(i) + filler);
    writers[1].appendPlainStamp(QStringLiteral("w1 %1 ").arg(i) + filler);
    writers[2].append(QStringLiteral("w2 %1 ").arg(i) + filler);
  }
  other.join();
  writers[1].append(QStringLiteral("newest"));

  const QByteArray older = ReadAll(path + ".1"), live = ReadAll(path);
  EXPECT_FALSE(older.isEmpty());
  EXPECT_LE(older.size(), bound);
  EXPECT_LE(live.size(), bound);
  EXPECT_TRUE(live.endsWith("] newest\n"));
  // Either stamp, with or without the microseconds.
  const QRegularExpression kLine(
      QStringLiteral("^\\[\\d{4}-\\d\\d-\\d\\d[T ]\\d\\d:\\d\\d:\\d\\d\\.\\d{3}(\\d{3})?\\] "
                     "w(\\d) (\\d+) x{50}$"));
  QList<int> next(4, 0);
  const QStringList lines = QString::fromUtf8(older + live).split(u'\n');
  ASSERT_EQ(lines.size(), 4 * each + 2);  // and "newest", and the empty piece after the last
  for (const QString& line : lines.mid(0, 4 * each)) {
    const auto m = kLine.match(line);
    ASSERT_TRUE(m.hasMatch()) << "split or mixed: " << line.toStdString();
    const int writer = m.captured(2).toInt();
    EXPECT_EQ(m.captured(3).toInt(), next[writer]++) << line.toStdString();
  }
  EXPECT_EQ(next, QList<int>(4, each));
}

// Right after the host turned its file, the live one is short: the report takes the lines
// before it from the end of the older file, as much as a file never turned would give.
TEST(HostLogTailTest, TakesTheRestFromTheTurnedFileWhenTheLiveOneIsShort) {
  QTemporaryDir dir;
  const QString path = dir.filePath("vpn_debug.log"), older = path + ".1";
  const qint64 cap = host_log_tail::kMaxBytes;
  QByteArray before;
  for (int i = 1; i <= 300; ++i) before += "old " + QByteArray::number(i) + "\r\n";
  WriteAll(older, before);
  WriteAll(path, "new 1\r\nnew 2\r\n");
  QStringList pieces = host_log_tail::read(path).split('\n');
  ASSERT_EQ(pieces.size(), 200);
  EXPECT_EQ(pieces.front(), "old 104\r");
  EXPECT_EQ(pieces[196], "old 300\r");
  EXPECT_EQ(pieces[198], "new 2\r");

  // The byte cap counts both files: the live one's 5 bytes, and the older one's last bytes from
  // the line feed of its first line on, which is dropped with the partial line before it.
  WriteAll(older, "a\r\nb\r\n" + QByteArray(cap - 11, 'c') + "\r\n");
  WriteAll(path, "new\r\n");
  const QString tail = host_log_tail::read(path);
  EXPECT_EQ(tail.size(), cap - 1);
  EXPECT_TRUE(tail.startsWith("b\r\nccc")) << tail.left(10).toStdString();
  EXPECT_TRUE(tail.endsWith("c\r\nnew\r\n"));
  // A whole older file keeps its first line; a live file at the cap reads nothing more.
  WriteAll(older, "first\r\n");
  EXPECT_EQ(host_log_tail::read(path), "first\r\nnew\r\n");
  WriteAll(path, QByteArray(cap, 'n'));
  EXPECT_EQ(host_log_tail::read(path), QString(cap, u'n'));
  // No live file: nothing, whatever the older one holds; a link at the older name is not read.
  QFile::remove(path);
  EXPECT_EQ(host_log_tail::read(path), QString());
  WriteAll(path, "new\r\n");
  QFile::remove(older);
  ASSERT_TRUE(QFile::link(dir.filePath("elsewhere"), older));
  WriteAll(dir.filePath("elsewhere"), "secret\n");
  EXPECT_EQ(host_log_tail::read(path), "new\r\n");
}

TEST(HostLogTailTest, ReadsTheLastBytesAndLines) {
  QTemporaryDir dir;
  const QString path = dir.filePath("vpn_debug.log");
  const auto tailOf = [&](const QByteArray& bytes) {
    WriteAll(path, bytes);
    return host_log_tail::read(path);
  };
  const qint64 cap = host_log_tail::kMaxBytes;

  EXPECT_EQ(host_log_tail::read(dir.filePath("none.log")), QString());
  EXPECT_EQ(host_log_tail::read(QString()), QString());

  // Exactly the cap: read whole, first line kept. One byte more: the partial first line goes.
  QByteArray exact = "first\r\n" + QByteArray(cap - 7 - 6, 'x') + "\r\nlast";
  ASSERT_EQ(exact.size(), cap);
  EXPECT_TRUE(tailOf(exact).startsWith("first\r\n"));
  const QString over = tailOf("F" + exact);
  EXPECT_TRUE(over.startsWith(QString(cap - 13, u'x'))) << over.left(20).toStdString();
  EXPECT_TRUE(over.endsWith("\r\nlast"));
  // A long file without any line feed stays whole (its last cap bytes).
  EXPECT_EQ(tailOf(QByteArray(cap + 10, 'y')).size(), cap);

  // The last 200 pieces; a final line end leaves an empty last piece, so 199 lines remain.
  QByteArray lines;
  for (int i = 1; i <= 300; ++i) lines += "line " + QByteArray::number(i) + "\r\n";
  const QString tail = tailOf(lines);
  const QStringList pieces = tail.split('\n');
  ASSERT_EQ(pieces.size(), 200);
  EXPECT_EQ(pieces.front(), "line 102\r");
  EXPECT_EQ(pieces[198], "line 300\r");
  EXPECT_EQ(pieces.back(), "");

  // The host writes UTF-8; Chinese texts come through unchanged.
  EXPECT_EQ(tailOf(QStringLiteral("[t] 连接失败: 网关拒绝\r\n").toUtf8()),
            QStringLiteral("[t] 连接失败: 网关拒绝\r\n"));
}

TEST(LogScrubTest, DropsUrlQueriesAndSecrets) {
  const std::pair<const char*, const char*> cases[] = {
      {"GET https://svc.example/api/v1/x?token=abc&u=1 ok", "GET https://svc.example/api/v1/x ok"},
      {"from HTTP://a.example:8443/p?q#frag done", "from HTTP://a.example:8443/p#frag done"},
      {"\"url\":\"https://r.example/t.txt?sig=zz\"", "\"url\":\"https://r.example/t.txt\""},
      {"no url? fine", "no url? fine"},
      {"password=hunter22 next", "password=*** next"},
      {"{\"access_token\":\"eyJ.abc\",\"n\":1}", "{\"access_token\":\"***\",\"n\":1}"},
      {"\"client_private_key\": \"k\\\"q\", \"x\":2", "\"client_private_key\": \"***\", \"x\":2"},
      {"Authorization: Bearer eyJhbGciOi.x-y_z", "Authorization: *** ***"},
      {"header bearer abc123", "header bearer ***"},
      {"Cookie: webvpn=ABCDEF; webvpncontext=QQ", "Cookie: ***; webvpncontext=***"},
      {"svc_pwd_s1: s3cret", "svc_pwd_s1: ***"},
      {"tokens: 5, cookies? none", "tokens: 5, cookies? none"},
      {"登录成功: alice @ https://svc.example", "登录成功: alice @ https://svc.example"},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(log_scrub::scrub(QString::fromUtf8(in)), QString::fromUtf8(out)) << in;

  const QString key = QString::fromLatin1(QByteArray(32, '\x07').toBase64());
  EXPECT_EQ(log_scrub::scrub("wg key " + key + " end, " + key + "\n"), "wg key *** end, ***\n");
  EXPECT_EQ(log_scrub::scrub("not a key " + key + "AAAA"), "not a key " + key + "AAAA");
  EXPECT_EQ(log_scrub::scrub("user typed Tr0ub4dor here; pin abc", {"Tr0ub4dor", "abc"}),
            "user typed *** here; pin abc");
}

// The debug logs' form escapes the backslash too, so every \xNN in their lines is one of ours;
// the session log's, which people read, keeps it as typed.
TEST(LogTextTest, EscapesControlsAndForTheDebugLogsTheBackslash) {
  struct Case {
    QString in, debug, session;
  } cases[] = {
      {QStringLiteral("节点 Tokyo-1 (ok)"), QStringLiteral("节点 Tokyo-1 (ok)"),
       QStringLiteral("节点 Tokyo-1 (ok)")},
      {QStringLiteral("a\tb"), QStringLiteral("a\tb"), QStringLiteral("a\tb")},
      {QStringLiteral("ok\r\n[2026-01-01T08:00:00.000] forged"),
       QStringLiteral("ok\\x0d\\x0a[2026-01-01T08:00:00.000] forged"),
       QStringLiteral("ok\\x0d\\x0a[2026-01-01T08:00:00.000] forged")},
      {QString(QChar(0)) + QStringLiteral("x"), QStringLiteral("\\x00x"), QStringLiteral("\\x00x")},
      {QStringLiteral("\x1b[31mred"), QStringLiteral("\\x1b[31mred"), QStringLiteral("\\x1b[31mred")},
      {QStringLiteral("a\x7f"), QStringLiteral("a\\x7f"), QStringLiteral("a\\x7f")},
      {QStringLiteral("\u0080a\u009b2J\u009f\u00a0"), QStringLiteral("\\x80a\\x9b2J\\x9f\u00a0"),
       QStringLiteral("\\x80a\\x9b2J\\x9f\u00a0")},
      {QStringLiteral("Msg\x01\n中\u0085!"), QStringLiteral("Msg\\x01\\x0a中\\x85!"),
       QStringLiteral("Msg\\x01\\x0a中\\x85!")},
      // Invalid UTF-8 reaches the app as U+FFFD, kept: a lone 0x9B byte is no C1 control here.
      {QString::fromUtf8("bad \xff\x9b end"), QString::fromUtf8("bad \xef\xbf\xbd\xef\xbf\xbd end"),
       QString::fromUtf8("bad \xef\xbf\xbd\xef\xbf\xbd end")},
      {QStringLiteral("alice\\x0a[2026-01-01T08:00:00.000] forged"),
       QStringLiteral("alice\\x5cx0a[2026-01-01T08:00:00.000] forged"),
       QStringLiteral("alice\\x0a[2026-01-01T08:00:00.000] forged")},
      {QStringLiteral("CORP\\alice\x1b"), QStringLiteral("CORP\\x5calice\\x1b"),
       QStringLiteral("CORP\\alice\\x1b")},
      {QStringLiteral("\\"), QStringLiteral("\\x5c"), QStringLiteral("\\")},
      {QString(), QString(), QString()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(log_text::escaped(c.in), c.debug) << c.in.toStdString();
    EXPECT_EQ(log_text::controlsEscaped(c.in), c.session) << c.in.toStdString();
  }
}

// The developer's log goes to the root process's standard error: a node name must not reach a
// terminal as a control sequence or a second line.
TEST(LogTextTest, DeveloperLogLinesCarryNoControls) {
  static QString seen;
  seen.clear();
  const QtMessageHandler previous = qInstallMessageHandler(
      [](QtMsgType, const QMessageLogContext&, const QString& m) { seen += m; });
  DevLog("Test", QStringLiteral("node \x1b[2JTokyo\r\n[Test] forged"));
  qInstallMessageHandler(previous);
  EXPECT_EQ(seen, QStringLiteral("[ Test ] node \\x1b[2JTokyo\\x0d\\x0a[Test] forged"));
}

}  // namespace
