// The app's SSL gateway login against real gateways: ocserv's XML dialect in the namespaces, and
// our HTML-form gateway (tests/fixtures) for redirects, script redirects, CSRF tokens, hidden
// fields, the form body byte for byte, and the requests it must refuse. The client trusts the
// test CA only through the trust store its namespace sees.
#include <sys/stat.h>

#include <QCoreApplication>
#include <QFile>
#include <QCoro/QCoroTask>
#include <QNetworkAccessManager>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <memory>

#include "app/core/services/cstp_gateway_login.h"
#include "app/core/services/platform_vpn_service.h"
#include "app/core/utils/app_debug_log.h"
#include "tests/app_testing/fake_vpn_host.h"
#include "rig/ocserv_gateway.h"
#include "rig/rig.h"
#include "tests/app_testing/manual_scheduler.h"
#include "tests/fixtures/html_gateway.h"

namespace {

using namespace std::chrono_literals;

// Only the limit differs from the InNetns defaults. Callers give seconds (90s, 120s), which
// convert to milliseconds without loss.
rig::InNetnsOptions WithLimit(std::chrono::milliseconds limit) {
  rig::InNetnsOptions o;
  o.limit = limit;
  return o;
}

// The space matters: a form body must carry it as %20 and not as a plus sign, while the XML reply
// carries it as it is.
const QString kUser = QStringLiteral("tbq user");
// Holds the characters that the two encodings treat differently. In a form & becomes %26 and the
// apostrophe stays; in XML & becomes &amp; and the apostrophe &apos;. The last letter checks
// UTF-8: it is C3 BC on the wire in both. Changing this value means changing kPasswordForm, the
// XML reply expected in AttemptsRunInOrderAndTheDefaultFormCarriesItsFields and the list of
// secrets in InClient.
const QString kPassword = QStringLiteral("p&ss <w\"o'rd> \u00fc");
// kPassword as the form carries it.
const QByteArray kPasswordForm = "p%26ss%20%3Cw%22o'rd%3E%20%C3%BC";
const QString kGw = QStringLiteral("https://gw.tbq.test:8443");

// Everything the login wrote to the debug file and the developer log.
QStringList g_logs;
// While installed it takes the place of Qt's own handler, so Qt's messages are printed nowhere;
// that is why many checks print g_logs when they fail. The login's log callback from MakeLogin
// appends to the same list.
void CollectLogs(QtMsgType, const QMessageLogContext&, const QString& text) { g_logs << text; }

// Matches a part of a line, case-sensitively, so a case can name just the piece that matters, such
// as "refused", without the addresses or counts around it.
bool Logged(const char* text) {
  for (const QString& line : g_logs)
    if (line.contains(QLatin1String(text))) return true;
  return false;
}

// Gives each request as method and target in the order of the fixture's list, with the query kept:
// "GET /start?tgroup=staff". Comparing whole lists therefore checks the order and shows any extra
// request too.
QStringList Requests(const HtmlGateway& gw) {
  QStringList out;
  for (const GatewayRequest& r : gw.requests()) out << QString::fromLatin1(r.method + ' ' + r.target);
  return out;
}

// A plain-HTTP port that must stay untouched: it counts connections and keeps every byte.
class PlainListener {
 public:
  // A failed listen shows only through listening(), so callers check that first: a port that never
  // opened would also count no connections.
  PlainListener(const char* address, quint16 port) {
    server_.listen(QHostAddress(QString::fromLatin1(address)), port);
    QObject::connect(&server_, &QTcpServer::newConnection, [this] {
      // One signal may stand for several waiting connections, so the queue is emptied each time.
      while (QTcpSocket* s = server_.nextPendingConnection()) {
        ++connections_;
        QObject::connect(s, &QTcpSocket::readyRead, [this, s] { bytes_ += s->readAll(); });
        held_.emplace_back(s);
      }
    });
  }
  bool listening() const { return server_.isListening(); }
  int connections() const { return connections_; }
  const QByteArray& bytes() const { return bytes_; }
  // The sockets in held_ stay open, so bytes that arrive later on an earlier connection still land
  // in bytes_.
  void clear() {
    connections_ = 0;
    bytes_.clear();
  }

 private:
  // Accepted sockets are children of the server and are also owned by held_. Because held_ is
  // declared after server_ it is destroyed first, and each socket leaves its parent before the
  // server deletes its children. The other order would delete them twice.
  QTcpServer server_;
  std::vector<std::unique_ptr<QTcpSocket>> held_;
  int connections_ = 0;
  QByteArray bytes_;
};

// The test CA in the client's trust store; gw.tbq.test and other.tbq.test on two loopback
// addresses of the client namespace, where the fixtures run beside the client.
class HtmlGatewayLogin : public ::testing::Test {
 protected:
  // One certificate covers both names and both addresses, so TLS succeeds on either host and what
  // the tests see there is the login's own rule about hosts. A skip here also skips the test body.
  void SetUp() override {
    if (!rig::IsRoot()) GTEST_SKIP() << "needs root for network namespaces";
    dir_ = std::make_unique<rig::TempDir>("gwlogin");
    pki_ = rig::MakeTestPki(dir_->path(), {"127.0.0.1", "127.0.0.2"}, {"gw.tbq.test", "other.tbq.test"});
    client_ = std::make_unique<rig::Netns>("gwlogin");
    client_->InstallTrustStore(pki_.ca_pem);
    // Two loopback addresses let both hosts use the same port, 8443, so a move from one to the
    // other changes the host name alone.
    client_->WriteEtcFile("hosts", "127.0.0.1 localhost gw.tbq.test\n127.0.0.2 other.tbq.test\n");
  }

