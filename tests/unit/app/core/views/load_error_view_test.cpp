/*
 * Checks how an error view in its page and card styles shortens a long failure text, drops an
 * empty one and names its parts. The prefix given to the constructor, such as "page", returns in
 * object names like "pageErrorText", by which the tests find the labels. A last test draws both
 * styles on one page and saves the picture in the build directory.
 */
#include "app/core/views/load_error_view.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include "kit_test_support.h"

namespace {

// Must stay too long for two lines at the width of 400 used below, since the test expects it to be
// cut.
const QString kLongFailure = QStringLiteral(
    "无法创建网页视图：GPU 进程启动失败，请检查显卡驱动。The web engine could not start its "
    "GPU process; check the graphics driver and try again. Tercera línea que no se muestra.");

TEST(LoadErrorView, ShowsTheFailureInAtMostTwoLinesAndLeavesOutAnEmptyOne) {
  KitWindow w;
  struct Case {
    LoadErrorView::Style style;
    std::optional<QString> error;
    bool textShown;
  };
  // An empty string and no string at all count the same: no text label is created.
  const Case cases[] = {
      {LoadErrorView::Style::kPage, kLongFailure, true},
      {LoadErrorView::Style::kCard, kLongFailure, true},
      {LoadErrorView::Style::kPage, QString(), false},
      {LoadErrorView::Style::kCard, std::nullopt, false},
  };
  for (const Case& c : cases) {
    LoadErrorView view(c.style, "page", "加载失败", c.error, "https://portal.example/home");
    view.addButton("重试", Icon::kRefresh, "pageRetry");
    view.resize(400, 400);
    view.show();
    QCoreApplication::processEvents();
    EXPECT_EQ(view.objectName(), "pageError");
    EXPECT_NE(view.findChild<QPushButton*>("pageRetry"), nullptr);
    auto* text = view.findChild<QLabel*>("pageErrorText");
    ASSERT_EQ(text != nullptr, c.textShown);
    if (text) {
      // Cut at a line's end with an ellipsis rather than through the middle of a line.
      EXPECT_EQ(text->toolTip(), kLongFailure);
      EXPECT_TRUE(text->text().endsWith(QChar(0x2026))) << text->text().toStdString();
      // chopped(1) takes off the ellipsis; what remains must be an unchanged beginning of the full
      // text.
      EXPECT_TRUE(kLongFailure.startsWith(text->text().chopped(1)));
      // Two lines at most, with 2 px to spare; the next check makes sure the label is tall enough
      // to show them whole.
      EXPECT_LE(text->heightForWidth(text->width()), text->fontMetrics().lineSpacing() * 2 + 2);
      EXPECT_GE(text->height(), text->heightForWidth(text->width()));
    }
  }
}

// Both styles at the narrowest window width, for people to look at.
TEST(LoadErrorView, Screenshot) {
  KitWindow w;
  auto* page = new QWidget;
  page->setAutoFillBackground(true);
  auto* column = new QVBoxLayout(page);
  auto* card = new LoadErrorView(LoadErrorView::Style::kCard, "serviceWeb", "服务页面加载失败",
                                 kLongFailure, "https://portal.example/a/very/long/address/of/the/service/page");
  card->addButton("重试", Icon::kRefresh, "serviceWebRetry");
  card->addButton("打开", Icon::kOpenInBrowser, "serviceWebOpen");
  column->addWidget(card);
  auto* full = new LoadErrorView(LoadErrorView::Style::kPage, "browser", "加载失败", kLongFailure);
  full->addButton("重试", Icon::kRefresh, "browserRetry");
  column->addWidget(full, 1);
  page->resize(400, 650);
  page->show();
  QCoreApplication::processEvents();

  // Saving a picture does not create directories, so the path has to exist first.
  QDir().mkpath(QString(TBQ_BINARY_DIR) + "/test-artifacts");
  const QString out = QString(TBQ_BINARY_DIR) + "/test-artifacts/load_error_" +
                      QGuiApplication::platformName() + ".png";
  ASSERT_TRUE(page->grab().save(out));
  RecordProperty("screenshot", out.toStdString());
  // The page has no parent, so it is deleted by hand, and both views go with it.
  delete page;
}

}  // namespace
