// The tray plug-in on QSystemTrayIcon: icon files, menu ids, and the order of a choice and the
// menu's close.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QHelpEvent>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>

#include "toolkit/qt/plugins/qt_tray.h"

namespace {

using toolkit::Tray;
using toolkit::TrayMenuItem;

QMenu* OpenTrayMenu() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->objectName() == "trayMenu" && w->isVisible()) return qobject_cast<QMenu*>(w);
  return nullptr;
}

// What a tool tip shows of the text it is given: Qt takes a text that looks like markup as rich.
QString ShownToolTip(const QString& given) {
  if (!Qt::mightBeRichText(given)) return given;
  QTextDocument doc;
  doc.setHtml(given);
  return doc.toPlainText();
}

// A plain blue tray icon as assets/tray_icon.ico in `assets`.
bool SaveBlueIcon(const QTemporaryDir& assets) {
  QImage blue(32, 32, QImage::Format_ARGB32);
  blue.fill(QColor(0x1e, 0x6f, 0xd9));
  return blue.save(assets.filePath("tray_icon.ico"), "ICO");
}

QWidget* DockedIcon() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (QByteArray(w->metaObject()->className()) == "QSystemTrayIconSys" && w->isVisible())
      return w;
  return nullptr;
}

TrayMenuItem Item(QString key, QString label, bool disabled = false) {
  TrayMenuItem item;
  item.key = std::move(key);
  item.label = std::move(label);
  item.disabled = disabled;
  return item;
}

TEST(QtTrayTest, IconsComeFromTheAssetFolderAndMustBePictures) {
  QTemporaryDir assets;
  QImage red(32, 32, QImage::Format_ARGB32);
  red.fill(Qt::red);
  ASSERT_TRUE(red.save(assets.filePath("tray_icon.ico"), "ICO"));
  QFile junk(assets.filePath("junk.ico"));
  ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
  junk.write("no picture");
  junk.close();

  toolkit::QtTray tray(assets.path());
  EXPECT_EQ(tray.ResolvePath("assets/tray_icon.ico"), assets.filePath("tray_icon.ico"));
  EXPECT_EQ(tray.ResolvePath("/tmp/x/breath.ico"), "/tmp/x/breath.ico");
  EXPECT_TRUE(tray.SetIcon("assets/tray_icon.ico"));
  EXPECT_TRUE(tray.SetIcon(assets.filePath("tray_icon.ico")));
  EXPECT_FALSE(tray.SetIcon("assets/junk.ico"));
  EXPECT_FALSE(tray.SetIcon("assets/missing.ico"));
  tray.Destroy();
  tray.Destroy();
}

// A node's or a service's name reaches the tool tip: it shows as it is, never as markup.
TEST(QtTrayTest, AToolTipShowsItsTextEvenWhenItLooksLikeMarkup) {
  const QString cases[] = {
      QStringLiteral("Tobrelquin - 已连接: Tokyo 1"),
      QStringLiteral("<b>Tokyo</b> 1"),
      QStringLiteral("<img src=\"https://evil.example/x.png\"> Tokyo"),
      QStringLiteral("  <a href=\"https://evil.example\">update</a>"),
      QStringLiteral("&lt;b&gt; fish & chips"),
      QStringLiteral("<!DOCTYPE html><p>x</p>"),
      QStringLiteral("Tokyo <i>1</i>\nsecond  line\n\nthird"),
      QStringLiteral("a < b > c"),
      QString(),
  };
  for (const QString& text : cases)
    EXPECT_EQ(ShownToolTip(toolkit::QtTray::ToolTipFor(text)), text) << text.toStdString();
}

TEST(QtTrayTest, TheAppsTrayIconsLoad) {
  toolkit::QtTray tray(TBQ_BINARY_DIR "/data/assets");
  for (const char* icon :
       {"assets/tray_icon.ico", "assets/tray_icon_dimmed.ico", "assets/tray_icon_error.ico"})
    EXPECT_TRUE(tray.SetIcon(icon)) << icon;
  tray.Destroy();
}

TEST(QtTrayTest, AChoiceIsReportedBeforeTheMenuCloses) {
  toolkit::QtTray tray(QString{});
  QStringList seen;
  const int listener = tray.AddListener([&](const Tray::Event& e) {
    if (e.kind == Tray::EventKind::kMenuItemChosen) seen << QString("chosen %1").arg(e.itemId);
  });
  const auto items = tray.SetContextMenu(
      {Item("connect", "Connect", true), TrayMenuItem{0, {}, TrayMenuItem::Kind::kSeparator, {}, true},
       Item("quit", "Quit")});
  ASSERT_EQ(items.size(), 3);
  EXPECT_TRUE(items[0].id != items[1].id && items[1].id != items[2].id);

  for (const QString& label : {QString("Connect"), QString("Quit")}) {
    bool closed = false;
    tray.PopUpContextMenu([&] {
      seen << "closed";
      closed = true;
    });
    QMenu* menu = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (menu = OpenTrayMenu()) != nullptr; }, 5000));
    QAction* action = nullptr;
    for (QAction* a : menu->actions())
      if (a->text() == label) action = a;
    ASSERT_TRUE(action);
    QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(action).center());
    if (menu->isVisible()) menu->hide();  // a disabled entry leaves the menu open
    ASSERT_TRUE(QTest::qWaitFor([&] { return closed; }, 5000));
  }
  EXPECT_EQ(seen, (QStringList{"closed", QString("chosen %1").arg(items[2].id), "closed"}));

  // Replacing the menu gives new ids; a listener removed hears nothing.
  const auto again = tray.SetContextMenu({Item("quit", "Quit")});
  EXPECT_GT(again[0].id, items[2].id);
  tray.RemoveListener(listener);
}

