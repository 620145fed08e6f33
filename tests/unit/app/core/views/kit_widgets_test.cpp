/*
 * Puts widgets of the kit into a 490 by 800 navigator, or builds them bare, feeds them clicks and
 * keys and then checks state, signals and geometry. KitWindow switches animations off, so end
 * values can be read straight after an action. Popups are opened over the navigator, and the tests
 * then look at topPopup() to see that closing took them off again. Signals are counted by
 * QSignalSpy or by lambdas writing to locals of the test. The snack bar takes its time from a
 * ManualScheduler, so no test waits for real seconds.
 */
#include <gtest/gtest.h>

#include <QImage>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include "app/core/views/about_box.h"
#include "app/core/views/bottom_nav_bar.h"
#include "app/core/views/bottom_sheet.h"
#include "app/core/views/count_pill.h"
#include "app/core/views/elided_label.h"
#include "app/core/views/list_tile.h"
#include "app/core/views/overlay_dialog.h"
#include "app/core/views/picker_menu.h"
#include "app/core/views/progress_ring.h"
#include "app/core/views/snack_bar.h"
#include "app/core/views/tag_label.h"
#include "app/core/views/toggle_switch.h"
#include "kit_test_support.h"
#include "tests/app_testing/manual_scheduler.h"

namespace {

// The spy listens to clicked, which QAbstractButton emits for a user's click or key but not for
// setChecked(). A page can therefore write a value into the switch without hearing it back as a
// click. With animations off, position() has to stand at 0.0 or 1.0 directly after each change.
TEST(ToggleSwitch, AClickFlipsItAndReportsTheNewValueSettingItReportsNoClick) {
  KitWindow w;
  auto* toggle = new ToggleSwitch(w.navigator->topPage());
  toggle->show();
  QSignalSpy clicked(toggle, &QAbstractButton::clicked);

  toggle->setChecked(true);  // the page shows the controller's value
  EXPECT_EQ(clicked.count(), 0);
  EXPECT_DOUBLE_EQ(toggle->position(), 1.0);

  QTest::mouseClick(toggle, Qt::LeftButton);
  ASSERT_EQ(clicked.count(), 1);
  // takeFirst() removes the recorded signal, so the count starts from zero again and the Space key
  // below brings it to 1, not 2.
  EXPECT_FALSE(clicked.takeFirst().at(0).toBool());
  EXPECT_DOUBLE_EQ(toggle->position(), 0.0);

  QTest::keyClick(toggle, Qt::Key_Space);
  EXPECT_EQ(clicked.count(), 1);
  EXPECT_TRUE(toggle->isChecked());

  // The count of 1 is still the one from the Space key: a disabled switch neither reports the
  // click nor changes its state.
  toggle->setEnabled(false);
  QTest::mouseClick(toggle, Qt::LeftButton);
  EXPECT_EQ(clicked.count(), 1);
  EXPECT_TRUE(toggle->isChecked());
}

PickerItem Item(QString title, QString subtitle, Icon icon, QVariant value,
                bool disabled = false, std::optional<QColor> colour = {}) {
  PickerItem item;
  item.title = title;
  item.subtitle = subtitle;
  item.icon = icon;
  item.iconColor = colour;
  item.disabled = disabled;
  item.value = value;
  return item;
}

// Five entries but four rows, since the divider is not counted: row 1 is the disabled one and row
// 3 is the entry after the divider. The tests below pick rows by these indexes, so a new entry
// here shifts them.
QList<PickerItem> ServiceItems() {
  const QColor primary = QColor::fromRgba(theme::kPrimary);
  return {Item("公司网络", "alice", Icon::kRadioOn, "svc-1", false, primary),
          Item("旧服务", "bob · 仅可删除", Icon::kBlock, "svc-2", true),
          Item("家庭", "carol", Icon::kRadioOff, "svc-3"), PickerItem::Divider(),
          Item("添加新服务", {}, Icon::kAdd, "__add_service__", false, primary)};
}

TEST(PickerMenu, DisabledRowsCannotBeChosenByPointerOrKeys) {
  KitWindow w;
  auto* field = new QPushButton("field", w.navigator->topPage());
  field->setGeometry(20, 100, 400, 56);
  field->show();

  auto* menu = new PickerMenu;
  menu->setItems(ServiceItems());
  QList<QVariant> chosen;
  QVariant closedWith = "open";
  QObject::connect(menu, &PickerMenu::chosen, [&](const QVariant& v) { chosen << v; });
  QObject::connect(menu, &Popup::closed, [&](const QVariant& v) { closedWith = v; });
  ASSERT_TRUE(menu->openBelow(field));
  QCoreApplication::processEvents();
  ASSERT_EQ(menu->rows().size(), 4);  // the divider is no row

  // Under the field and as wide as it.
  const QRect box = menu->content()->geometry();
  EXPECT_EQ(box.left(), 20);
  EXPECT_EQ(box.width(), 400);
  // The field covers y 100 to 155, as QRect::bottom() is top + height - 1. Comparing the two
  // rectangles works only while the parents of both start at the same point of the window.
  EXPECT_GE(box.top(), field->geometry().bottom());

  QTest::mouseClick(menu->rows()[1], Qt::LeftButton);
  EXPECT_TRUE(chosen.isEmpty());
  EXPECT_TRUE(menu->isOpen());

  // Down, Down skips the disabled second row and lands on the third.
  QTest::keyClick(menu, Qt::Key_Down);
  QTest::keyClick(menu, Qt::Key_Down);
  QTest::keyClick(menu, Qt::Key_Return);
  // Return chooses the marked row, and the same value has to arrive twice: through chosen and as
  // the result of closed.
  ASSERT_EQ(chosen.size(), 1);
  EXPECT_EQ(chosen[0].toString(), "svc-3");
  EXPECT_EQ(closedWith.toString(), "svc-3");
}

// Runs the same menu twice, once choosing a row and once dismissing it. Each pass must leave the
// navigator without a popup, or the next menu would open on top of the old one.
TEST(PickerMenu, ChoosingARowOrDismissingItClosesIt) {
  KitWindow w;
  auto* field = new QPushButton("field", w.navigator->topPage());
  field->setGeometry(20, 600, 400, 56);  // low in the window: the menu opens above
  field->show();
  for (bool dismiss : {false, true}) {
    auto* menu = new PickerMenu;
    menu->setItems(ServiceItems());
    QVariant closedWith = "open";
    QObject::connect(menu, &Popup::closed, [&](const QVariant& v) { closedWith = v; });
    ASSERT_TRUE(menu->openBelow(field));
    QCoreApplication::processEvents();
    // The field ends at y 655 of 800, which leaves 144 px below it, so the menu has to go above
    // and may not reach past the field's top edge.
    EXPECT_LE(menu->content()->geometry().bottom(), field->geometry().top());
    if (dismiss) {
      QTest::keyClick(menu, Qt::Key_Escape);
      // A dismissal reports an invalid QVariant. Because closedWith starts as the valid string
      // "open", this also fails when closed is never emitted.
      EXPECT_FALSE(closedWith.isValid());
    } else {
      QTest::mouseClick(menu->rows()[3], Qt::LeftButton);
      EXPECT_EQ(closedWith.toString(), "__add_service__");
    }
    EXPECT_EQ(w.navigator->topPopup(), nullptr);
  }
}

TEST(CountPill, ShowsTheCountHiddenAtZeroAndCappedWhenAsked) {
  // A cap of 0 means no cap, so 150 stays "150". The cap itself is still written out: 99 with cap
  // 99 gives "99", and only 100 turns into "99+".
  const struct {
    int count;
    int cap;
    const char* text;
  } cases[] = {{1, 0, "1"}, {3, 0, "3"}, {150, 0, "150"}, {5, 99, "5"},
               {99, 99, "99"}, {100, 99, "99+"}, {250, 99, "99+"}};
  for (const auto& c : cases) EXPECT_EQ(CountPill::textFor(c.count, c.cap), c.text) << c.count;

  QWidget parent;
  // isVisible() is false for a child of a hidden parent whatever the child's own state, so the
  // parent has to be on screen for the checks to mean anything.
  parent.show();
  auto* pill = new CountPill(&parent);
  pill->setCount(0);
  EXPECT_FALSE(pill->isVisible());
  pill->setCap(99);
  // The pill was hidden by the count of 0; a count above zero must bring it back without a call to
  // show().
  pill->setCount(120);
  EXPECT_TRUE(pill->isVisible());
  EXPECT_EQ(pill->text(), "99+");
}

TEST(BottomNavBar, ChoosingADestinationSelectsItAndTheBadgeFollowsItsCount) {
  KitWindow w;
  auto* bar = new BottomNavBar(w.navigator->topPage());
  bar->addDestination(Icon::kVpnLock, "连接");
  bar->addDestination(Icon::kWeb, "Tobrelquin");
  bar->addDestination(Icon::kSettings, "设置");
  bar->setGeometry(0, 700, 490, theme::kNavBarHeight);
  bar->show();
  QSignalSpy selected(bar, &BottomNavBar::destinationSelected);

  QTest::mouseClick(bar->destination(2), Qt::LeftButton);
  ASSERT_EQ(selected.count(), 1);
  EXPECT_EQ(selected.takeFirst().at(0).toInt(), 2);
  EXPECT_EQ(bar->currentIndex(), 2);
  EXPECT_TRUE(bar->destination(2)->isSelected());
  EXPECT_FALSE(bar->destination(0)->isSelected());

  // The pill is there before a count is set, and the pointer fetched here is used for the later
  // checks, so setBadge() has to update this pill and not replace it.
  CountPill* badge = bar->destination(2)->badge();
  EXPECT_FALSE(badge->isVisible());
  bar->setBadge(2, 3);
  EXPECT_TRUE(badge->isVisible());
  EXPECT_EQ(badge->text(), "3");
  bar->setBadge(2, 120);  // the navigation badge is never capped
  EXPECT_EQ(badge->text(), "120");
  bar->setBadge(2, 0);
  EXPECT_FALSE(badge->isVisible());

  bar->setLabel(0, "Connect");
  EXPECT_EQ(bar->destination(0)->label(), "Connect");
}

TEST(AboutBox, TheButtonFlipsTheBodyAndItsOwnLabel) {
  KitWindow w;
  auto* box = new AboutBox(w.navigator->topPage());
  // The third text labels the button while the body is hidden and the fourth while it is shown.
  box->setTexts("关于分流", "说明", "展开", "收起");
  box->show();
  QSignalSpy toggled(box, &AboutBox::toggled);
  EXPECT_FALSE(box->bodyBox()->isVisible());
  EXPECT_EQ(box->toggleButton()->text(), "展开");

  QTest::mouseClick(box->toggleButton(), Qt::LeftButton);
  EXPECT_TRUE(box->isExpanded());
  EXPECT_TRUE(box->bodyBox()->isVisible());
  EXPECT_EQ(box->toggleButton()->text(), "收起");
  QTest::mouseClick(box->toggleButton(), Qt::LeftButton);
  EXPECT_FALSE(box->bodyBox()->isVisible());
  EXPECT_EQ(toggled.count(), 2);
}

TEST(SnackBar, ShowsAtTheBottomForFourSecondsAndANewOneReplacesIt) {
  KitWindow w;
  ManualScheduler clock;
  // The first bar is shown through the page and the second through the navigator, yet the second
  // must find and replace the first. The QPointers turn null when a bar is deleted.
  QPointer<SnackBar> first = SnackBar::show(w.navigator->topPage(), "已清除", clock);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->isVisible());
  EXPECT_GT(first->geometry().top(), w.navigator->height() / 2);

