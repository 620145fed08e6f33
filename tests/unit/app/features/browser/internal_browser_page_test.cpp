/*
 * Opens the browser page on a fake web view factory and works its toolbar as a user would. Opening
 * creates the view, sets the headers and loads the address; when the load finishes, the page asks
 * for the document's title and puts it in the bar. If the view cannot be created, an error with a
 * retry button takes its place. The recorded platform calls and the debug log are the evidence.
 */
#include "app/features/browser/internal_browser_page.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include "app/core/views/app_bar.h"
#include "tests/app_testing/fake_plugins.h"
#include "tests/app_testing/manual_scheduler.h"

namespace {

class InternalBrowserTest : public ::testing::Test {
 protected:
  // The returned page holds a pointer to factory_. It belongs to a local of the test, so it is
  // gone before the fixture's members are.
  std::unique_ptr<InternalBrowserPage> Open(std::optional<QString> title = std::nullopt) {
    auto page = std::make_unique<InternalBrowserPage>(
        "https://portal.example/home", title,
        InternalBrowserPage::Headers{{"Authorization", "Bearer t"}}, &factory_,
        AppDebugLog(clock_, dir_.filePath("app_debug.log")));
    page->resize(490, 800);
    page->show();
    return page;
  }
  QString BarTitle(InternalBrowserPage& page) { return page.findChild<AppBar*>()->title(); }

  QTemporaryDir dir_;
  ManualScheduler clock_;
  FakeWebViewFactory factory_;
};

TEST_F(InternalBrowserTest, OpensTheAddressWithItsHeadersAndTakesTheDocumentTitle) {
  auto page = Open();
  EXPECT_TRUE(page->isReady());
  EXPECT_EQ(BarTitle(*page), "浏览器");
  EXPECT_EQ(factory_.calls, (QStringList{"Create", "SetRequestHeaders [Authorization]",
                                         "LoadUrl https://portal.example/home"}));
  FakeWebView* view = factory_.views[0];
  // The fake answers the title script with quotes inside; the bar has to show the title without
  // them.
  view->scriptAnswers["document.title"] = "门户 \"首页\"";
  view->FinishLoad();
  // The title comes from an asynchronous script, so the check is repeated until it holds or times
  // out.
  QTRY_COMPARE(BarTitle(*page), QString("门户 首页"));

  // Home loads the page's own address again, with its headers; so does refresh.
  factory_.calls.clear();
  QTest::mouseClick(page->findChild<QToolButton*>("browserHome"), Qt::LeftButton);
  QTest::mouseClick(page->findChild<QToolButton*>("browserRefresh"), Qt::LeftButton);
  QTest::mouseClick(page->findChild<QToolButton*>("browserBack"), Qt::LeftButton);
  // Home and refresh leave the same pair of calls, since reloading an address that had headers
  // loads it anew.
  EXPECT_EQ(factory_.calls,
            (QStringList{"SetRequestHeaders [Authorization]", "LoadUrl https://portal.example/home",
                         "SetRequestHeaders [Authorization]", "LoadUrl https://portal.example/home",
                         "GoBack"}));
  EXPECT_EQ(page->findChild<QToolButton*>("browserRefresh")->toolTip(), "刷新");
}

TEST_F(InternalBrowserTest, AFailedViewShowsTheErrorAndRetryTriesAgain) {
  // Set before Open(), because the view is created while the page opens.
  factory_.failWith = "no GPU";
  auto page = Open(QString("官网"));
  EXPECT_TRUE(page->isFailed());
  EXPECT_EQ(BarTitle(*page), "官网");
  // There is no view to steer yet, so the button stays off until the retry succeeds.
  EXPECT_FALSE(page->findChild<QToolButton*>("browserHome")->isEnabled());
  ASSERT_NE(page->findChild<QLabel*>("browserErrorText"), nullptr);
  EXPECT_EQ(page->findChild<QLabel*>("browserErrorText")->text(), "no GPU");

  factory_.failWith.clear();
  QTest::mouseClick(page->findChild<QPushButton*>("browserRetry"), Qt::LeftButton);
  EXPECT_TRUE(page->isReady());
  EXPECT_FALSE(page->isFailed());
  EXPECT_TRUE(page->findChild<QToolButton*>("browserHome")->isEnabled());
  QFile log(dir_.filePath("app_debug.log"));
  ASSERT_TRUE(log.open(QIODevice::ReadOnly));
  // The first failure must still be in the log after the retry has worked.
  EXPECT_TRUE(log.readAll().contains("webview browser: no GPU"));
}

}  // namespace
