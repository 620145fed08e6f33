// The clipboard as an elevated host shows it to its own widgets: this binary carries the host
// executable's clipboard lookup, so the widgets library's reads bind to it as the product's do.
// Until the text-only view is shown, a paste reads what the clipboard's owner offers; once it is
// shown, whatever the owner offers, the widgets see its text alone, fields still paste that
// text, and a view handed out keeps reading the clipboard when its owner offers something else;
// handed back to the clipboard, it reads nothing and is Qt's alone to delete, also when the
// application ends with it as the clipboard's data.
#include "toolkit/qt/clipboard_text_only.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QImage>
#include <QLineEdit>
#include <QMimeData>
#include <QPointer>
#include <QTextEdit>
#include <QUrl>
#include <cstdlib>
#include <functional>
#include <memory>

static void PrintTo(const QString& s, std::ostream* os) { *os << s.toStdString(); }

namespace {

std::unique_ptr<QApplication> g_app;

const QUrl kRootFile = QUrl::fromLocalFile("/etc/shadow");

// What the widgets' own lookup hands a rich-text field's paste.
class RecordingTextEdit : public QTextEdit {
 public:
  QStringList formats;
  QList<QUrl> urls;

 protected:
  void insertFromMimeData(const QMimeData* source) override {
    formats = source->formats();
    urls = source->urls();
    QTextEdit::insertFromMimeData(source);
  }
};

// What a file manager and an editor put on the clipboard.
QMimeData* Offer(const std::function<void(QMimeData*)>& fill) {
  auto* data = new QMimeData;
  fill(data);
  return data;
}

void Everything(QMimeData* d) {
  d->setText("pasted text");
  d->setHtml("<b>pasted</b> <img src=\"file:///etc/shadow\">");
  d->setUrls({kRootFile});
  d->setData("x-special/gnome-copied-files", "copy\nfile:///etc/shadow");
}

TEST(ClipboardTextOnly, WidgetsSeeOnlyTheClipboardsTextOnceShown) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  clipboard->setMimeData(Offer(Everything));
  RecordingTextEdit before;
  before.paste();
  EXPECT_EQ(before.urls, QList<QUrl>{kRootFile});
  EXPECT_TRUE(before.formats.contains("x-special/gnome-copied-files"))
      << before.formats.join(",").toStdString();

  ASSERT_TRUE(toolkit::ShowClipboardAsTextOnly());
  struct Case {
    const char* name;
    std::function<void(QMimeData*)> fill;
    QString text;  // what both fields paste, offered as the one format
  };
  const Case cases[] = {
      {"text, HTML, URLs and files", Everything, "pasted text"},
      // Qt reads a URL-only offer's text as its URLs; the URL is all the field gets.
      {"a file URL only", [](QMimeData* d) { d->setUrls({kRootFile}); }, "file:///etc/shadow"},
      // Nothing to paste: the rich field still finds a format to look at.
      {"an image only",
       [](QMimeData* d) { d->setImageData(QImage(4, 4, QImage::Format_RGB32)); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clipboard->setMimeData(Offer(c.fill));
    RecordingTextEdit rich;
    rich.paste();
    EXPECT_EQ(rich.formats, QStringList{"text/plain"});
    EXPECT_TRUE(rich.urls.isEmpty());
    EXPECT_EQ(rich.toPlainText(), c.text);
    EXPECT_FALSE(rich.toHtml().contains("<img")) << rich.toHtml().toStdString();
    QLineEdit line;
    line.paste();
    EXPECT_EQ(line.text(), c.text);
  }

  // Held across a change of the clipboard's owner, as the engine holds it within a paste.
  const QMimeData* held = clipboard->mimeData();
  ASSERT_NE(held, nullptr);
  clipboard->setMimeData(Offer([](QMimeData* d) { d->setText("offered next"); }));
  EXPECT_EQ(held->text(), "offered next");
  EXPECT_TRUE(held->urls().isEmpty());

  // The view handed back to the clipboard becomes Qt's data: it reads nothing, not itself, and
  // Qt alone deletes it once other data comes.
  QPointer<QMimeData> handed(const_cast<QMimeData*>(held));
  clipboard->setMimeData(handed);
  EXPECT_EQ(handed->parent(), nullptr);
  EXPECT_EQ(clipboard->mimeData()->text(), "");
  QLineEdit line;
  line.paste();
  EXPECT_EQ(line.text(), "");
  clipboard->setMimeData(Offer([](QMimeData* d) { d->setText("offered again"); }));
  EXPECT_TRUE(handed.isNull());
  EXPECT_EQ(clipboard->mimeData()->text(), "offered again");
}

// Qt deletes its data at the application's end; the clipboard deletes its children before it.
TEST(ClipboardTextOnlyDeathTest, AViewStillTheClipboardsDataAtTheEndIsDeletedOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (!toolkit::ShowClipboardAsTextOnly()) std::exit(3);
        QClipboard* clipboard = QGuiApplication::clipboard();
        clipboard->setMimeData(Offer(Everything));
        clipboard->setMimeData(const_cast<QMimeData*>(clipboard->mimeData()));
        if (clipboard->mimeData()->text() != "") std::exit(4);
        g_app.reset();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace

int main(int argc, char** argv) {
  g_app = std::make_unique<QApplication>(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  const int failed = RUN_ALL_TESTS();
  g_app.reset();
  return failed;
}
