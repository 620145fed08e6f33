// The web view plug-in on the real QtWebEngine, under a real X server, against a local
// plain-HTTP page: it loads, answers scripts, never sends the extra headers in the clear, and
// keeps pages from opening windows or handing links to other programs.
#include <gtest/gtest.h>

#include <unistd.h>

#include <QApplication>
#include <QWidget>

#include "tests/fixtures/plain_http_server.h"
#include "toolkit/qt/plugins/qt_web_view.h"
#include "ui_test_support.h"

namespace {

constexpr char kPage[] =
    "<!doctype html><html><head><meta charset=utf-8><title>门户</title></head>"
    "<body style='height:1500px'><a id=out href='larkspan://import?zu_url=x'>x</a></body></html>";

struct Loaded {
  std::unique_ptr<toolkit::WebView> view;
  std::unique_ptr<QWidget> window;
  int finished = 0;
  bool ok = false;
};

std::unique_ptr<Loaded> Load(toolkit::QtWebViewFactory& factory, const QUrl& url,
                             const toolkit::WebView::Headers& headers) {
  auto loaded = std::make_unique<Loaded>();
  QString error;
  loaded->view = factory.Create(&error);
  EXPECT_TRUE(loaded->view) << error.toStdString();
  if (!loaded->view) return loaded;
  loaded->window = std::make_unique<QWidget>();
  loaded->view->Widget()->setParent(loaded->window.get());
  loaded->window->resize(400, 300);
  loaded->view->Widget()->resize(400, 300);
  loaded->window->show();
  Loaded* raw = loaded.get();
  loaded->view->SetPageFinishedCallback([raw](const QUrl&, bool ok) {
    ++raw->finished;
    raw->ok = ok;
  });
  loaded->view->SetRequestHeaders(headers);
  loaded->view->LoadUrl(url);
  EXPECT_TRUE(PumpUntil([raw] { return raw->finished > 0; }, std::chrono::seconds(30)));
  return loaded;
}

QString Script(toolkit::WebView& view, const QString& script) {
  QVariant value;
  bool done = false;
  view.RunScript(script, [&](const QVariant& v, const QString&) {
    value = v;
    done = true;
  });
  EXPECT_TRUE(PumpUntil([&] { return done; })) << script.toStdString();
  return value.toString();
}

TEST(QtWebView, AnHttpPageLoadsAndAnswersScriptsButNeverGetsTheHeaders) {
  fixtures::PlainHttpServer server;
  server.answer(200, kPage, {{"Content-Type", "text/html; charset=utf-8"}});
  toolkit::QtWebViewFactory factory;
  auto page = Load(factory, QUrl(server.baseUrl() + "/home"),
                   {{"Authorization", "Bearer s3cret"}, {"X-Client", "1"}});
  ASSERT_TRUE(page->view);
  EXPECT_TRUE(page->ok);

  ASSERT_FALSE(server.requests().isEmpty());
  for (const auto& request : server.requests()) {
    EXPECT_FALSE(request.hasHeader("Authorization")) << request.target.toStdString();
    EXPECT_FALSE(request.hasHeader("X-Client")) << request.target.toStdString();
  }
  EXPECT_EQ(Script(*page->view, "document.title"), "门户");
  EXPECT_GE(Script(*page->view, "document.documentElement.scrollHeight.toString()").toInt(), 1500);
}

TEST(QtWebView, PagesOpenNoWindowsAndHandNoLinksToOtherPrograms) {
  fixtures::PlainHttpServer server;
  server.answer(200, kPage, {{"Content-Type", "text/html; charset=utf-8"}});
  toolkit::QtWebViewFactory factory;
  auto page = Load(factory, QUrl(server.baseUrl() + "/home"), {});
  ASSERT_TRUE(page->view);
  const QUrl before = page->view->Url();

  EXPECT_EQ(Script(*page->view, "String(window.open('/popup') === null)"), "true");
  Script(*page->view, "document.getElementById('out').click(); 'clicked'");
  PumpUntil([] { return false; }, std::chrono::milliseconds(500));
  EXPECT_EQ(page->view->Url(), before);
  for (const auto& request : server.requests()) EXPECT_NE(request.target, "/popup");
}

}  // namespace

int main(int argc, char** argv) {
  // As the host starts it: shared GL contexts before the application, no sandbox for root.
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  if (geteuid() == 0) qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
