/*
 * Opens dialogs over a navigator and checks what closes them, what answer closed carries and where
 * the keyboard focus goes. A dialog ends by a tap on the scrim, by Esc, by an action, by done() or
 * by being deleted, and each tested ending has to be reported exactly once. Dismissals carry an
 * invalid QVariant, actions the value they were added with.
 */
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include "app/core/views/kit_strings.h"
#include "app/core/views/overlay_dialog.h"
#include "kit_test_support.h"

namespace {

// The count is kept beside the result because an invalid result is a real outcome, a dismissal,
// and could not be told from no signal at all.
struct Outcome {
  int count = 0;
  QVariant result;
};

// The handler writes through the outcome pointer when the dialog closes, so the outcome has to
// live until then.
OverlayDialog* OpenDialog(KitWindow& w, bool barrier, bool escape, Outcome* outcome) {
  auto* dialog = new OverlayDialog;
  dialog->setTitle("当前已连接");
  dialog->setMessage("message");
  dialog->setBarrierDismissible(barrier);
  dialog->setEscapeDismissible(escape);
  dialog->addAction("exit", ButtonKind::kText, QVariant("exit"))->setObjectName("exit");
  QObject::connect(dialog, &Popup::closed, [outcome](const QVariant& r) {
    ++outcome->count;
    outcome->result = r;
  });
  // EXPECT and not ASSERT, since gtest's ASSERT macros work only in functions that return void.
  EXPECT_TRUE(dialog->open(w.navigator));
  QCoreApplication::processEvents();
  return dialog;
}

TEST(OverlayDialog, ScrimTapAndEscCloseOnlyWhatTheDialogAllows) {
  const struct {
    bool barrier;
    bool escape;
  } kinds[] = {{true, true}, {false, true}, {false, false}, {true, false}};
  // With barrier off and escape on, for example, the scrim tap leaves the count at 0, Esc brings
  // it to 1 and the exit button is not needed. With both off, only the button ends the dialog.
  for (const auto& kind : kinds) {
    SCOPED_TRACE(testing::Message() << "barrier=" << kind.barrier << " escape=" << kind.escape);
    KitWindow w;
    Outcome outcome;
    QPointer<OverlayDialog> dialog = OpenDialog(w, kind.barrier, kind.escape, &outcome);
    // A tap inside the card never closes it.
    QTest::mouseClick(dialog->content(), Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_EQ(outcome.count, 0);

    QTest::mouseClick(dialog, Qt::LeftButton, {}, QPoint(3, 3));  // on the scrim
    EXPECT_EQ(outcome.count, kind.barrier ? 1 : 0);
    // Where the tap has already closed the dialog, Esc is not sent, as it would go to something
    // else.
    if (dialog && dialog->isOpen()) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
      EXPECT_EQ(outcome.count, kind.escape ? 1 : 0);
    }
    if (outcome.count) {
      EXPECT_FALSE(outcome.result.isValid());
    }
    // A pinned dialog stays until an action answers it.
    if (dialog && dialog->isOpen()) {
      QTest::mouseClick(dialog->findChild<QPushButton*>("exit"), Qt::LeftButton);
      EXPECT_EQ(outcome.count, 1);
      EXPECT_EQ(outcome.result.toString(), "exit");
    }
  }
}

TEST(OverlayDialog, EscInsideAFieldOfTheDialogStillReachesIt) {
  KitWindow w;
  Outcome outcome;
  auto* dialog = new OverlayDialog;
  auto* field = new QLineEdit;
  dialog->setBody(field);
  QObject::connect(dialog, &Popup::closed, [&](const QVariant&) { ++outcome.count; });
  ASSERT_TRUE(dialog->open(w.navigator));
  QCoreApplication::processEvents();
  EXPECT_EQ(QApplication::focusWidget(), field);  // the first field takes the keys
  // The key is sent to the field and not to the dialog, so it has to travel up from the child to
  // close it.
  QTest::keyClick(field, Qt::Key_Escape);
  EXPECT_EQ(outcome.count, 1);
}

TEST(OverlayDialog, ActionsAnswerOnceAndADeletedDialogStillReportsItsEnd) {
  KitWindow w;
  Outcome outcome;
  auto* dialog = new OverlayDialog;
  dialog->setCloseButton(QVariant("cancel"));
  dialog->addAction("a", ButtonKind::kText, QVariant("exit"))->setObjectName("a");
  dialog->addAction("b", ButtonKind::kFilled, QVariant("minimize"))->setObjectName("b");
  QObject::connect(dialog, &Popup::closed, [&](const QVariant& r) {
    ++outcome.count;
    outcome.result = r;
  });
  ASSERT_TRUE(dialog->open(w.navigator));
  auto* close = dialog->findChild<QToolButton*>("dialogClose");
  ASSERT_NE(close, nullptr);
  EXPECT_EQ(close->toolTip(), KitStrings::close());
  QTest::mouseClick(dialog->findChild<QPushButton*>("b"), Qt::LeftButton);
  // The plain pointer is used after the click that closed the dialog, so no Settle() may come in
  // between: it would run a deferred delete.
  dialog->done(QVariant("exit"));  // a second answer is ignored
  EXPECT_EQ(outcome.count, 1);
  EXPECT_EQ(outcome.result.toString(), "minimize");
  EXPECT_EQ(w.navigator->topPopup(), nullptr);

  Outcome gone;
  auto* second = new OverlayDialog;
  QObject::connect(second, &Popup::closed, [&](const QVariant&) { ++gone.count; });
  ASSERT_TRUE(second->open(w.navigator));
  // Deleted without done(): closed must still be emitted, and the navigator must not keep a
  // pointer to the dead popup.
  delete second;  // e.g. the window goes away under it
  EXPECT_EQ(gone.count, 1);
  EXPECT_EQ(w.navigator->topPopup(), nullptr);
}

TEST(OverlayDialog, KeysAndTabStayInsideTheOpenDialog) {
  KitWindow w;
  QWidget* page = w.push("page");
  auto* pageField = new QLineEdit(page);
  // A child added to a page already on screen stays hidden until it is shown, and a hidden field
  // could not take the focus.
  pageField->show();
  pageField->setFocus();
  QCoreApplication::processEvents();
  auto* dialog = new OverlayDialog;
  auto* first = dialog->addAction("1", ButtonKind::kText, QVariant(1));
  auto* second = dialog->addAction("2", ButtonKind::kText, QVariant(2));
  ASSERT_TRUE(dialog->open(w.navigator));
  QCoreApplication::processEvents();
  // Five Tabs over two buttons run past the last one more than once, so a focus that leaks to the
  // page would show.
  for (int i = 0; i < 5; ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QWidget* focus = QApplication::focusWidget();
    EXPECT_TRUE(focus == first || focus == second) << i;
  }
  // No events are run before the check below, so done() itself has to hand the focus back.
  dialog->done();
  // The page gets its focus back once the dialog is gone.
  EXPECT_EQ(QApplication::focusWidget(), pageField);
}

}  // namespace