  // Runs body in the client namespace with the gateway (127.0.0.1:8443), a second host
  // (other.tbq.test:8443) and a plain-HTTP port on each host (8080) that must stay untouched.
  void InClient(const std::function<void(HtmlGateway& gw, HtmlGateway& other, PlainListener& plain,
                                         PlainListener& otherPlain)>& body) {
    // Both gateways are given this same certificate and key.
    const QString cert = QString::fromStdString(pki_.cert_pem);
    const QString key = QString::fromStdString(pki_.key_pem);
    // An ASSERT returns only from the function or lambda it stands in. A failure here ends
    // InClient, but the test that called it goes on with whatever follows the call.
    ASSERT_TRUE(rig::InNetns(*client_, [&] {
      HtmlGateway gw(QHostAddress("127.0.0.1"), 8443, cert, key);
      HtmlGateway other(QHostAddress("127.0.0.2"), 8443, cert, key);
      PlainListener plain("127.0.0.1", 8080);
      PlainListener otherPlain("127.0.0.2", 8080);
      // Checked before anything runs: a plain port that failed to bind would count no connections,
      // and the check after the body would pass without having watched anything.
      ASSERT_TRUE(gw.listening() && other.listening() && plain.listening() && otherPlain.listening());
      // g_logs is global and shared by all tests, so lines of an earlier test must go before this
      // one searches it.
      g_logs.clear();
      qInstallMessageHandler(CollectLogs);
      // An ASSERT that fails inside body returns from body alone, so the handler is still taken
      // out and the checks on ports and secrets still run.
      body(gw, other, plain, otherPlain);
      // A null handler brings Qt's default one back, so Qt messages from here on are printed again
      // and no longer collected.
      qInstallMessageHandler(nullptr);
      // Let a late connection in before the plain ports are looked at.
      rig::WaitUntil([] { QCoreApplication::processEvents(); return false; }, 100ms, 5ms);
      // Counts since the last clear(). The tests that loop over cases clear the listeners for each
      // case, and so they also check the counts themselves inside the loop. On failure the message
      // shows what was received.
      EXPECT_EQ(0, plain.connections() + otherPlain.connections())
          << (plain.bytes() + otherPlain.bytes()).constData();
      // Nothing secret in any log line.
      for (const QString& line : g_logs) {
        // The start of the password, raw and form-encoded, then the values the scripted gateways
        // hand out: session cookie, CSRF token and context cookie. The check only sees these
        // texts, so a new script should reuse them or add its own here.
        for (const char* secret : {"p&ss", "p%26ss", "S3ss10n", "tok-77", "ctx42"})
          EXPECT_FALSE(line.contains(QLatin1String(secret))) << line.toStdString();
      }
    }, WithLimit(90s)));
  }