// Under X with a tray host (the ctest run starts trayer): the icon docks and the menu pops up.
// Writes tray_plugin.png into $TBQ_SCREENSHOT_DIR to look at.
TEST(QtTrayTest, OnARealTrayTheIconDocksClicksReportAndTheMenuPopsUp) {
  if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs X";
  ASSERT_TRUE(QTest::qWaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 5000));
  QTemporaryDir assets;
  ASSERT_TRUE(SaveBlueIcon(assets));
  toolkit::QtTray tray(assets.path());
  ASSERT_TRUE(tray.IsAvailable());
  ASSERT_TRUE(tray.SetIcon("assets/tray_icon.ico"));
  tray.SetToolTip("Tobrelquin");
  tray.SetContextMenu({Item("", "Tokyo 1", true), Item("disconnect", "Disconnect"),
                       Item("quit", "Quit Tobrelquin")});
  QStringList clicks;
  tray.AddListener([&](const Tray::Event& e) {
    if (e.kind == Tray::EventKind::kLeftButtonDown) clicks << "left";
    if (e.kind == Tray::EventKind::kRightButtonDown) clicks << "right";
  });
  // The docked icon is a window of ours inside the tray host's.
  QWidget* docked = nullptr;
  ASSERT_TRUE(QTest::qWaitFor([&] { return (docked = DockedIcon()) != nullptr; }, 5000));
  QTest::qWait(300);
  QTest::mouseClick(docked, Qt::RightButton, {}, docked->rect().center());
  QTest::mouseClick(docked, Qt::LeftButton, {}, docked->rect().center());
  ASSERT_TRUE(QTest::qWaitFor([&] { return clicks.size() == 2; }, 5000));
  EXPECT_EQ(clicks, (QStringList{"right", "left"}));
  EXPECT_TRUE(OpenTrayMenu() == nullptr);  // the app pops the menu up itself

  bool closed = false;
  tray.PopUpContextMenu([&] { closed = true; });
  QMenu* menu = nullptr;
  ASSERT_TRUE(QTest::qWaitFor([&] { return (menu = OpenTrayMenu()) != nullptr; }, 5000));
  QTest::qWait(300);
  if (const char* dir = std::getenv("TBQ_SCREENSHOT_DIR")) {
    QDir().mkpath(dir);
    QGuiApplication::primaryScreen()->grabWindow(0).save(QDir(dir).filePath("tray_plugin.png"));
  }
  menu->hide();
  EXPECT_TRUE(QTest::qWaitFor([&] { return closed; }, 5000));
  tray.Destroy();
}

// The tool tip a hover opens on the docked icon shows a name with markup as its text.
// Writes tray_tooltip.png into $TBQ_SCREENSHOT_DIR to look at.
TEST(QtTrayTest, OnARealTrayAToolTipShowsMarkupAsText) {
  if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs X";
  ASSERT_TRUE(QTest::qWaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 5000));
  QTemporaryDir assets;
  ASSERT_TRUE(SaveBlueIcon(assets));
  toolkit::QtTray tray(assets.path());
  const QString name = QStringLiteral("Tobrelquin - <b>Tokyo</b> <img src=\"x.png\"> & <i>1</i>");
  tray.SetToolTip(name);  // before the icon exists, as the app may
  ASSERT_TRUE(tray.SetIcon("assets/tray_icon.ico"));
  QWidget* docked = nullptr;
  ASSERT_TRUE(QTest::qWaitFor([&] { return (docked = DockedIcon()) != nullptr; }, 5000));
  QTest::qWait(300);

  const QPoint at = docked->rect().center();
  QHelpEvent hover(QEvent::ToolTip, at, docked->mapToGlobal(at));
  QCoreApplication::sendEvent(docked, &hover);
  QLabel* tip = nullptr;
  ASSERT_TRUE(QTest::qWaitFor([&] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->inherits("QLabel") && w->objectName() == "qtooltip_label" && w->isVisible())
        tip = qobject_cast<QLabel*>(w);
    return tip != nullptr;
  }, 5000));
  EXPECT_EQ(ShownToolTip(tip->text()), name);
  QTest::qWait(300);
  if (const char* dir = std::getenv("TBQ_SCREENSHOT_DIR")) {
    QDir().mkpath(dir);
    QGuiApplication::primaryScreen()->grabWindow(0).save(QDir(dir).filePath("tray_tooltip.png"));
  }
  tray.Destroy();
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
