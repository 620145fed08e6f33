// The web view plug-in on the real QtWebEngine, under a real X server, against local pages: it
// loads, answers scripts, loads a page again when the network changes under it, never sends the
// extra headers in the clear or elsewhere, keeps pages from opening windows or handing links to
// other programs, and as root keeps to its origins and opens no file chooser.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QHostAddress>
#include <QTcpServer>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "tests/fixtures/plain_http_server.h"
#ifdef TBQ_WEB_VIEW_HTTPS
#include "tests/fixtures/api_fixture_server.h"
#endif
#include "toolkit/plugins/url_launcher.h"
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
  QString error;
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
  loaded->view->SetPageFinishedCallback([raw](const QUrl&, bool ok, const QString& error) {
    ++raw->finished;
    raw->ok = ok;
    raw->error = error;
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

TEST(QtWebView, APageThatDoesNotLoadIsReportedOnceWithTheEnginesReason) {
  QTcpServer closed;
  ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
  const QString refusing = "http://127.0.0.1:" + QString::number(closed.serverPort()) + "/";
  closed.close();
  fixtures::PlainHttpServer empty;
  empty.answer(404, "", {{"Content-Type", "text/html; charset=utf-8"}});
  const struct {
    QString address;
    QString error;
  } cases[] = {
      {refusing, "net::ERR_CONNECTION_REFUSED (connection error -102)"},
      {empty.baseUrl() + "/gone", "HTTP status 404"},  // no body: the engine shows its own page
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address.toStdString());
    toolkit::QtWebViewFactory factory;
    auto page = Load(factory, QUrl(c.address), {});
    ASSERT_TRUE(page->view);
    // The engine's error page loads after the failure; it is not a second report.
    PumpUntil([] { return false; }, std::chrono::milliseconds(1000));
    EXPECT_EQ(page->finished, 1);
    EXPECT_FALSE(page->ok);
    EXPECT_EQ(page->error, c.error);
  }
}

// SYNs that a full listener dropped, in this process's network namespace.
long ListenOverflows() {
  std::ifstream in("/proc/self/net/netstat");
  for (std::string names, values; std::getline(in, names) && std::getline(in, values);) {
    if (names.rfind("TcpExt:", 0) != 0) continue;
    std::istringstream n(names), v(values);
    for (std::string name, value; n >> name && v >> value;) {
      if (name == "ListenOverflows") return std::stol(value);
    }
  }
  return -1;
}

// A listener on 127.0.0.1 whose queue of one is full: the kernel drops each SYN that comes,
// so a connection to it stays being made.
class HeldListener {
 public:
  HeldListener() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    filler_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ok_ = bind(listener_, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
          listen(listener_, 0) == 0 &&
          getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) == 0 &&
          connect(filler_, reinterpret_cast<sockaddr*>(&address), size) == 0;
    port_ = ntohs(address.sin_port);
  }
  ~HeldListener() {
    close(filler_);
    close(listener_);
  }
  bool ok() const { return ok_; }
  QUrl Url(const char* path) const {
    return QUrl("http://127.0.0.1:" + QString::number(port_) + path);
  }

 private:
  int listener_ = -1, filler_ = -1;
  uint16_t port_ = 0;
  bool ok_ = false;
};