  std::unique_ptr<rig::TempDir> dir_;
  rig::TestPki pki_;
  std::unique_ptr<rig::Netns> client_;
};

// Runs on the system scheduler, so time limits pass in real time; the tests of the limits build
// their own login on a ManualScheduler. The callback receives the lines meant for the debug file.
CstpGatewayLogin MakeLogin() {
  return CstpGatewayLogin({&Scheduler::system(), [](const QString& line) { g_logs << line; }});
}

// Follows one login through five requests: an HTTP redirect, a script redirect, the logon page,
// the form post and the page after it. Each step adds a cookie or a field, and the checks below
// follow how these pile up from request to request.
TEST_F(HtmlGatewayLogin, RedirectsScriptRedirectHiddenFieldsAndTheFormBodyByteForByte) {
  InClient([](HtmlGateway& gw, HtmlGateway& other, PlainListener&, PlainListener&) {
    // The query given here is where the form's tgroup=staff comes from later, as the page has no
    // such field. Of the cookie only "tg=1" may come back; its path and secure attributes are not
    // part of a Cookie header.
    gw.route("/portal", HtmlGateway::redirect(302, "/start?tgroup=staff").setCookie("tg=1; path=/; secure"));
    // The fragment #top must not be sent: the gateway has to see "GET
    // /+CSCOE+/real.html?tgroup=staff".
    gw.route("/start", HtmlGateway::page("<script>window.location.replace('/+CSCOE+/real.html?tgroup=staff#top')</script>")
                           .setCookie("webvpncontext=ctx42; path=/"));
    // The fields try the parser: an empty hidden username to be filled in, a type in capitals, a
    // value that needs encoding, a visible text field and a hidden field without a name. The last
    // two must not appear in the post.
    gw.route("/+CSCOE+/real.html", HtmlGateway::page(R"(<html><form method="post" action="/+webvpn+/login.html">
<input type="hidden" name="username" value="">
<input type="HIDDEN" name="csrf_token" value="tok-77">
<input type="hidden" name="group_list" value="a b&c">
<input type="text" name="visible" value="x">
<input type="hidden" value="nameless">
<input type="password" name="password">
</form></html>)"));
    // The session cookie arrives on the redirect itself, not on the page it leads to, so cookies
    // have to be gathered from each answer on the way. After a 303 the next request is a GET.
    gw.route("/+webvpn+/login.html", HtmlGateway::redirect(303, "/+webvpn+/welcome.html")
                                         .setCookie("webvpn=S3ss10n; path=/; secure; HttpOnly"));
    gw.route("/+webvpn+/welcome.html", HtmlGateway::page("welcome"));

    CstpGatewayLogin login = MakeLogin();
    // The path is given without a leading slash and is requested as /portal.
    const std::optional<QString> cookie =
        QCoro::waitFor(login._cstpAuthenticate("gw.tbq.test", 8443, "portal", kUser, kPassword));
    ASSERT_TRUE(cookie.has_value());
    // The order is that of arrival. tg and webvpncontext come from the gateway, webvpnlogin=1 and
    // CSRFtoken are the login's own additions for the post, the latter with the value of the
    // hidden csrf_token, and webvpn is the session from the answer to the post.
    EXPECT_EQ("tg=1; webvpncontext=ctx42; webvpnlogin=1; CSRFtoken=tok-77; webvpn=S3ss10n",
              cookie->toStdString());
    EXPECT_EQ(QStringList({"GET /portal", "GET /start?tgroup=staff", "GET /+CSCOE+/real.html?tgroup=staff",
                           "POST /+webvpn+/login.html", "GET /+webvpn+/welcome.html"}),
              Requests(gw));
    const QList<GatewayRequest>& r = gw.requests();
    // The checks below index r up to 4, so a wrong count has to stop the test here.
    ASSERT_EQ(5, r.size());
    EXPECT_FALSE(r[0].hasHeader("Cookie"));
    EXPECT_EQ("AnyConnect Windows 4.10.05095", r[0].header("User-Agent"));
    EXPECT_EQ("1", r[0].header("X-Aggregate-Auth"));
    EXPECT_EQ("identity", r[0].header("Accept-Encoding"));
    EXPECT_EQ("tg=1", r[1].header("Cookie"));
    EXPECT_EQ("tg=1; webvpncontext=ctx42", r[2].header("Cookie"));
    // The hidden "username" keeps its place; tgroup comes from the address; the rest in order.
    EXPECT_EQ("username=tbq%20user&csrf_token=tok-77&group_list=a%20b%26c&tgroup=staff&password=" +
                  kPasswordForm + "&Login=Login&tgcookieset=",
              r[3].body);
    EXPECT_EQ("application/x-www-form-urlencoded", r[3].header("Content-Type"));
    EXPECT_EQ("1", r[3].header("X-Transcend-Version"));
    EXPECT_EQ("tg=1; webvpncontext=ctx42; webvpnlogin=1; CSRFtoken=tok-77", r[3].header("Cookie"));
    // The length counts encoded bytes, so each space in the values counts as the three characters
    // of %20.
    EXPECT_EQ(QByteArray::number(r[3].body.size()), r[3].header("Content-Length"));
    EXPECT_EQ("tg=1; webvpncontext=ctx42; webvpnlogin=1; CSRFtoken=tok-77; webvpn=S3ss10n",
              r[4].header("Cookie"));
    EXPECT_TRUE(other.requests().isEmpty());
    // The log line names the hidden fields without their values and gives the final address
    // without its query. tgroup is listed with them although it came from the address.
    EXPECT_TRUE(g_logs.contains("CSTP HTML login final=https://gw.tbq.test:8443/+CSCOE+/real.html "
                                "post=https://gw.tbq.test:8443/+webvpn+/login.html "
                                "hidden=username,csrf_token,group_list,tgroup tg=true"))
        << g_logs.join('\n').toStdString();
    EXPECT_TRUE(g_logs.contains("CSTP HTML auth got webvpn cookie"));
  });
}

TEST_F(HtmlGatewayLogin, AttemptsRunInOrderAndTheDefaultFormCarriesItsFields) {
  InClient([](HtmlGateway& gw, HtmlGateway&, PlainListener&, PlainListener&) {
    CstpGatewayLogin login = MakeLogin();
    // A gateway that knows no page: every attempt runs and fails.
    EXPECT_FALSE(QCoro::waitFor(login._cstpAuthenticate("gw.tbq.test", 8443, "portal", kUser, kPassword)));
    // Read in pairs: the form attempt at /portal with its post to the default address, two posts
    // to /portal, the default form, and the XML exchange at the base address. The indexes below
    // rely on this order: r[1] and r[5] are form posts, r[6] and r[7] the XML exchange.
    EXPECT_EQ(QStringList({"GET /portal", "POST /+webvpn+/index.html", "POST /portal", "POST /portal",
                           "GET /+CSCOE+/logon.html", "POST /+webvpn+/index.html", "POST /", "POST /"}),
              Requests(gw));
    const QList<GatewayRequest>& r = gw.requests();
    ASSERT_EQ(8, r.size());
    // No page offered hidden fields here, so the body holds just the fields the login adds itself,
    // starting with the username.
    EXPECT_EQ("username=tbq%20user&password=" + kPasswordForm + "&Login=Login&tgcookieset=", r[1].body);
    // The default form has a field order of its own, with the credentials last and its empty
    // fields still sent, so this body differs from that of r[1] although both go to the same
    // address.
    EXPECT_EQ("tgroup=&next=&tgcookieset=&csrf_token=&Login=Login&username=tbq%20user&password=" +
                  kPasswordForm,
              r[5].body);
    // The XML exchange: init, then the reply with the default opaque and escaped credentials.
    EXPECT_EQ("webvpn=; webvpnc=; webvpnlogin=1", r[6].header("Cookie"));
    EXPECT_EQ("AnyConnect Windows 4.7.00136", r[6].header("User-Agent"));
    EXPECT_TRUE(r[6].body.contains("type=\"init\"")) << r[6].body.constData();
    EXPECT_TRUE(r[6].body.contains("<group-access>https://gw.tbq.test:8443</group-access>"));
    EXPECT_EQ("webvpnlogin=1", r[7].header("Cookie"));
    // Passes when the header is missing and when it has another value; only "identity", which the
    // HTML requests send, is ruled out.
    EXPECT_FALSE(r[7].hasHeader("Accept-Encoding") && r[7].header("Accept-Encoding") == "identity");
    // The fixture's answer held no opaque element, so an empty one is sent. In the password the
    // five XML special characters are escaped, while the space and the UTF-8 bytes go through
    // unchanged.
    EXPECT_TRUE(r[7].body.contains("<opaque is-for=\"sg\"></opaque><auth><username>tbq user</username>"
                                   "<password>p&amp;ss &lt;w&quot;o&apos;rd&gt; \xc3\xbc</password></auth>"))
        << r[7].body.constData();

    // An empty path: the default form, then the XML exchange at the base address.
    gw.clear();
    // A path of blanks alone counts as empty: the four requests for a given path drop out and only
    // the last four of the list above remain.
    EXPECT_FALSE(QCoro::waitFor(login._cstpAuthenticate("gw.tbq.test", 8443, "  ", kUser, kPassword)));
    EXPECT_EQ(QStringList({"GET /+CSCOE+/logon.html", "POST /+webvpn+/index.html", "POST /", "POST /"}),
              Requests(gw));
  });
}

// One HTML attempt per case at https://gw.tbq.test:8443/logon.
struct FormCase {
  const char* name;
  // Sets the routes for one case; it runs after the fixtures were cleared and before the login
  // starts.
  std::function<void(HtmlGateway& gw)> script;
  // Whether the attempt must return a cookie line. A case may post the form and still expect none.
  bool session;
  QStringList requests;      // what the gateway saw
  const char* logLine = "";  // a diagnostic that must appear
};

// Each case runs a single HTML attempt, so the expected requests hold no fallback to the default
// form or to XML. The plain port belongs to the same host name as the gateway: the scheme alone
// must be enough to refuse it.
TEST_F(HtmlGatewayLogin, OnTheGatewaysOwnHostNothingGoesOverHttp) {
  const QList<FormCase> cases = {
      {"meta refresh to http ends the attempt",
       [](HtmlGateway& gw) {
         gw.route("/logon", HtmlGateway::page("<meta http-equiv=\"refresh\" content=\"0; url=http://gw.tbq.test:8080/logon\">"));
       },
       false, {"GET /logon"}, "refused: not https"},
      {"form action over http is never posted to",
       [](HtmlGateway& gw) {
         gw.route("/logon", HtmlGateway::page("<form action=\"http://gw.tbq.test:8080/take\">"
                                              "<input type=\"hidden\" name=\"a\" value=\"1\"></form>"));
       },
       false, {"GET /logon"}, "CSTP HTML post to http://gw.tbq.test:8080/take refused: not https"},
      {"redirect to http on the same host ends the attempt",
       [](HtmlGateway& gw) { gw.route("/logon", HtmlGateway::redirect(302, "http://gw.tbq.test:8080/logon")); },
       false, {"GET /logon"}, "refused"},
      {"redirect to another host stops the fetch; its body is the page; a follow-up there is not taken",
       [](HtmlGateway& gw) {
         // The redirect is not followed, but its body is read as the logon page, and the relative
         // action in it resolves against the gateway. The answer to the post redirects away too;
         // that is not followed either, yet the webvpn cookie it set is enough for a session.
         GatewayResponse moved = HtmlGateway::redirect(302, "https://other.tbq.test:8443/logon");
         moved.body = "<form action=\"/+webvpn+/in\"></form>";
         gw.route("/logon", moved);
         gw.route("/+webvpn+/in", HtmlGateway::redirect(302, "https://other.tbq.test:8443/after")
                                      .setCookie("webvpn=S3ss10n"));
       },
       true, {"GET /logon", "POST /+webvpn+/in"}, "CSTP HTML redirect host changed"},
      {"a script redirect to the page itself ends the fetch",
       [](HtmlGateway& gw) {
         // Without its fragment the target is the page just fetched. Following it would only fetch
         // the same page again, so the fetch ends and this page's form is used.
         gw.route("/logon", HtmlGateway::page("<script>location.href = \"/logon#again\"</script><form action=\"/in\">"));
         gw.route("/in", HtmlGateway::page("ok").setCookie("webvpn=S3ss10n"));
       },
       true, {"GET /logon", "POST /in"}},
      {"webvpn= without a value is no session",
       [](HtmlGateway& gw) {
         // The post succeeds and a webvpn cookie is set, but its value is empty, so the cookie's
         // name alone must not count as a login.
         gw.route("/logon", HtmlGateway::page("<form action=\"/in\">"));
         gw.route("/in", HtmlGateway::page("ok").setCookie("webvpn=; path=/"));
       },
       false, {"GET /logon", "POST /in"}},
      {"a denied login",
       [](HtmlGateway& gw) {
         gw.route("/logon", HtmlGateway::page("<form action=\"/in\">"));
         gw.route("/in", HtmlGateway::page("<p>Login failed</p>"));
       },
       false, {"GET /logon", "POST /in"}, "CSTP HTML auth denied"},
      {"redirects stop after ten requests; the last target is not fetched",
       [](HtmlGateway& gw) {
         // The two pages take turns, five requests each. The tenth answer is one more redirect,
         // which is not followed; as it holds no form, the post goes to the default address and
         // finds no session.
         gw.route("/logon", HtmlGateway::redirect(302, "/loop"));
         gw.route("/loop", HtmlGateway::redirect(307, "/logon"));
       },
       false,
       {"GET /logon", "GET /loop", "GET /logon", "GET /loop", "GET /logon", "GET /loop", "GET /logon",
        "GET /loop", "GET /logon", "GET /loop", "POST /+webvpn+/index.html"}},
      {"a page under +webvpn+ without an action posts to itself",
       [](HtmlGateway& gw) {
         // The post keeps the query, "?x=1", and goes to the address after the redirect. Elsewhere
         // a page without an action falls back to /+webvpn+/index.html.
         gw.route("/logon", HtmlGateway::redirect(301, "/+webvpn+/start?x=1"));
         gw.route("/+webvpn+/start", HtmlGateway::page("<input type=\"hidden\" name=\"h\" value=\"v\">"));
       },
       false, {"GET /logon", "GET /+webvpn+/start?x=1", "POST /+webvpn+/start?x=1"}},
      {"a page asking for the XML dialect",
       [](HtmlGateway& gw) {
         // An XML answer ends the HTML attempt without a post, so the credentials are not sent in
         // a form the gateway did not offer.
         gw.route("/logon", HtmlGateway::page("<?xml version=\"1.0\"?><config-auth type=\"auth-request\"></config-auth>"));
       },
       false, {"GET /logon"}, "CSTP HTML path got XML auth-request"},
  };
  InClient([&](HtmlGateway& gw, HtmlGateway& other, PlainListener& plain, PlainListener&) {
    for (const FormCase& c : cases) {
      SCOPED_TRACE(c.name);
      gw.clear();
      other.clear();
      plain.clear();
      g_logs.clear();
      c.script(gw);
      CstpGatewayLogin login = MakeLogin();
      QNetworkAccessManager http;
      // The first address is the page to fetch, the second the one to post to when the page names
      // no action of its own. The redirect loop case shows the second in use.
      const std::optional<QString> cookie = QCoro::waitFor(login._cstpAuthHtmlForm(
          &http, false, kGw + "/logon", kGw + "/+webvpn+/index.html", kUser, kPassword));
      EXPECT_EQ(c.session, cookie.has_value());
      if (cookie) {
        EXPECT_TRUE(cookie->contains("webvpn=S3ss10n"));
      }
      EXPECT_EQ(c.requests, Requests(gw));
      EXPECT_TRUE(other.requests().isEmpty());
      // Only the gateway's own plain port is counted per case. The second host's is never cleared
      // here, so InClient's check at the end covers it for the whole loop.
      EXPECT_EQ(0, plain.connections());
      // An empty logLine means that the case expects no particular line.
      if (*c.logLine) {
        EXPECT_TRUE(Logged(c.logLine)) << g_logs.join('\n').toStdString();
      }
    }
  });
}

// One HTML attempt per case at https://gw.tbq.test:8443/logon, whose page sends the login on to
// the second host, by script or by its form's action.
struct MoveCase {
  const char* name;
  std::function<void(HtmlGateway& gw, HtmlGateway& other)> script;
  // Compared as a whole line, unlike FormCase's session, so a cookie of the wrong host or in the
  // wrong order fails the case.
  const char* session;  // the cookie line; "" = none
  QStringList gwRequests, otherRequests;
  const char* postCookie;  // the form post's Cookie header; "" = no post
  const char* logLine = "";
};

// The gateway's page sends the login on by script and sets a cookie of the gateway's own.
GatewayResponse SendOn(const char* address) {
  // The address goes unescaped into a script string in single quotes, so it must not hold a quote.
  // The cookie value ctx42 marks the first gateway: the loop below looks for it in whatever
  // reaches the second host.
  return HtmlGateway::page(QByteArray("<script>window.location.replace('") + address + "')</script>")
      .setCookie("webvpncontext=ctx42; path=/");
}

// The second host's logon page, with a cookie of its own.
GatewayResponse OtherPage(const char* form) {
  // The caller passes the opening form tag only; the hidden field and the closing tag are added
  // here. The cookie value oc9 marks the second host in the same way as ctx42 marks the first.
  return HtmlGateway::page(QByteArray(form) + "<input type=\"hidden\" name=\"h\" value=\"v\"></form>")
      .setCookie("othersid=oc9");
}

// Unlike an HTTP redirect to another host, a script redirect or a form action may take the login
// there, as long as it is https. The cases cover both ways of moving, the way back, the refusals
// and the limit on pages, and check which host's cookies go with each request.
TEST_F(HtmlGatewayLogin, TheLoginGoesOnAtAnotherHttpsHostAScriptOrTheFormNames) {
  const QList<MoveCase> cases = {
      {"a script move signs in on the second host, which never sees the first host's cookies",
       [](HtmlGateway& gw, HtmlGateway& other) {
         // The resulting cookie line has no webvpncontext: the cookies of the first host do not
         // become part of the session made on the second.
         gw.route("/logon", SendOn("https://other.tbq.test:8443/+CSCOE+/logon.html?tgroup=staff"));
         other.route("/+CSCOE+/logon.html",
                     HtmlGateway::page("<form action=\"/+webvpn+/login.html\">"
                                       "<input type=\"hidden\" name=\"csrf_token\" value=\"tok-77\"></form>")
                         .setCookie("tg=1"));
         other.route("/+webvpn+/login.html", HtmlGateway::redirect(303, "/+webvpn+/welcome.html")
                                                 .setCookie("webvpn=S3ss10n; secure"));
         other.route("/+webvpn+/welcome.html", HtmlGateway::page("welcome"));
       },
       "tg=1; webvpnlogin=1; CSRFtoken=tok-77; webvpn=S3ss10n", {"GET /logon"},
       {"GET /+CSCOE+/logon.html?tgroup=staff", "POST /+webvpn+/login.html", "GET /+webvpn+/welcome.html"},
       "tg=1; webvpnlogin=1; CSRFtoken=tok-77",
       "CSTP HTML JS redirect https://gw.tbq.test:8443/logon -> https://other.tbq.test:8443/+CSCOE+/logon.html cookies="},
      {"the gateway's form posting to the second host signs in there, without the gateway's cookies",
       [](HtmlGateway& gw, HtmlGateway& other) {
         // Here only the post crosses over; the page itself was the gateway's. The token still
         // goes along, because it comes from the form and not from a cookie of the gateway.
         gw.route("/logon", HtmlGateway::page("<form action=\"https://other.tbq.test:8443/+webvpn+/login.html\">"
                                              "<input type=\"hidden\" name=\"csrf_token\" value=\"tok-77\"></form>")
                                .setCookie("webvpncontext=ctx42"));
         other.route("/+webvpn+/login.html", HtmlGateway::redirect(303, "/+webvpn+/welcome.html")
                                                 .setCookie("webvpn=S3ss10n; secure"));
         other.route("/+webvpn+/welcome.html", HtmlGateway::page("welcome"));
       },
       "webvpnlogin=1; CSRFtoken=tok-77; webvpn=S3ss10n", {"GET /logon"},
       {"POST /+webvpn+/login.html", "GET /+webvpn+/welcome.html"}, "webvpnlogin=1; CSRFtoken=tok-77",
       "post=https://other.tbq.test:8443/+webvpn+/login.html"},
      {"a script redirect to http on another host is refused",
       [](HtmlGateway& gw, HtmlGateway&) { gw.route("/logon", SendOn("http://other.tbq.test:8080/logon")); },
       "", {"GET /logon"}, {}, "", "CSTP HTML JS redirect to http://other.tbq.test:8080/logon refused"},
      {"the moved login's form without an action posts to the configured gateway, with its own cookies",
       [](HtmlGateway& gw, HtmlGateway& other) {
         // The form has no action, so the post goes to the configured default address on the first
         // gateway. Cookies are picked by the target's host: webvpncontext returns and the second
         // host's othersid stays behind.
         gw.route("/logon", SendOn("https://other.tbq.test:8443/logon"));
         other.route("/logon", OtherPage("<form method=\"post\">"));
         gw.route("/+webvpn+/index.html", HtmlGateway::page("ok").setCookie("webvpn=S3ss10n"));
       },
       "webvpncontext=ctx42; webvpnlogin=1; webvpn=S3ss10n", {"GET /logon", "POST /+webvpn+/index.html"},
       {"GET /logon"}, "webvpncontext=ctx42; webvpnlogin=1",
       "post=https://gw.tbq.test:8443/+webvpn+/index.html"},
      {"the moved login's form posting back to the first host signs in there",
       [](HtmlGateway& gw, HtmlGateway& other) {
         gw.route("/logon", SendOn("https://other.tbq.test:8443/logon"));
         other.route("/logon", OtherPage("<form action=\"https://gw.tbq.test:8443/in\">"));
         gw.route("/in", HtmlGateway::page("ok").setCookie("webvpn=S3ss10n"));
       },
       "webvpncontext=ctx42; webvpnlogin=1; webvpn=S3ss10n", {"GET /logon", "POST /in"}, {"GET /logon"},
       "webvpncontext=ctx42; webvpnlogin=1"},
      {"the moved login's form posting over http is refused",
       [](HtmlGateway& gw, HtmlGateway& other) {
         gw.route("/logon", SendOn("https://other.tbq.test:8443/logon"));
         other.route("/logon", OtherPage("<form action=\"http://other.tbq.test:8080/in\">"));
       },
       "", {"GET /logon"}, {"GET /logon"}, "",
       "CSTP HTML post to http://other.tbq.test:8080/in refused: not https"},
      {"a login sent back and forth stops after ten pages and posts to the host of the last",
       [](HtmlGateway& gw, HtmlGateway& other) {
         // The hosts take turns from gw on, so pages 1, 3, 5, 7 and 9 are gw's and page 10 is the
         // second host's. Its relative action therefore resolves there, and the one post reaches
         // other and not gw.
         gw.route("/logon", HtmlGateway::page("<script>location.replace('https://other.tbq.test:8443/logon')</script>"
                                              "<form action=\"/in\">"));
         other.route("/logon", HtmlGateway::page("<script>location.replace('https://gw.tbq.test:8443/logon')</script>"
                                                 "<form action=\"/in\">"));
         gw.route("/in", HtmlGateway::page("ok").setCookie("webvpn=S3ss10n"));
         other.route("/in", HtmlGateway::page("ok").setCookie("webvpn=S3ss10n"));
       },
       "webvpnlogin=1; webvpn=S3ss10n", QStringList(5, "GET /logon"),
       QStringList(5, "GET /logon") << "POST /in", "webvpnlogin=1", "after the last fetch; stop"},
  };
  InClient([&](HtmlGateway& gw, HtmlGateway& other, PlainListener& plain, PlainListener& otherPlain) {
    for (const MoveCase& c : cases) {
      SCOPED_TRACE(c.name);
      gw.clear();
      other.clear();
      plain.clear();
      otherPlain.clear();
      g_logs.clear();
      c.script(gw, other);
      CstpGatewayLogin login = MakeLogin();
      QNetworkAccessManager http;
      const std::optional<QString> cookie = QCoro::waitFor(login._cstpAuthHtmlForm(
          &http, false, kGw + "/logon", kGw + "/+webvpn+/index.html", kUser, kPassword));
      // No cookie turns into an empty string, which equals the empty session of the cases that
      // expect a refusal.
      EXPECT_EQ(QString(c.session), cookie.value_or(QString()));
      EXPECT_EQ(c.gwRequests, Requests(gw));
      EXPECT_EQ(c.otherRequests, Requests(other));
      EXPECT_EQ(0, plain.connections() + otherPlain.connections());
      // Each host gets back only the cookies it set; the credentials only in the form post.
      QByteArray postCookie;
      for (const HtmlGateway* g : {&gw, &other}) {
        // The marker of the opposite host: oc9 must not reach gw, and ctx42 must not reach other.
        const QByteArray foreign = g == &gw ? "oc9" : "ctx42";
        for (const GatewayRequest& r : g->requests()) {
          EXPECT_FALSE(r.header("Cookie").contains(foreign)) << r.target.constData();
          // An equality, so it checks both ways: a post must carry the password and any other
          // request must not.
          EXPECT_EQ(r.method == "POST", r.body.contains("&password=" + kPasswordForm + "&"))
              << r.body.constData();
          if (r.method == "POST") postCookie = r.header("Cookie");
        }
      }
      // No case makes more than one post, so the cookie kept by the loop is that post's. It stays
      // empty when nothing was posted on either host.
      EXPECT_EQ(QByteArray(c.postCookie), postCookie);
      if (*c.logLine) {
        EXPECT_TRUE(Logged(c.logLine)) << g_logs.join('\n').toStdString();
      }
      // A move starts with none of the earlier host's cookies.
      if (!other.requests().isEmpty() && other.requests()[0].method == "GET") {
        EXPECT_FALSE(other.requests()[0].hasHeader("Cookie"));
      }
    }
  });
}

// The same through PlatformVpnService.connect and a fake host: the login's cookie comes from the
// host the script sent it to, and the tunnel goes to the node's own host, the only host a login
// returns nothing about; a script redirect to http fails the connect before it reaches the host.
TEST_F(HtmlGatewayLogin, ConnectTakesTheMovedLoginsCookieForTheNodesHost) {
  InClient([](HtmlGateway& gw, HtmlGateway& other, PlainListener&, PlainListener& otherPlain) {
    other.route("/logon", HtmlGateway::page("<form action=\"/in\">"));
    other.route("/in", HtmlGateway::page("ok").setCookie("webvpn=S3ss10n"));

    FakeVpnHost host(Scheduler::system());
    PlatformVpnService::Deps deps;
    // The secure store answers that it holds nothing, so the connect has only the user name and
    // password passed to it.
    deps.readSecure = [](QString) -> QCoro::Task<std::optional<QString>> { co_return std::nullopt; };
    PlatformVpnService vpn(host.messenger(), deps);
    ZuNode node;
    node.url = QStringLiteral("https://gw.tbq.test:8443/portal");
    node.port = 8443;
    node.protocol = VpnProtocol::ssl;
    // Gives an empty string for a connect that succeeded, the error code for one that failed, and
    // "never ended" if the wait ran out.
    auto run = [&] {
      auto code = std::make_shared<std::optional<QString>>();
      // The task and the result are parameters and not captures because the lambda is a temporary,
      // gone at the end of the statement, while the coroutine goes on; parameters live in the
      // coroutine's own frame. The shared pointer also keeps the result valid if the wait below
      // gives up first.
      [](QCoro::Task<void> t, std::shared_ptr<std::optional<QString>> out) -> QCoro::Task<void> {
        try {
          co_await std::move(t);
          *out = QString();
        } catch (const ChannelError& e) {
          *out = e.code();
        }
      }(vpn.connect(node, VpnProtocol::ssl, kUser, kPassword, {}, true), code);
      EXPECT_TRUE(rig::WaitUntil([&] {
        QCoreApplication::processEvents();
        return code->has_value();
      }, 60s, 5ms));
      return code->value_or("never ended");
    };

    gw.route("/portal", SendOn("https://other.tbq.test:8443/logon"));
    EXPECT_EQ("", run().toStdString());
    ASSERT_EQ(1, host.count("connect"));
    // Only cookies of the moved login are handed over; the first gateway's webvpncontext is not
    // among them. The server stays gw.tbq.test although the session cookie was set by the other
    // host.
    EXPECT_EQ("webvpnlogin=1; webvpn=S3ss10n", host.callsOf("connect")[0].text("sessionCookie").toStdString());
    EXPECT_EQ("gw.tbq.test", host.callsOf("connect")[0].text("server").toStdString());
    EXPECT_EQ(8443, host.callsOf("connect")[0].integer("port"));
    EXPECT_EQ(QStringList({"GET /portal"}), Requests(gw));
    EXPECT_EQ(QStringList({"GET /logon", "POST /in"}), Requests(other));

    gw.clear();
    other.clear();
    gw.route("/portal", SendOn("http://other.tbq.test:8080/logon"));
    EXPECT_EQ("CSTP_AUTH_FAILED", run().toStdString());
    // Still the one connect of the first run, so the failed login added none.
    EXPECT_EQ(1, host.count("connect"));
    EXPECT_TRUE(other.requests().isEmpty());
    EXPECT_EQ(0, otherPlain.connections());
    // Disposed while host, whose messenger it was given, still exists; host is declared first and
    // so is destroyed last.
    vpn.dispose();
  });
}

TEST_F(HtmlGatewayLogin, AGatewayThatNeverAnswersEndsTheAttemptAtTheLimit) {
  InClient([](HtmlGateway&, HtmlGateway&, PlainListener&, PlainListener&) {
    // Accepts and reads, never answers.
    QTcpServer silent;
    // The TCP connection comes up but the TLS handshake gets no reply, so the attempt is still
    // waiting for its connection. That makes kConnectMs the limit under test and not kResponseMs.
    ASSERT_TRUE(silent.listen(QHostAddress("127.0.0.1"), 9443));
    std::vector<std::unique_ptr<QTcpSocket>> held;
    QObject::connect(&silent, &QTcpServer::newConnection, [&] {
      while (QTcpSocket* s = silent.nextPendingConnection()) held.emplace_back(s);
    });
    // Time moves only by advance(), so the limit is reached without waiting for it in real time.
    ManualScheduler clock;
    // The debug file callback is left empty, so the line checked at the end can come only through
    // Qt's message handler.
    CstpGatewayLogin login({&clock, {}});
    QNetworkAccessManager http;
    auto task = login._cstpAuthXmlAggregate(&http, "https://gw.tbq.test:9443", kUser, kPassword);
    // The clock may move only once the attempt is really under way, which an accepted socket
    // shows.
    ASSERT_TRUE(rig::WaitUntil([&] { QCoreApplication::processEvents(); return !held.empty(); }, 5s));
    EXPECT_FALSE(task.isReady());
    clock.advance(CstpGatewayLogin::kConnectMs + 100);
    ASSERT_TRUE(rig::WaitUntil([&] { QCoreApplication::processEvents(); return task.isReady(); }, 5s));
    EXPECT_FALSE(QCoro::waitFor(std::move(task)).has_value());
    EXPECT_TRUE(Logged("CSTP XML auth error: no connection within 10 s")) << g_logs.join('\n').toStdString();
  });
}

TEST_F(HtmlGatewayLogin, AnAnswerThatNeverComesEndsTheAttemptFifteenSecondsAfterTheRequest) {
  InClient([](HtmlGateway& gw, HtmlGateway&, PlainListener&, PlainListener&) {
    GatewayResponse never;
    // Status 0 has the fixture take the request and send no answer.
    never.status = 0;
    gw.route("/logon", never);
    ManualScheduler clock;
    CstpGatewayLogin login({&clock, {}});
    QNetworkAccessManager http;
    auto task = login._cstpAuthHtmlForm(&http, false, kGw + "/logon", kGw + "/+webvpn+/index.html",
                                        kUser, kPassword);
    ASSERT_TRUE(rig::WaitUntil([&] { QCoreApplication::processEvents(); return !gw.requests().isEmpty(); }, 5s));
    // The client's own "request sent" arrives from its network thread: let it in.
    rig::WaitUntil([] { QCoreApplication::processEvents(); return false; }, 300ms, 5ms);
    // The connection came up in time: only the response limit runs now.
    clock.advance(CstpGatewayLogin::kResponseMs - 1);
    QCoreApplication::processEvents();
    EXPECT_FALSE(task.isReady());
    clock.advance(1);
    ASSERT_TRUE(rig::WaitUntil([&] { QCoreApplication::processEvents(); return task.isReady(); }, 5s));
    EXPECT_FALSE(QCoro::waitFor(std::move(task)).has_value());
    EXPECT_TRUE(Logged("no response within 15 s")) << g_logs.join('\n').toStdString();
    // Running out of time ends the attempt at once: no post follows to the default address.
    EXPECT_EQ(QStringList({"GET /logon"}), Requests(gw));
  });
}

TEST_F(HtmlGatewayLogin, AHostTheTrustStoreDoesNotVouchForGetsNoRequest) {
  // The same names and addresses, signed by a CA the client does not trust.
  const std::string strangerDir = dir_->path() + "/stranger";
  // A folder of its own keeps the second CA's files apart from those the client trusts.
  ASSERT_EQ(0, mkdir(strangerDir.c_str(), 0755));
  const rig::TestPki stranger =
      rig::MakeTestPki(strangerDir, {"127.0.0.1", "127.0.0.2"}, {"gw.tbq.test", "other.tbq.test"});
  const QString cert = QString::fromStdString(stranger.cert_pem);
  const QString key = QString::fromStdString(stranger.key_pem);
  InClient([&](HtmlGateway& gw, HtmlGateway&, PlainListener&, PlainListener&) {
    // Port 9444 of both hosts.
    HtmlGateway impostor(QHostAddress::AnyIPv4, 9444, cert, key);
    ASSERT_TRUE(impostor.listening());
    // The impostor would complete a login if asked, so the missing cookie can only come from
    // refusing its certificate. Its request list must stay empty too: the handshake has to fail
    // before a path or credentials are sent.
    impostor.route("/portal", HtmlGateway::page("<form action=\"/in\">"));
    impostor.route("/in", HtmlGateway::page("ok").setCookie("webvpn=S3ss10n"));
    CstpGatewayLogin login = MakeLogin();
    EXPECT_FALSE(QCoro::waitFor(login._cstpAuthenticate("gw.tbq.test", 9444, "portal", kUser, kPassword)));
    EXPECT_TRUE(impostor.requests().isEmpty()) << Requests(impostor).join(", ").toStdString();
    EXPECT_TRUE(Logged("CSTP HTML auth error at https://gw.tbq.test:9444/portal")) << g_logs.join('\n').toStdString();

    // The trusted gateway's form names the impostor's host: the post never gets through.
    g_logs.clear();
    gw.route("/logon", HtmlGateway::page("<form action=\"https://other.tbq.test:9444/in\">"));
    QNetworkAccessManager http;
    EXPECT_FALSE(QCoro::waitFor(login._cstpAuthHtmlForm(&http, false, kGw + "/logon",
                                                        kGw + "/+webvpn+/index.html", kUser, kPassword)));
    // The page was fetched from the trusted gateway as usual; the attempt fails only at the post.
    EXPECT_EQ(QStringList({"GET /logon"}), Requests(gw));
    EXPECT_TRUE(impostor.requests().isEmpty()) << Requests(impostor).join(", ").toStdString();
    // The error is logged under the address of the page the attempt began with, not under that of
    // the post which failed.
    EXPECT_TRUE(Logged("CSTP HTML auth error at https://gw.tbq.test:8443/logon"))
        << g_logs.join('\n').toStdString();
  });
}

// The names of a form's hidden fields are the gateway's text: in app_debug.log they stay on the
// login's one line, escaped, whatever bytes they hold.
TEST_F(HtmlGatewayLogin, HiddenFieldNamesReachTheDebugLogAsOneEscapedLine) {
  const QString path = QString::fromStdString(dir_->path()) + "/app_debug.log";
  InClient([&](HtmlGateway& gw, HtmlGateway&, PlainListener&, PlainListener&) {
    // The name holds a line break followed by what looks like the start of a new log entry, an
    // escape sequence that clears a terminal, and a backslash. Written as it is, it would add an
    // entry to the log that the login never wrote.
    gw.route("/logon", HtmlGateway::page("<form method=\"post\" action=\"/in\"><input type=\"hidden\" "
                                         "name=\"a\n[2026-01-01T08:00:00.000] b\x1b[2J\\c\" value=\"1\">"
                                         "</form>"));
    gw.route("/in", HtmlGateway::page("ok").setCookie("webvpn=S3ss10n"));
    // A real log file stands in for g_logs, as the escaping can only be judged from the lines that
    // end up on disk.
    const AppDebugLog file(Scheduler::system(), path);
    CstpGatewayLogin login({&Scheduler::system(), [&file](const QString& line) { file.append(line); }});
    QNetworkAccessManager http;
    EXPECT_TRUE(QCoro::waitFor(login._cstpAuthHtmlForm(&http, false, kGw + "/logon",
                                                       kGw + "/+webvpn+/index.html", kUser, kPassword)));
  });
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const QStringList lines = QString::fromUtf8(f.readAll()).split(u'\n', Qt::SkipEmptyParts);
  // One line for the form and one for the cookie. An unescaped line break in the name would make a
  // third.
  ASSERT_EQ(lines.size(), 2) << lines.join('\n').toStdString();
  // Compared from the end because each line starts with its time. The backslash itself is written
  // as \x5c, so a name holding the plain characters \x0a cannot be mistaken for one holding a line
  // break.
  EXPECT_TRUE(lines[0].endsWith("] CSTP HTML login final=" + kGw + "/logon post=" + kGw +
                                "/in hidden=a\\x0a[2026-01-01T08:00:00.000] b\\x1b[2J\\x5cc tg=false"))
      << lines[0].toStdString();
  EXPECT_TRUE(lines[1].endsWith("] CSTP HTML auth got webvpn cookie")) << lines[1].toStdString();
}

// ocserv speaks the XML dialect.
class OcservLogin : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!rig::IsRoot()) GTEST_SKIP() << "needs root for network namespaces";
    client_ = std::make_unique<rig::Netns>("gwlogc");
    gwns_ = std::make_unique<rig::Netns>("gwlogg");
    link_ = std::make_unique<rig::Veth>(*client_, *gwns_);
    rig::OcservOptions o = rig::SplitTunnelOptions(link_->addr_b);
    gw_ = std::make_unique<rig::OcservGateway>(*gwns_, o);
    gw_->PrepareClient(*client_);
  }
  // Members are destroyed from the last to the first: the gateway, then the link, then the two
  // namespaces they were made in.
  std::unique_ptr<rig::Netns> client_, gwns_;
  std::unique_ptr<rig::Veth> link_;
  std::unique_ptr<rig::OcservGateway> gw_;
};

