// The web view plug-in on the real QtWebEngine, under a real X server, against a local
// plain-HTTP page: it loads, answers scripts, never sends the extra headers in the clear, and
// keeps pages from opening windows or handing links to other programs.
#include <gtest/gtest.h>

#include <QWidget>

#include "tests/fixtures/plain_http_server.h"
#ifdef TBQ_WEB_VIEW_HTTPS
#include "tests/fixtures/api_fixture_server.h"
#endif
#include "toolkit/qt/plugins/qt_web_view.h"
#include "ui_test_support.h"
#include "web_engine_main.h"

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

#ifdef TBQ_WEB_VIEW_HTTPS
using fixtures::FixtureAnswer;

FixtureAnswer Html(const QByteArray& body) {
  return FixtureAnswer::text(200, body, "text/html; charset=utf-8");
}

int Count(const fixtures::ApiFixtureServer& server, const char* path) {
  return static_cast<int>(server.requestsTo("GET", path).size());
}

// Every request to path so far came without the bearer.
void ExpectNoBearer(const fixtures::ApiFixtureServer& server, const char* path) {
  for (const auto& request : server.requestsTo("GET", path)) {
    EXPECT_FALSE(request.hasHeader("Authorization")) << path << " listener " << request.listener;
  }
}

TEST(QtWebViewHttps, TheBearerGoesWithTheLoadButNotToSubResourcesLinksOrRedirectsElsewhere) {
  if (!BrowserTrustProblem().empty()) GTEST_SKIP() << BrowserTrustProblem();
  fixtures::ApiFixtureServer::Options options;
  options.listeners = 2;  // two ports: two origins
  fixtures::ApiFixtureServer server(options);
  const QByteArray other = server.baseUrl(1).toUtf8();
  server.always("GET", "/page",
                Html("<title>p</title><img src='/pixel.png'><a id=other href='" + other +
                     "/landing'>o</a>"));
  server.always("GET", "/landing", Html("<title>l</title>"));
  server.always("GET", "/go", FixtureAnswer::redirect(server.baseUrl(1) + "/landed"));
  server.always("GET", "/landed", Html("<title>d</title>"));
  const toolkit::WebView::Headers bearer{{"Authorization", "Bearer t0ken"}};

  toolkit::QtWebViewFactory factory;
  auto page = Load(factory, QUrl(server.baseUrl(0) + "/page"), bearer);
  ASSERT_TRUE(page->view);
  EXPECT_TRUE(page->ok);
  ASSERT_EQ(Count(server, "/page"), 1);
  EXPECT_EQ(server.requestsTo("GET", "/page")[0].header("Authorization"), "Bearer t0ken");
  ASSERT_TRUE(PumpUntil([&] { return Count(server, "/pixel.png") > 0; }));
  ExpectNoBearer(server, "/pixel.png");

  Script(*page->view, "document.getElementById('other').click(); 'clicked'");
  ASSERT_TRUE(PumpUntil([&] { return Count(server, "/landing") > 0; }));
  ExpectNoBearer(server, "/landing");

  // The engine would follow the redirect with the bearer; the view stops that request and
  // loads the target afresh, so the page still arrives and reports once.
  page->view->SetRequestHeaders(bearer);
  const int finishedBefore = page->finished;
  page->view->LoadUrl(QUrl(server.baseUrl(0) + "/go"));
  ASSERT_TRUE(PumpUntil([&] { return page->finished > finishedBefore && page->ok; }));
  ASSERT_EQ(Count(server, "/go"), 1);
  EXPECT_EQ(server.requestsTo("GET", "/go")[0].header("Authorization"), "Bearer t0ken");
  EXPECT_EQ(Count(server, "/landed"), 1);
  ExpectNoBearer(server, "/landed");
  EXPECT_EQ(page->view->Url(), QUrl(server.baseUrl(1) + "/landed"));
  EXPECT_EQ(Script(*page->view, "document.title"), "d");

  // An empty map removes the headers from the next load.
  page->view->SetRequestHeaders({});
  page->view->LoadUrl(QUrl(server.baseUrl(0) + "/page"));
  ASSERT_TRUE(PumpUntil([&] { return Count(server, "/page") == 2; }));
  EXPECT_FALSE(server.requestsTo("GET", "/page")[1].hasHeader("Authorization"));
}
#endif

}  // namespace
