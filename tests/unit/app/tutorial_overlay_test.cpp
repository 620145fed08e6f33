/*
 * Checks the three steps of the tutorial overlay, first for content and then for looks. The first
 * test builds a page per step, compares its texts with the string table and clicks both buttons to
 * see that the callbacks fire. The second renders each step in three languages onto one sheet, and
 * also fails if a label is too short for its text. The pages need no controller: a step number, a
 * string table and two callbacks are enough.
 */
#include "app/tutorial_overlay.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QTest>

#include "app/core/i18n/app_strings.h"
#include "app/core/views/animations.h"
#include "app/core/views/theme.h"

namespace {

TEST(TutorialOverlay, EachStepShowsItsTextMarkAndButtonAndTheButtonsReport) {
  theme::applyToApplication();
  const AppStrings& en = AppStrings::en();
  const QString texts[] = {en.tutorialStep1(), en.tutorialStep2(), en.tutorialStep3()};
  for (int step = 0; step < 3; ++step) {
    // Fresh counters for each page, so the checks for exactly one call hold step by step.
    int next = 0;
    int skip = 0;
    TutorialOverlay page(step, en, [&] { ++next; }, [&] { ++skip; });
    page.resize(400, 650);
    page.show();
    EXPECT_EQ(page.findChild<QLabel*>("tutorialText")->text(), texts[step]);
    EXPECT_EQ(page.findChild<QLabel*>("tutorialWelcome")->text(), en.tutorialWelcome());
    auto* button = page.findChild<QPushButton*>("tutorialNext");
    // The last step changes only the button's text; a click on it still reports through next.
    EXPECT_EQ(button->text(), step == 2 ? en.tutorialDone() : en.tutorialNext());
    // The current step's mark is the wide one.
    const QList<QWidget*> marks = page.findChildren<QWidget*>("tutorialMark");
    // Three steps give one current mark and two others. The current one has a different object
    // name, so it is not in this list.
    ASSERT_EQ(marks.size(), 2);
    EXPECT_EQ(page.findChild<QWidget*>("tutorialMarkCurrent")->width(), 24);
    QTest::mouseClick(button, Qt::LeftButton);
    QTest::mouseClick(page.findChild<QPushButton*>("tutorialSkip"), Qt::LeftButton);
    EXPECT_EQ(next, 1);
    EXPECT_EQ(skip, 1);
  }
}

// The tutorial at the smallest window size in each language, for people to look at: Chinese
// glyphs, no clipped text.
TEST(TutorialOverlay, Screenshot) {
  Animations::setEnabled(false);
  theme::applyToApplication();
  // Cells are 410 by 660 for pages of 400 by 650, which leaves black gaps of 10; the last page
  // starts at x = 820, y = 1320.
  QImage sheet(3 * 410, 3 * 660, QImage::Format_ARGB32);
  sheet.fill(Qt::black);
  QPainter painter(&sheet);
  const AppStrings* tables[] = {&AppStrings::zh(), &AppStrings::en(), &AppStrings::es()};
  // A row per language, a column per step.
  for (int row = 0; row < 3; ++row) {
    for (int step = 0; step < 3; ++step) {
      TutorialOverlay page(step, *tables[row], {}, {});
      page.setAutoFillBackground(true);
      page.resize(400, 650);
      page.show();
      // Lets the layout triggered by show() finish, since both the grab and the label heights
      // below depend on it.
      QCoreApplication::processEvents();
      painter.drawPixmap(step * 410, row * 660, page.grab());
      for (auto* label : page.findChildren<QLabel*>()) {
        // The height the text needs when wrapped at the label's real width must fit the height it
        // was given; otherwise lines are cut off.
        EXPECT_LE(label->heightForWidth(label->width()), label->height())
            << label->text().toStdString();
      }
    }
  }
  // The painter outlives the loops, so it is ended by hand before the image is saved.
  painter.end();
  QDir().mkpath(QString(TBQ_BINARY_DIR) + "/test-artifacts");
  const QString out = QString(TBQ_BINARY_DIR) + "/test-artifacts/tutorial_" +
                      QGuiApplication::platformName() + ".png";
  ASSERT_TRUE(sheet.save(out));
  RecordProperty("screenshot", out.toStdString());
}

}  // namespace
