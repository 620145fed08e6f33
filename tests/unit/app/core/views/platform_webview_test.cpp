/*
 * Tests the web view controller against a fake factory that records each platform call as a
 * string, and against the debug log it writes. The tests compare the order of those calls, in
 * which headers come before the load, and the exact log lines, which name hosts and header keys
 * but not values. Finished loads are reported through onPageFinished, which the tests set before
 * initialize().
 */
#include "app/core/views/platform_webview.h"

#include <gtest/gtest.h>

#include <QCoro/QCoroTask>
#include <QTemporaryDir>
#include <QTest>

#include "tests/app_testing/fake_plugins.h"
#include "tests/app_testing/manual_scheduler.h"

namespace {

class WebViewWrapperTest : public ::testing::Test {
 protected:
  // Returns the messages without the prefix the log puts before them, or an empty list when the
  // file cannot be opened. The newline at the end of the file yields an empty last piece, which is
  // skipped.
  QStringList LogLines() const {
    QFile file(logPath_);
    if (!file.open(QIODevice::ReadOnly)) return {};
    QStringList lines;
    for (const QByteArray& line : file.readAll().split('\n')) {
      if (line.isEmpty()) continue;
      // The first "] " ends the prefix. A message may contain another, as in "keys=[Authorization]
      // hasAuth=true", and stays whole.
      const qsizetype at = line.indexOf("] ");
      lines << QString::fromUtf8(line.mid(at + 2));
    }
    return lines;
  }