TEST_F(OcservLogin, TheXmlDialectGivesACookieTheGatewayAcceptsAndAWrongPasswordGivesNone) {
  const rig::OcservGateway& gw = *gw_;
  ASSERT_TRUE(rig::InNetns(*client_, [&] {
    g_logs.clear();
    qInstallMessageHandler(CollectLogs);
    CstpGatewayLogin login = MakeLogin();
    const QString host = QString::fromStdString(gw.dns_name());
    const std::optional<QString> cookie = QCoro::waitFor(login._cstpAuthenticate(
        host, gw.tcp_port(), "", QString::fromStdString(gw.options().user),
        QString::fromStdString(gw.options().password)));
    ASSERT_TRUE(cookie.has_value()) << g_logs.join('\n').toStdString();
    // The host takes the webvpn pair out of the line.
    QString webvpn;
    // The equals sign belongs to the prefix: without it webvpnlogin=1, which is in the same line,
    // would match as well. The prefix is seven characters long, hence mid(7).
    for (const QString& pair : cookie->split("; "))
      if (pair.startsWith("webvpn=")) webvpn = pair.mid(7);
    ASSERT_FALSE(webvpn.isEmpty()) << cookie->toStdString();
    // The probe opens a session with the cookie alone, which proves that ocserv accepts it; a
    // cookie that only looks right would pass the check above. It uses the DNS name, as the login
    // did, and no CA file.
    rig::LoginRequest target = gw.LoginRequestFor();
    target.host = gw.dns_name();
    target.ca_file.clear();
    // A named object, so its session stays open until the end of the block and is there to be
    // counted below.
    rig::CstpProbe probe(target, webvpn.toStdString());
    EXPECT_TRUE(probe.connected()) << probe.status_line() << probe.error();

    const std::optional<QString> refused = QCoro::waitFor(
        login._cstpAuthenticate(host, gw.tcp_port(), "", QString::fromStdString(gw.options().user), "wrong"));
    EXPECT_FALSE(refused.has_value());
    // Only the probe's session: the refused login made none.
    EXPECT_TRUE(gw.WaitConnected(gw.options().user));
    // WaitConnected comes first so that the probe's session is listed by the time the users are
    // counted.
    EXPECT_EQ(1u, gw.Users().size());
    qInstallMessageHandler(nullptr);
    for (const QString& line : g_logs) {
      // The session cookie is new on each run, so it is looked for by its value here and not
      // through a fixed list as in InClient.
      EXPECT_FALSE(line.contains(webvpn)) << line.toStdString();
      EXPECT_FALSE(line.contains(QString::fromStdString(gw.options().password))) << line.toStdString();
    }
    // ocserv asked for the password in a round of its own and then completed.
    EXPECT_TRUE(Logged("CSTP XML auth: status=200 complete=true")) << g_logs.join('\n').toStdString();
  }, WithLimit(90s)));
}