// In a network namespace of its own: the view's load is held while an address comes up, and
// the callback that is told of the load again asks for another page or ends the view. 0 when
// the view did no harm; otherwise what went wrong is on stderr.
int LoadAgainTellsACallbackThat(bool endsTheView) {
  const auto fail = [](const char* what) {
    std::fprintf(stderr, "%s\n", what);
    return 1;
  };
  if (unshare(CLONE_NEWNET) != 0) return fail("no network namespace");
  if (std::system("ip link set lo up") != 0) return fail("lo does not come up");
  fixtures::PlainHttpServer server;
  server.answer(200, kPage, {{"Content-Type", "text/html; charset=utf-8"}});
  const QUrl other(server.baseUrl() + "/other");
  HeldListener held;
  if (!held.ok()) return fail("no held listener");

  toolkit::QtWebViewFactory factory;
  QString error;
  std::unique_ptr<toolkit::WebView> view = factory.Create(&error);
  if (!view) return fail("no view");
  QWidget window;
  view->Widget()->setParent(&window);
  window.resize(400, 300);
  window.show();
  int again = 0;
  QUrl loaded;
  view->SetPageFinishedCallback([&](const QUrl& url, bool ok, const QString&) {
    if (ok) loaded = url;
  });
  view->SetLoadingAgainCallback([&](const QUrl&) {
    ++again;
    if (endsTheView) {
      view.reset();
    } else {
      view->LoadUrl(other);
    }
  });
  const long dropped = ListenOverflows();
  view->LoadUrl(held.Url("/held"));
  if (!PumpUntil([&] { return ListenOverflows() > dropped; }, std::chrono::seconds(20))) {
    return fail("the engine never connected to the held listener");
  }
  // The machine's network changes while the engine is connecting.
  if (std::system("ip addr add 198.19.213.1/32 dev lo") != 0) return fail("no address added");
  if (!PumpUntil([&] { return again > 0; }, std::chrono::seconds(20))) {
    return fail("the view never loaded again");
  }
  if (!endsTheView &&
      !PumpUntil([&] { return loaded == other; }, std::chrono::seconds(20))) {
    return fail("the page the callback asked for never loaded");
  }
  PumpUntil([] { return false; }, std::chrono::milliseconds(1000));
  if (again != 1) return fail("loaded again more than once");
  if (view && view->Url() != other) return fail("the held address took the other page's place");
  return 0;
}

TEST(QtWebViewDeathTest, ACallbackToldOfALoadAgainMayLoadAnotherPageOrEndTheView) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace of its own";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const bool endsTheView : {false, true}) {
    SCOPED_TRACE(endsTheView ? "ends the view" : "loads another page");
    EXPECT_EXIT(
        {
          const int code = LoadAgainTellsACallbackThat(endsTheView);
          std::fflush(nullptr);
          _exit(code);  // no exit handlers: the engine is still running
        },
        ::testing::ExitedWithCode(0), "");
  }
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

// As root a page's file chooser would browse the whole machine: it never opens. Unelevated the
// same click opens the dialog, which shows that the click reached the page's file input.
TEST(QtWebView, AnElevatedViewOpensNoFileChooser) {
  fixtures::PlainHttpServer server;
  server.answer(200,
                "<!doctype html><input id=f type=file style='position:fixed;left:0;top:0;"
                "width:300px;height:80px'><script>document.getElementById('f').onclick="
                "()=>{window.clicked=(window.clicked||0)+1}</script>",
                {{"Content-Type", "text/html; charset=utf-8"}});
  for (const bool elevated : {false, true}) {
    SCOPED_TRACE(elevated ? "elevated" : "unelevated");
    toolkit::QtWebViewFactory factory({elevated, nullptr, {}});
    auto page = Load(factory, QUrl(server.baseUrl() + "/form"), {});
    ASSERT_TRUE(page->view);
    bool dialog = false;
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [&] {
      if (QWidget* modal = QApplication::activeModalWidget()) {
        dialog = true;
        modal->close();
      }
    });
    closer.start(50);
    QWidget* input = page->view->Widget()->focusProxy();
    ASSERT_NE(input, nullptr);
    // Clicked until the page saw it (the first frame may not be up yet).
    ASSERT_TRUE(PumpUntil([&] {
      QTest::mouseClick(input, Qt::LeftButton, {}, QPoint(40, 40));
      return dialog || PumpUntil([] { return false; }, std::chrono::milliseconds(300)) ||
             Script(*page->view, "String(window.clicked||0)") != "0";
    }, std::chrono::seconds(20)));
    PumpUntil([&] { return dialog; }, std::chrono::seconds(elevated ? 1 : 10));
    EXPECT_EQ(dialog, !elevated);
  }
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

// Records what an elevated view hands to the user's browser.
class RecordingLauncher final : public toolkit::UrlLauncher {
 public:
  bool Launch(const QUrl& url) override {
    launched << url;
    return true;
  }
  QList<QUrl> launched;
};