  clock.advance(2000);
  QPointer<SnackBar> second = SnackBar::show(w.navigator, "第二条", clock);
  // Deletion is deferred, so the pointer turns null only after the posted deletes have run. Only
  // 2000 ms have passed, so the first bar goes because it was replaced and not because its time
  // was up.
  Settle();
  EXPECT_TRUE(first.isNull());
  // The second bar's time counts from its own showing. The first bar's end would also fall inside
  // this stretch and must not take the second bar with it.
  clock.advance(SnackBar::kShowMs - 1);
  EXPECT_TRUE(second->isVisible());
  clock.advance(1);
  Settle();
  EXPECT_TRUE(second.isNull());
}

TEST(KitLabels, TextsShowAsTheyAreAndToolTipsEscapeThem) {
  const QString markup = "<b>bold</b> & <i>more</i>";
  ElidedLabel elided(markup, Qt::white, 14);
  TagLabel tag(markup, Qt::black, Qt::white);
  ListTile tile;
  tile.setTitle(markup);
  tile.setSubtitle(markup);
  OverlayDialog dialog;
  dialog.setTitle(markup);
  dialog.setMessage(markup);
  for (QWidget* w : std::initializer_list<QWidget*>{&elided, &tag, &tile, &dialog}) {
    QList<QLabel*> labels = w->findChildren<QLabel*>();
    // findChildren() returns descendants only, so a widget that is itself a QLabel has to be added
    // by hand.
    if (auto* self = qobject_cast<QLabel*>(w)) labels << self;
    int shown = 0;
    for (QLabel* l : labels) {
      if (l->text() != markup) continue;
      EXPECT_EQ(l->textFormat(), Qt::PlainText) << w->metaObject()->className();
      ++shown;
    }
    // Without this count the test would pass for a widget in which no label holds the text at all.
    // The format check matters because QLabel's default, AutoText, would render the tags.
    EXPECT_GE(shown, 1) << w->metaObject()->className();
  }
  // A tool tip is rich text when it looks like it: the markup arrives escaped.
  EXPECT_TRUE(elided.toolTip().contains("&lt;b&gt;bold&lt;/b&gt; &amp; &lt;i&gt;")) << elided.toolTip().toStdString();
}