// The same through PlatformVpnService.connect and a fake host: the cookie becomes
// "sessionCookie"; a refused login fails the connect before anything reaches the host.
TEST_F(OcservLogin, ConnectSendsTheCookieOrFailsWithCstpAuthFailedWithoutAConnect) {
  const rig::OcservGateway& gw = *gw_;
  ASSERT_TRUE(rig::InNetns(*client_, [&] {
    FakeVpnHost host(Scheduler::system());
    PlatformVpnService::Deps deps;
    deps.readSecure = [](QString) -> QCoro::Task<std::optional<QString>> { co_return std::nullopt; };
    PlatformVpnService vpn(host.messenger(), deps);
    ZuNode node;
    // The address has no path, so the login has nothing but its defaults to try.
    node.url = QString::fromStdString("https://" + gw.dns_name() + ":" + std::to_string(gw.tcp_port()));
    node.port = gw.tcp_port();
    node.protocol = VpnProtocol::ssl;

    // The flag is separate from the code because an empty code means success and cannot also stand
    // for a connect still running.
    struct Result {
      bool done = false;
      QString code;
    };
    auto run = [&](QString password) {
      auto result = std::make_shared<Result>();
      // As in the test above, task and result are parameters, so they live in the coroutine's
      // frame after the temporary lambda is gone.
      [](QCoro::Task<void> t, std::shared_ptr<Result> r) -> QCoro::Task<void> {
        try {
          co_await std::move(t);
        } catch (const ChannelError& e) {
          r->code = e.code();
        }
        r->done = true;
      }(vpn.connect(node, VpnProtocol::ssl, QString::fromStdString(gw.options().user), password, {}, true),
        result);
      EXPECT_TRUE(rig::WaitUntil([&] {
        QCoreApplication::processEvents();
        return result->done;
      }, 60s, 5ms));
      // After a timeout the code is empty, just as after success; the failed expectation above is
      // what tells the two apart.
      return result->code;
    };

    // The wrong password goes first, so that a count of 0 shows that nothing at all has reached
    // the host.
    EXPECT_EQ("CSTP_AUTH_FAILED", run("wrong").toStdString());
    EXPECT_EQ(0, host.count("connect"));

    EXPECT_EQ("", run(QString::fromStdString(gw.options().password)).toStdString());
    ASSERT_EQ(1, host.count("connect"));
    const QString cookie = host.callsOf("connect")[0].text("sessionCookie");
    QString webvpn;
    for (const QString& pair : cookie.split("; "))
      if (pair.startsWith("webvpn=")) webvpn = pair.mid(7);
    rig::LoginRequest target = gw.LoginRequestFor();
    target.host = gw.dns_name();
    target.ca_file.clear();
    // The cookie is tested on the real gateway because the fake host only records the call and
    // opens no tunnel. The probe is a temporary, and its session ends with this statement.
    EXPECT_TRUE(rig::CstpProbe(target, webvpn.toStdString()).connected()) << cookie.toStdString();
    vpn.dispose();
  }, WithLimit(120s)));
}

}  // namespace
