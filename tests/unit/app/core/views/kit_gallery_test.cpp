// A gallery of the kit at the window's start-up size, shot for people to look at: the dark
// theme, Chinese and Latin text, every icon, and each kind of popup over the page.
#include <gtest/gtest.h>

#include <QDir>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QProgressBar>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/core/views/about_box.h"
#include "app/core/views/app_bar.h"
#include "app/core/views/bottom_nav_bar.h"
#include "app/core/views/bottom_sheet.h"
#include "app/core/views/buttons.h"
#include "app/core/views/count_pill.h"
#include "app/core/views/list_tile.h"
#include "app/core/views/tag_label.h"
#include "app/core/views/overlay_dialog.h"
#include "app/core/views/picker_menu.h"
#include "app/core/views/progress_ring.h"
#include "app/core/views/snack_bar.h"
#include "app/core/views/toggle_switch.h"
#include "kit_test_support.h"
#include "tests/app_testing/manual_scheduler.h"

namespace {

// Returns a row without a parent; the layout it is added to takes it over. The texts get the
// stretch, so the switch keeps its own width at the right edge and a long subtitle wraps instead
// of pushing it out.
QWidget* SwitchRow(const QString& title, const QString& subtitle, bool on, bool enabled) {
  auto* row = new QWidget;
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(0, 0, 0, 0);
  auto* texts = new QVBoxLayout;
  auto* t = new QLabel(title);
  t->setFont(theme::font(theme::kBodySize, QFont::Medium));
  auto* s = new QLabel(subtitle);
  s->setProperty("kind", "muted");
  s->setFont(theme::font(theme::kSmallSize));
  s->setWordWrap(true);
  texts->addWidget(t);
  texts->addWidget(s);
  h->addLayout(texts, 1);
  auto* toggle = new ToggleSwitch;
  toggle->setChecked(on);
  toggle->setEnabled(enabled);
  h->addWidget(toggle);
  return row;
}

// Draws the icons in rows of eleven by casting each index to Icon, so index 25 lands in row 2,
// column 3.
QWidget* IconGrid() {
  auto* grid = new QWidget;
  auto* g = new QGridLayout(grid);
  g->setSpacing(6);
  // Relies on kUpdate being the last enumerator and on the values running from 0 without gaps; an
  // icon added after kUpdate would be left out of the picture.
  const int count = static_cast<int>(Icon::kUpdate) + 1;
  for (int i = 0; i < count; ++i) {
    g->addWidget(new IconView(static_cast<Icon>(i), QColor::fromRgba(theme::kOnSurface), 24),
                 i / 11, i % 11);
  }
  return grid;
}

// Builds the whole page and hands back two of its widgets: the nav bar, for the badge check, and
// the button the picker menu opens below. Both belong to the page's widget tree, so the pointers
// hold only while the page lives. Neither out pointer may be null.
QWidget* GalleryPage(BottomNavBar** navOut, QWidget** fieldOut) {
  auto* page = new QWidget;
  page->setObjectName("gallery");
  page->setAutoFillBackground(true);
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* bar = new AppBar("组件库 · Kit");
  bar->setBackButton(true);
  bar->addAction(makeIconButton(Icon::kRefresh, "刷新", QColor::fromRgba(theme::kOnSurface)));
  column->addWidget(bar);

  auto* scroll = new QScrollArea;
  // Lets the body follow the viewport's width, so wrapped labels break at the window's width;
  // content taller than the viewport scrolls.
  scroll->setWidgetResizable(true);
  auto* body = new QWidget;
  auto* v = new QVBoxLayout(body);
  v->setContentsMargins(16, 8, 16, 16);
  v->setSpacing(12);

  auto* field = new QPushButton("选择节点 · Choose a node");
  field->setProperty("kind", "outlined");
  v->addWidget(field);
  *fieldOut = field;

  auto* buttons = new QHBoxLayout;
  buttons->addWidget(makeButton("连接", ButtonKind::kFilled));
  buttons->addWidget(makeButton("断开", ButtonKind::kDanger));
  buttons->addWidget(makeButton("重试", ButtonKind::kOutlined, Icon::kRefresh));
  buttons->addWidget(makeButton("取消", ButtonKind::kText));
  // Kept in a variable because it is disabled after creation, to show a filled button in that
  // state beside the active ones.
  auto* disabled = makeButton("Add", ButtonKind::kFilled);
  disabled->setEnabled(false);
  buttons->addWidget(disabled);
  v->addLayout(buttons);

  auto* card = new QFrame;
  card->setProperty("kind", "card");
  auto* cardLayout = new QVBoxLayout(card);
  cardLayout->setContentsMargins(4, 4, 4, 4);
  auto* language = new ListTile;
  language->setIcon(Icon::kGlobe);
  language->setTitle("语言");
  auto* value = new QLabel("Español");
  value->setProperty("kind", "muted");
  language->addTrailing(value);
  language->addTrailing(new TagLabel("桌面端", theme::withOpacity(theme::kPrimary, 0.2),
                                     QColor::fromRgba(theme::kPrimary)));
  language->addTrailing(new TagLabel("即将到期", QColor::fromRgba(theme::kAmberBackground),
                                     QColor::fromRgba(theme::kAmberText)));
  language->setChevron(true);
  cardLayout->addWidget(language);
  cardLayout->setSpacing(6);
  cardLayout->addWidget(SwitchRow("外部控制", "开启后，其他应用或网页可唤起 Tobrelquin 服务", true, true));
  cardLayout->addWidget(SwitchRow("Auto Connect", "Connect on launch", false, true));
  cardLayout->addWidget(SwitchRow("系统托盘", "Desactivado", true, false));
  v->addWidget(card);

  auto* about = new AboutBox;
  about->setTexts("关于流量分流", "关闭时，所有访问都经由您的服务提供商。Español: ñ á é.", "展开",
                  "收起");
  about->setBodySizeOffset(1);
  // Opened up front, so that the long mixed-script text is in the shot and not just the title.
  about->setExpanded(true);
  v->addWidget(about);

  auto* status = new QHBoxLayout;
  status->addWidget(new ProgressRing(36, 4));
  auto* small = new ProgressRing(18, 2);
  small->setColor(Qt::white);
  status->addWidget(small);
  // The one ring given a value; the two before it are left as constructed, so both looks appear
  // side by side.
  auto* part = new ProgressRing(36, 4);
  part->setValue(0.66);
  status->addWidget(part);
  auto* pill = new CountPill;
  // A count of 250 against a cap of 99 shows the pill past its limit; the next pill, with 5, shows
  // a plain small number.
  pill->setCap(99);
  pill->setCount(250);
  status->addWidget(pill);
  auto* pill5 = new CountPill;
  pill5->setCount(5);
  status->addWidget(pill5);
  auto* edit = new QLineEdit;
  edit->setPlaceholderText("请输入服务地址");
  status->addWidget(edit, 1);
  v->addLayout(status);

  auto* progress = new QProgressBar;
  progress->setValue(13);
  progress->setTextVisible(false);
  v->addWidget(progress);
  v->addWidget(IconGrid());
  // Takes up spare height when the content is shorter than the viewport, so the widgets above are
  // not spread apart.
  v->addStretch();
  scroll->setWidget(body);
  // With the only stretch in the column, the scroll area takes the height left between the app bar
  // and the nav bar, which stay at the edges.
  column->addWidget(scroll, 1);

  auto* nav = new BottomNavBar;
  nav->addDestination(Icon::kVpnLock, "连接");
  nav->addDestination(Icon::kWeb, "Tobrelquin");
  nav->addDestination(Icon::kSettings, "设置");
  // Index 2 is the third destination, the settings one, and 3 is its count; the test's last check
  // reads this badge back.
  nav->setBadge(2, 3);
  column->addWidget(nav);
  *navOut = nav;
  return page;
}

// Places a shot by its logical width plus a gap of 10, so shots 490 wide start at 0, 500, 1000 and
// 1500. Dividing by the pixel ratio keeps those places the same on a high-density screen. The
// painter ends on return, before the sheet is painted again or saved.
void Save(QImage& sheet, int slot, const QPixmap& shot) {
  QPainter p(&sheet);
  p.drawPixmap(slot * (shot.width() / shot.devicePixelRatio() + 10), 0, shot);
}

// Takes four shots of one navigator: the bare page, a dialog, a picker menu with a snack bar, and
// a bottom sheet. Each popup is closed before the next one opens, so the order of the steps
// decides what a shot shows.
TEST(KitGallery, Screenshot) {
  KitWindow w;
  BottomNavBar* nav = nullptr;
  QWidget* field = nullptr;
  w.navigator->setRoot(GalleryPage(&nav, &field));
  w.navigator->resize(490, 800);
  Settle();
  // Fits the page to the resized navigator at once, and the events processed next let the layouts
  // follow before the first grab.
  w.navigator->topPage()->setGeometry(w.navigator->rect());
  QCoreApplication::processEvents();

  // 1990 wide: four shots of 490 and the three gaps of 10 between them, so the last shot, starting
  // at 1500, ends exactly at the edge.
  QImage sheet(4 * 490 + 30, 800, QImage::Format_ARGB32);
  // A new QImage holds uninitialised pixels; without the fill the gaps would show whatever was in
  // memory.
  sheet.fill(Qt::black);
  Save(sheet, 0, w.navigator->grab());

  auto* dialog = new OverlayDialog;
  dialog->setTitle("当前已连接");
  dialog->setCloseButton(QVariant("cancel"));
  dialog->setMessage("您当前处于连接状态，请选择操作：");
  dialog->addAction("断开并退出", ButtonKind::kText, QVariant("exit"));
  dialog->addAction("保持连接并最小化", ButtonKind::kFilled, QVariant("minimize"));
  // Stops the test if the dialog does not open, since the shot would otherwise show the bare page
  // again.
  ASSERT_TRUE(dialog->open(w.navigator));
  QCoreApplication::processEvents();
  Save(sheet, 1, w.navigator->grab());
  dialog->done();

  auto* menu = new PickerMenu;
  QList<PickerItem> items;
  auto item = [](QString title, QString sub, Icon icon, bool disabled, QRgb colour) {
    PickerItem it;
    it.title = title;
    it.subtitle = sub;
    it.icon = icon;
    it.iconColor = QColor::fromRgba(colour);
    it.disabled = disabled;
    return it;
  };
  items << item("上海办公室", "SSL VPN", Icon::kRadioOn, false, theme::kPrimary)
        << item("Frankfurt", "WireGuard", Icon::kRadioOff, false, theme::kMuted)
        << item("旧服务", "bob · 仅可删除", Icon::kBlock, true, theme::kDisabled)
        << PickerItem::Divider() << item("添加新服务", {}, Icon::kAdd, false, theme::kPrimary);
  menu->setItems(items);
  ASSERT_TRUE(menu->openBelow(field));
  // This clock is never advanced, so no time runs out for the snack bar before the grab.
  ManualScheduler clock;
  SnackBar::show(w.navigator, "服务地址、用户名和密码不能为空", clock);
  QCoreApplication::processEvents();
  Save(sheet, 2, w.navigator->grab());
  // The menu must be gone and the page settled before the bottom sheet opens, or it could show in
  // the fourth shot.
  menu->done();
  Settle();

  auto* sheetPopup = new BottomSheet;
  auto* about = new QWidget;
  auto* v = new QVBoxLayout(about);
  v->setContentsMargins(24, 16, 24, 16);
  auto* title = new QLabel("关于 Tobrelquin");
  title->setFont(theme::font(theme::kLargeTitleSize, QFont::Bold));
  v->addWidget(title);
  auto* text = new QLabel("Tobrelquin 为您提供安全、稳定的 SD-WAN 接入服务。");
  text->setWordWrap(true);
  v->addWidget(text);
  v->addWidget(makeButton("访问 Tobrelquin 官网", ButtonKind::kOutlined, Icon::kGlobe));
  auto* version = new QLabel("v1.1.35+80");
  version->setProperty("kind", "muted");
  version->setAlignment(Qt::AlignCenter);
  v->addWidget(version);
  sheetPopup->setBody(about);
  ASSERT_TRUE(sheetPopup->open(w.navigator));
  QCoreApplication::processEvents();
  Save(sheet, 3, w.navigator->grab());
  sheetPopup->done();

  // Saving does not create folders, so the path is made first; mkpath also succeeds when it
  // already exists, and a failure here surfaces in the save check below.
  QDir().mkpath(QString(TBQ_BINARY_DIR) + "/test-artifacts");
  // The platform name keeps runs on different Qt platforms apart: under "offscreen" the file is
  // kit_gallery_offscreen.png.
  const QString out = QString(TBQ_BINARY_DIR) + "/test-artifacts/kit_gallery_" +
                      QGuiApplication::platformName() + ".png";
  ASSERT_TRUE(sheet.save(out));
  // Puts the picture's path into the test's XML or JSON report, where a reader can find it.
  RecordProperty("screenshot", out.toStdString());
  EXPECT_EQ(nav->destination(2)->badge()->text(), "3");
}

}  // namespace
