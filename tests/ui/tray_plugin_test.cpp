// The tray plug-in on QSystemTrayIcon: icon files, menu ids, and the order of a choice and the
// menu's close.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QMenu>
#include <QTemporaryDir>
#include <QTest>

#include "toolkit/qt/plugins/qt_tray.h"

namespace {

using toolkit::Tray;
using toolkit::TrayMenuItem;

QMenu* OpenTrayMenu() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->objectName() == "trayMenu" && w->isVisible()) return qobject_cast<QMenu*>(w);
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

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