// As root a view keeps to the origin it was asked to load and the service's API origin: a link
// or a redirect elsewhere (with the bearer or without) goes to the launcher, and the page stays.
TEST(QtWebViewHttps, AnElevatedViewHandsOtherOriginsToTheLauncher) {
  if (!BrowserTrustProblem().empty()) GTEST_SKIP() << BrowserTrustProblem();
  fixtures::ApiFixtureServer::Options options;
  options.listeners = 3;  // the page's origin, another one, the service's API
  fixtures::ApiFixtureServer server(options);
  const QString other = server.baseUrl(1), api = server.baseUrl(2);
  server.always("GET", "/page",
                Html("<title>p</title><a id=inner href='/inner'>i</a><a id=other href='" +
                     other.toUtf8() + "/landing'>o</a><a id=api href='" + api.toUtf8() +
                     "/api-page'>a</a>"));
  for (const char* path : {"/inner", "/landing", "/landed", "/api-page"}) {
    server.always("GET", path, Html(QByteArray("<title>") + path + "</title>"));
  }
  server.always("GET", "/go", FixtureAnswer::redirect(other + "/landed"));
  RecordingLauncher launcher;
  toolkit::QtWebViewFactory factory({true, &launcher, {}});
  factory.SetServiceOrigin(QUrl(api + "/api/v1/"));
  auto page = Load(factory, QUrl(server.baseUrl(0) + "/page"), {});
  ASSERT_TRUE(page->view);
  ASSERT_TRUE(page->ok);
  const QUrl start = page->view->Url();
  // One address per second at most: a page that navigates in a loop opens one browser.
  const auto handedOff = [&](const QUrl& url) {
    const bool ok = PumpUntil([&] { return !launcher.launched.isEmpty(); });
    const QUrl got = ok ? launcher.launched.takeFirst() : QUrl();
    PumpUntil([] { return false; }, std::chrono::milliseconds(1100));
    EXPECT_TRUE(launcher.launched.isEmpty());
    return got == url;
  };

  Script(*page->view, "document.getElementById('other').click(); 'clicked'");
  EXPECT_TRUE(handedOff(QUrl(other + "/landing")));
  EXPECT_EQ(page->view->Url(), start);
  Script(*page->view, "location.href = '" + other + "/landing?1'; setTimeout(() => " +
                          "location.href = '" + other + "/landing?2', 50); 'moved'");
  EXPECT_TRUE(handedOff(QUrl(other + "/landing?1")));
  EXPECT_EQ(page->view->Url(), start);

  // The redirect, with the bearer (which the view stops and loads afresh) and without.
  for (const bool bearer : {true, false}) {
    SCOPED_TRACE(bearer ? "with bearer" : "without");
    page->view->SetRequestHeaders(bearer ? toolkit::WebView::Headers{{"Authorization", "Bearer t"}}
                                         : toolkit::WebView::Headers{});
    page->view->LoadUrl(QUrl(server.baseUrl(0) + "/go"));
    EXPECT_TRUE(handedOff(QUrl(other + "/landed")));
    EXPECT_NE(page->view->Url(), QUrl(other + "/landed"));
  }
  EXPECT_EQ(Count(server, "/landing"), 0);
  EXPECT_EQ(Count(server, "/landed"), 0);

  // Its own origin and the API's load in the view.
  const auto lands = [&](const std::function<void()>& go, const QUrl& url) {
    const int finished = page->finished;
    go();
    return PumpUntil([&] { return page->finished > finished && page->ok; }) &&
           page->view->Url() == url;
  };
  const auto run = [&](const char* script) { return [&, script] { Script(*page->view, script); }; };
  ASSERT_TRUE(lands([&] { page->view->LoadUrl(start); }, start));
  ASSERT_TRUE(lands(run("document.getElementById('api').click(); 'clicked'"),
                    QUrl(api + "/api-page")));
  ASSERT_TRUE(lands(run("history.back(); 'back'"), start));
  ASSERT_TRUE(lands(run("document.getElementById('inner').click(); 'clicked'"),
                    QUrl(server.baseUrl(0) + "/inner")));
  EXPECT_TRUE(launcher.launched.isEmpty());
}
#endif

}  // namespace