  // The order of these members matters: the path needs the directory, and the controller uses the
  // path, the clock and the factory. Being last, it is also destroyed first, while they still
  // exist.
  QTemporaryDir dir_;
  QString logPath_ = dir_.filePath("app_debug.log");
  ManualScheduler clock_;
  FakeWebViewFactory factory_;
  PlatformWebViewController web_{&factory_, AppDebugLog(clock_, logPath_)};
};

TEST_F(WebViewWrapperTest, HeadersAreSetBeforeEveryLoadAndLoggedWithoutTheirValues) {
  web_.initialize();
  // The log is to report tokenLen=32, the length without "Bearer ", while the token's text must
  // not turn up in any line.
  const QString token(32, 'x');
  web_.loadUrl("https://portal.example/home", {{{"Authorization", "Bearer " + token}}});
  web_.loadUrl("https://portal.example/home", {{{"X-Client", "1"}}});
  // Without headers an empty set is still sent, so those of the load before do not go along to
  // another host.
  web_.loadUrl("https://other.example/", std::nullopt);
  EXPECT_EQ(factory_.calls,
            (QStringList{"Create", "SetRequestHeaders [Authorization]",
                         "LoadUrl https://portal.example/home", "SetRequestHeaders [X-Client]",
                         "LoadUrl https://portal.example/home", "SetRequestHeaders []",
                         "LoadUrl https://other.example/"}));
  const QStringList lines = LogLines();
  EXPECT_EQ(lines, (QStringList{
                       "webview: setRequestHeaders ok keys=[Authorization] hasAuth=true "
                       "tokenLen=32 urlHost=portal.example",
                       "webview: setRequestHeaders ok keys=[X-Client] hasAuth=false tokenLen=0 "
                       "urlHost=portal.example",
                       "webview: loadUrl without Authorization urlHost=other.example"}));
  for (const QString& line : lines) EXPECT_FALSE(line.contains(token));
  EXPECT_EQ(web_.lastUrl, "https://other.example/");
  EXPECT_TRUE(web_.lastHeaders.isEmpty());
}

TEST_F(WebViewWrapperTest, ReloadLoadsTheLastAddressAgainWithItsHeadersElseReloadsThePage) {
  web_.initialize();
  web_.loadUrl("https://portal.example/home", {{{"Authorization", "Bearer t"}}});
  // The view has moved on, yet reload() returns to the address last given to loadUrl(), because
  // that load had headers. After a load without headers it is a plain Reload of whatever the view
  // shows.
  factory_.views[0]->url = QUrl("https://portal.example/elsewhere");  // the user followed a link
  factory_.calls.clear();
  web_.reload();
  EXPECT_EQ(factory_.calls, (QStringList{"SetRequestHeaders [Authorization]",
                                         "LoadUrl https://portal.example/home"}));
  web_.loadUrl("https://portal.example/home", std::nullopt);
  factory_.calls.clear();
  web_.reload();
  EXPECT_EQ(factory_.calls, QStringList{"Reload"});
}

// The first half runs without initialize(): calls are dropped and a script answers with an empty
// string, so callers need no check of their own.
TEST_F(WebViewWrapperTest, WithoutAViewNothingReachesThePlatformAndScriptsAnswerEmpty) {
  web_.goBack();
  web_.reload();
  web_.loadUrl("https://portal.example/", std::nullopt);
  EXPECT_TRUE(factory_.calls.isEmpty());
  EXPECT_EQ(QCoro::waitFor(web_.executeScript("document.title")), QString());
  EXPECT_EQ(web_.display(), nullptr);

  factory_.failWith = "no GPU";
  // The failure is written to the log and also thrown on, so the caller can show it.
  EXPECT_THROW(web_.initialize(), std::runtime_error);
  EXPECT_EQ(LogLines().last(), "webview: initialize failed: no GPU");
}

TEST_F(WebViewWrapperTest, ScriptsAnswerTextAndPageFinishedReachesTheOwner) {
  int finished = 0;
  web_.onPageFinished = [&] { ++finished; };
  web_.initialize();
  FakeWebView* view = factory_.views[0];
  // The answer is a number here and comes back as the text "1500"; a script without an answer,
  // like "null" below, gives an empty string.
  view->scriptAnswers["document.documentElement.scrollHeight.toString()"] = 1500;
  view->scriptAnswers["document.title"] = "门户";
  EXPECT_EQ(QCoro::waitFor(web_.executeScript("document.documentElement.scrollHeight.toString()")),
            "1500");
  EXPECT_EQ(QCoro::waitFor(web_.executeScript("document.title")), "门户");
  EXPECT_EQ(QCoro::waitFor(web_.executeScript("null")), "");
  view->FinishLoad();
  EXPECT_EQ(finished, 1);
  EXPECT_NE(web_.display(), nullptr);
  web_.dispose();
  // The factory's entry turns null once dispose() has deleted the view, so the plain view pointer
  // must not be used after it.
  EXPECT_EQ(factory_.views[0], nullptr);
}

TEST_F(WebViewWrapperTest, APageThatDoesNotLoadOrLoadsAgainLeavesOneLineEach) {
  int finished = 0;
  web_.onPageFinished = [&] { ++finished; };
  web_.initialize();
  web_.loadUrl("https://portal.example:8443/home?t=s3cret", std::nullopt);
  FakeWebView* view = factory_.views[0];
  // Counts the lines already written by the load, so that mid(before) below sees only the new
  // ones.
  const int before = LogLines().size();
  view->LoadAgain();  // not a finished page
  view->FinishLoad(false, "net::ERR_NETWORK_CHANGED (internal error -21)");
  view->FinishLoad(false);  // stopped by a newer load: not a failure of the page
  view->FinishLoad(true);
  // All three FinishLoad() calls count, failed or not; LoadAgain() does not. The log gets just two
  // lines, as a failure without an error text leaves none.
  EXPECT_EQ(finished, 3);
  EXPECT_EQ(LogLines().mid(before),
            (QStringList{"webview: load again after network change urlHost=portal.example",
                         "webview: load failed urlHost=portal.example "
                         "error=net::ERR_NETWORK_CHANGED (internal error -21)"}));
}

// Port, path and query are left out. An address without a host gives "(empty)", and one that
// cannot be parsed, here for its unclosed bracket, gives "(bad-url)".
TEST(WebViewWrapper, HostForLog) {
  EXPECT_EQ(PlatformWebViewController::_hostForLog("https://portal.example:8443/x?t=1"),
            "portal.example");
  EXPECT_EQ(PlatformWebViewController::_hostForLog("file:///etc/hosts"), "(empty)");
  EXPECT_EQ(PlatformWebViewController::_hostForLog("http://[::1"), "(bad-url)");
}

}  // namespace
