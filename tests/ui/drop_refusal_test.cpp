// toolkit::DropRefusal under a real X server, against the forged drag of the desktop programs'
// xdnd_source (the e2e test's sender): without the refusal a plain widget that accepts drops takes
// the drag as Qt always did (the sender's drag is a real one, and nothing changes where the host
// does not refuse); with it, a window made before or after it advertises no XdndAware, answers
// "not accepted", is never asked for the data, and its widget sees no drag event at all.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDragEnterEvent>
#include <QEventLoop>
#include <QFile>
#include <QMimeData>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <QWidget>

#include "toolkit/qt/drop_refusal.h"

namespace {

// Takes every drag that carries URLs, as a drop target of Qt's does.
class DropTarget : public QWidget {
 public:
  DropTarget() {
    setAcceptDrops(true);
    setGeometry(120, 120, 400, 300);
    show();
  }
  int dragEvents = 0;
  QList<QUrl> dropped;

 protected:
  void dragEnterEvent(QDragEnterEvent* e) override {
    ++dragEvents;
    if (e->mimeData()->hasUrls()) e->acceptProposedAction();
  }
  void dragMoveEvent(QDragMoveEvent* e) override {
    ++dragEvents;
    e->acceptProposedAction();
  }
  void dropEvent(QDropEvent* e) override {
    ++dragEvents;
    dropped = e->mimeData()->urls();
    e->acceptProposedAction();
  }
};

// xdnd_source's report of a drag and drop of `uri` over the middle of `w`, the event loop
// running meanwhile so the window can answer.
QString Drag(QWidget& w, const QString& uri) {
  const QPoint at = w.mapToGlobal(w.rect().center());
  QProcess source;
  source.setProcessChannelMode(QProcess::MergedChannels);
  QEventLoop loop;
  QObject::connect(&source, &QProcess::finished, &loop, &QEventLoop::quit);
  QTimer::singleShot(30000, &loop, &QEventLoop::quit);
  source.start(TBQ_DESKTOP_PROGRAMS "/xdnd_source",
               {QString::number(at.x()), QString::number(at.y()), uri, "drop"});
  loop.exec();
  const QString out = QString::fromUtf8(source.readAll());
  return source.state() == QProcess::NotRunning && source.exitCode() == 0 ? out
                                                                          : "failed: " + out;
}

class DropRefusalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs a real X server";
    ASSERT_TRUE(dir_.isValid());
    QFile file(dir_.filePath("dropped.txt"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("a file\n");
    uri_ = QUrl::fromLocalFile(file.fileName()).toString();
  }
  QTemporaryDir dir_;
  QString uri_;
};

TEST_F(DropRefusalTest, WithoutItAWidgetThatAcceptsDropsTakesTheDrop) {
  DropTarget target;
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&target));
  const QString out = Drag(target, uri_);
  EXPECT_TRUE(out.contains(" aware=5\n")) << out.toStdString();
  EXPECT_TRUE(out.contains("status accept=1 action=XdndActionCopy")) << out.toStdString();
  EXPECT_TRUE(out.contains("selection-request target=text/uri-list")) << out.toStdString();
  EXPECT_TRUE(out.contains("finished accept=1 action=XdndActionCopy")) << out.toStdString();
  EXPECT_EQ(target.dropped, QList<QUrl>{QUrl(uri_)});
}

TEST_F(DropRefusalTest, WithItNoWindowAdvertisesOrTakesADrag) {
  DropTarget before;
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&before));
  toolkit::DropRefusal refusal;
  DropTarget after;
  after.move(560, 120);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&after));
  for (DropTarget* target : {&before, &after}) {
    const QString out = Drag(*target, uri_);
    EXPECT_TRUE(out.contains(" aware=none\n")) << out.toStdString();
    EXPECT_TRUE(out.contains("status accept=0")) << out.toStdString();
    EXPECT_FALSE(out.contains("accept=1")) << out.toStdString();
    EXPECT_FALSE(out.contains("selection-request")) << out.toStdString();
    EXPECT_EQ(target->dragEvents, 0);
    EXPECT_TRUE(target->dropped.isEmpty());
  }
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