// For a window 800 high the range is 384 to 656 px, that is 0.48 and 0.82 of it. A body of 50
// presses on the lower end, 2000 on the upper, and 500 lies between.
TEST(BottomSheet, ItsHeightStaysWithinTheRangeOfTheWindowWhenItOpened) {
  KitWindow w;
  for (int bodyHeight : {50, 500, 2000}) {
    auto* sheet = new BottomSheet;
    auto* body = new QWidget;
    body->setMinimumHeight(bodyHeight);
    sheet->setBody(body);
    ASSERT_TRUE(sheet->open(w.navigator));
    QCoreApplication::processEvents();
    const QRect r = sheet->content()->geometry();
    EXPECT_GE(r.height(), static_cast<int>(800 * 0.48)) << bodyHeight;
    EXPECT_LE(r.height(), static_cast<int>(800 * 0.82)) << bodyHeight;
    // QRect::bottom() is the last row inside the rectangle, so a sheet flush with the lower edge
    // of an 800 px window ends at 799.
    EXPECT_EQ(r.bottom(), w.navigator->height() - 1);
    // The key goes to whatever has the focus, so opening the sheet must have moved the focus to a
    // place from which Esc reaches it.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    EXPECT_EQ(w.navigator->topPopup(), nullptr);
  }
}

