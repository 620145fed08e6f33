/*
 * Exercises the navigator's stack of pages and the popups above it: pushing, going back, finding
 * the navigator from a widget and running work later. pop() reports whether it closed something,
 * and the root page always stays. Removed pages and popups are deleted later, so the tests call
 * Settle() before a QPointer is expected to be null.
 */
#include <gtest/gtest.h>

#include <QToolButton>

#include "app/core/views/app_bar.h"
#include "app/core/views/overlay_dialog.h"
#include "kit_test_support.h"

namespace {

TEST(Navigator, PushShowsThePageAndBackReturnsToTheOneBelowButNeverPastTheRoot) {
  KitWindow w;
  QWidget* root = w.navigator->topPage();
  EXPECT_FALSE(w.navigator->canPop());
  EXPECT_FALSE(w.navigator->pop());

  QPointer<QWidget> first = w.push("first");
  QPointer<QWidget> second = w.push("second");
  // The root counts as a page: root, first and second make 3.
  EXPECT_EQ(w.navigator->pageCount(), 3);
  EXPECT_TRUE(second->isVisible());
  EXPECT_FALSE(first->isVisible());

  EXPECT_TRUE(w.navigator->pop());
  Settle();
  EXPECT_TRUE(second.isNull());
  EXPECT_EQ(w.navigator->topPage(), first.data());
  EXPECT_TRUE(first->isVisible());

  EXPECT_TRUE(w.navigator->pop());
  EXPECT_EQ(w.navigator->topPage(), root);
  EXPECT_FALSE(w.navigator->pop());
  EXPECT_EQ(w.navigator->pageCount(), 1);
}

TEST(Navigator, TheAppBarsBackArrowClosesItsPage) {
  KitWindow w;
  QWidget* page = w.push("pushed");
  auto* bar = new AppBar("Title", page);
  QToolButton* back = bar->setBackButton(true);
  page->show();
  // Nothing is connected to the arrow here; the bar has to reach the navigator by itself from the
  // page it sits on.
  QTest::mouseClick(back, Qt::LeftButton);
  Settle();
  EXPECT_EQ(w.navigator->pageCount(), 1);
}

TEST(Navigator, BackClosesTheTopPopupBeforeAnyPageAndMaybePopRespectsAPinnedDialog) {
  KitWindow w;
  w.push("page");
  auto* dialog = new OverlayDialog;
  QVariant result = "unset";
  QObject::connect(dialog, &Popup::closed, [&](const QVariant& r) { result = r; });
  ASSERT_TRUE(dialog->open(w.navigator));
  EXPECT_EQ(w.navigator->topPopup(), dialog);

  EXPECT_TRUE(w.navigator->pop());
  EXPECT_FALSE(result.isValid());  // dismissed, no answer
  // Root and "page" are both still there: the popup used up this pop().
  EXPECT_EQ(w.navigator->pageCount(), 2);
  Settle();

  auto* pinned = new OverlayDialog;
  pinned->setBarrierDismissible(false);
  pinned->setEscapeDismissible(false);
  ASSERT_TRUE(pinned->open(w.navigator));
  // maybePop() respects the dialog's refusal and closes nothing, not even the page below; pop()
  // further down does not ask.
  EXPECT_FALSE(w.navigator->maybePop());
  EXPECT_EQ(w.navigator->topPopup(), pinned);
  EXPECT_EQ(w.navigator->pageCount(), 2);
  // The program itself may still close it (the verifying dialog is closed this way).
  EXPECT_TRUE(w.navigator->pop());
  EXPECT_EQ(w.navigator->topPopup(), nullptr);
}

TEST(Navigator, OfFindsTheNavigatorOfAnyWidgetInsideIt) {
  KitWindow w;
  QWidget* page = w.push("page");
  auto* inner = new QWidget(page);
  EXPECT_EQ(Navigator::of(inner), w.navigator.data());
  QWidget outside;
  EXPECT_EQ(Navigator::of(&outside), nullptr);
  // A popup opened outside any navigator reports that and cleans up after itself.
  QPointer<OverlayDialog> orphan = new OverlayDialog;
  EXPECT_FALSE(orphan->open(&outside));
  Settle();
  EXPECT_TRUE(orphan.isNull());
}

TEST(Navigator, AfterFrameRunsLaterAndNotForAGuardThatIsGone) {
  int ran = 0;
  auto* gone = new QObject;
  QObject kept;
  Navigator::afterFrame(&kept, [&] { ++ran; });
  // Adds 10 where the other adds 1, so the total tells who ran: 1 for the kept guard alone, 11 for
  // both.
  Navigator::afterFrame(gone, [&] { ran += 10; });
  EXPECT_EQ(ran, 0);
  // The guard dies after the call but before events run, which is the moment the callback has to
  // be dropped.
  delete gone;
  QCoreApplication::processEvents();
  EXPECT_EQ(ran, 1);
}

}  // namespace