TEST(ListTile, AnEnabledClickableRowReportsTapsAndKeysOthersDoNot) {
  KitWindow w;
  auto* tile = new ListTile(w.navigator->topPage());
  tile->setTitle("常规");
  tile->setChevron(true);
  tile->setGeometry(0, 0, 400, 56);
  tile->show();
  QSignalSpy clicked(tile, &ListTile::clicked);
  QTest::mouseClick(tile, Qt::LeftButton);
  QTest::keyClick(tile, Qt::Key_Return);
  EXPECT_EQ(clicked.count(), 2);
  tile->setEnabled(false);
  QTest::mouseClick(tile, Qt::LeftButton);
  // Enabled again before clickable is taken away, so each of the two clicks is held back by one
  // reason alone.
  tile->setEnabled(true);
  tile->setClickable(false);
  QTest::mouseClick(tile, Qt::LeftButton);
  EXPECT_EQ(clicked.count(), 2);
}

TEST(ProgressRing, TurnsOnlyWhileShownUnknownAndAnimated) {
  KitWindow w;
  // Has to come after KitWindow, whose constructor switches animations off for the whole
  // application.
  Animations::setEnabled(true);
  auto* ring = new ProgressRing(28, 3, w.navigator->topPage());
  ring->show();
  EXPECT_TRUE(ring->isSpinning());
  ring->setValue(0.5);
  EXPECT_FALSE(ring->isSpinning());
  // No value means unknown, which would set the ring turning again; hiding it is then the only
  // thing that stops it.
  ring->setValue(std::nullopt);
  ring->hide();
  EXPECT_FALSE(ring->isSpinning());
  Animations::setEnabled(false);
  ring->show();
  EXPECT_FALSE(ring->isSpinning());
}

// Qt's own widgets on the theme (the tray's menu among them): a disabled entry is drawn dimmed,
// not as bright as an enabled one.
TEST(Theme, DisabledEntriesOfQtsOwnMenusAreDimmed) {
  // The menu is not placed in this window. KitWindow is needed because its constructor applies the
  // theme to the application, from which the menu takes its look.
  KitWindow w;
  QMenu menu;
  QAction* info = menu.addAction(QStringLiteral("Connected \u00b7 00:00:06"));
  info->setEnabled(false);
  QAction* action = menu.addAction(QStringLiteral("Disconnect"));
  // The menu is never popped up, so it gets its size here, before the entries' rectangles are read
  // and the picture is taken.
  menu.adjustSize();
  const QImage shot = menu.grab().toImage();
  // The brightest pixel of an entry's text, inside the menu's frame.
  auto brightest = [&](QAction* a) {
    const QRect r = menu.actionGeometry(a).adjusted(6, 2, -6, -2);
    int best = 0;
    for (int y = r.top(); y <= r.bottom(); ++y)
      for (int x = r.left(); x <= r.right(); ++x) best = std::max(best, qGray(shot.pixel(x, y)));
    return best;
  };
  // The text is lighter than the menu behind it, so the brightest pixel belongs to the text. On
  // qGray's scale of 0 to 255, the gap between 150 and 200 keeps the two kinds clearly apart.
  EXPECT_GT(brightest(action), 200);
  EXPECT_LT(brightest(info), 150);
}

}  // namespace
