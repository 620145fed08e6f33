/*
 * Logs in to a gateway by two or four attempts in turn and returns the first session cookie text
 * found. authenticate builds the list, and htmlForm or xmlAggregate runs each entry on a fresh
 * network client; both send their requests through send, which applies the https rule, the limits
 * and the strict UTF-8 check. Cookies live in jars owned by the running attempt, so none carry
 * over to the next. A failure inside an attempt is thrown, caught there, logged and turned into an
 * empty result, which moves the list on.
 */
#include "app/core/services/cstp_gateway_login.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrlQuery>
#include <map>
#include <memory>
#include <stdexcept>

#include "app/core/services/cstp_login_page.h"
#include "app/core/services/limited_reply.h"
#include "app/core/utils/dev_log.h"

using namespace cstp_login_page;

namespace {

const char kTag[] = "PlatformVpnService";
// Page requests of one HTML attempt, script and HTTP redirects between them counted alike.
constexpr int kPageFetches = 10;
// Names the same client version as the version element in kXmlHead, so the header and the body of
// an XML post agree; change them together.
const QByteArray kXmlAgent = "AnyConnect Windows 4.7.00136";
const QByteArray kHtmlAgent = "AnyConnect Windows 4.10.05095";
// Leaves config-auth open: %1 takes "init" or "auth-reply", and the code that appends the rest
// must also append the closing tag.
const QString kXmlHead = QStringLiteral(
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><config-auth client=\"vpn\" type=\"%1\" "
    "aggregate-auth-version=\"2\"><version who=\"vpn\">4.7.00136</version><device-id>win</device-id>");

// Carries its text as UTF-8, which errorText reads back, so non-Latin text survives the trip
// through what().
class LoginError : public std::runtime_error {
 public:
  explicit LoginError(const QString& what) : std::runtime_error(what.toStdString()) {}
};

QString errorText(const std::exception& e) { return QString::fromStdString(e.what()); }

// Addresses in log lines go without query, fragment and user info: those may carry tokens.
QString forLog(const QUrl& url) {
  return url.toString(QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo);
}

// Other 3xx answers, 304 for one, are handled as ordinary pages.
bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Cookies by the host that set them: a request carries only its own host's.
using HostJars = std::map<QString, CookieJar>;
// Creates an empty jar on first use. References into a std::map stay valid when other hosts are
// added, which htmlForm relies on while it holds one jar and looks up another. The port is not
// part of the key, so two ports of one host share a jar.
CookieJar& jarOf(HostJars& jars, const QUrl& url) { return jars[url.host().toLower()]; }

struct Response {
  int status = 0;
  QString body;
  QString location;  // trimmed; empty when absent
};

using Headers = QList<QPair<QByteArray, QByteArray>>;

// One request on the attempt's client; the response's cookies go into the jar. Throws LoginError
// for a transport failure, a limit, or a body that is not UTF-8.
QCoro::Task<Response> send(QNetworkAccessManager* http, Scheduler* scheduler, QByteArray method,
                           QUrl url, Headers headers, QByteArray body, CookieJar* jar) {
  // Nothing goes out over http; the client's TLS checks the chain and the host name.
  if (!isHttpsToHost(url)) throw LoginError(QStringLiteral("refused to send to ") + forLog(url));
  QNetworkRequest request(url);
  // Redirects and cookies are left to the callers. If Qt followed a redirect itself, the host and
  // https tests in htmlForm would be skipped for that hop, and the cookies of the answer in
  // between would not reach the jar.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
  request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
  for (const auto& [name, value] : headers) request.setRawHeader(name, value);
  // The frame owns the reply, so a throw below also destroys it. http is only borrowed and must
  // outlive this task. Any method other than "POST" is sent as a GET, without the body.
  std::unique_ptr<QNetworkReply> reply(method == "POST" ? http->post(request, body) : http->get(request));
  const LimitedReply answer = co_await waitForLimitedReply(
      reply.get(), *scheduler,
      ReplyLimits{.connectMs = CstpGatewayLogin::kConnectMs,
                  .responseMs = CstpGatewayLogin::kResponseMs,
                  .maxBodyBytes = CstpGatewayLogin::kMaxPageBytes});
  // Tested before status and headers are read, since a failed transfer may have left them missing
  // or incomplete.
  if (!answer.failure.isEmpty()) throw LoginError(answer.failure);
  Response r;
  r.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  // Qt joins repeated Set-Cookie headers with line feeds.
  const QByteArray cookies = reply->rawHeader("Set-Cookie");
  // Splitting at commas would break cookies whose Expires date contains one. The jar is filled
  // before the UTF-8 check, so cookies are kept even when the body then causes a throw.
  if (!cookies.isEmpty()) collectSetCookies(cookies.split('\n'), *jar);
  r.location = QString::fromUtf8(reply->rawHeader("Location")).trimmed();
  std::optional<QString> text = decodeUtf8Strict(answer.body);
  if (!text) throw LoginError(QStringLiteral("response body is not valid UTF-8"));
  r.body = *text;
  co_return r;
}

QString names(const OrderedTextMap& map) { return map.names().join(QLatin1Char(',')); }
QString flag(bool on) { return on ? QStringLiteral("true") : QStringLiteral("false"); }

// Runs one exchange on one address: an init post, then up to kXmlReplies posts with the
// credentials, all sharing one jar. After each reply a session is looked for, first among the
// cookies and then in the body.
QCoro::Task<std::optional<QString>> xmlAggregate(CstpGatewayLogin::Deps deps,
                                                 QNetworkAccessManager* http, QString address,
                                                 QString username, QString password) {
  try {
    const QUrl url(address);
    CookieJar jar;
    const QByteArray init = (kXmlHead.arg(QStringLiteral("init")) + QStringLiteral("<group-access>") +
                             xmlEscape(address) + QStringLiteral("</group-access></config-auth>"))
                                .toUtf8();
    // Setting Accept-Encoding by hand turns off Qt's own decompression, so "identity" asks for a
    // body that needs none. The jar is still empty here, hence the fixed Cookie text.
    Headers headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                       {"Accept", "*/*"},
                       {"Accept-Encoding", "identity"},
                       {"X-Transcend-Version", "1"},
                       {"X-Aggregate-Auth", "1"},
                       {"X-Support-HTTP-Auth", "true"},
                       {"User-Agent", kXmlAgent},
                       {"Cookie", "webvpn=; webvpnc=; webvpnlogin=1"}};
    // Only the body and the cookies of this answer are used; its status is not tested.
    const Response first =
        co_await send(http, deps.scheduler, QByteArray("POST"), url, headers, init, &jar);

    // A gateway that takes one field per round (ocserv) answers the first reply with another
    // request; it gets one more reply, with its new opaque element and the cookies it set.
    Response last = first;
    // With kXmlReplies at 2, an exchange makes at most three posts: the init, a reply to it, and a
    // second reply if the first was answered by another auth-request. Each round sends both user
    // name and password, since the code does not look at which field was asked for.
    for (int round = 1; round <= CstpGatewayLogin::kXmlReplies; ++round) {
      const QByteArray reply =
          (kXmlHead.arg(QStringLiteral("auth-reply")) +
           QStringLiteral("<session-token></session-token><session-id></session-id>") +
           opaqueElement(last.body) + QStringLiteral("<auth><username>") + xmlEscape(username) +
           QStringLiteral("</username><password>") + xmlEscape(password) +
           QStringLiteral("</password></auth></config-auth>"))
              .toUtf8();
      // Once the gateway has set a cookie, the jar's line replaces the plain webvpnlogin=1 instead
      // of adding to it.
      const Headers replyHeaders = {
          {"Content-Type", "application/x-www-form-urlencoded"},
          {"Accept", "*/*"},
          {"X-Transcend-Version", "1"},
          {"X-Aggregate-Auth", "1"},
          {"X-Support-HTTP-Auth", "true"},
          {"User-Agent", kXmlAgent},
          {"Cookie", jar.isEmpty() ? QByteArray("webvpnlogin=1") : cookieLine(jar).toLatin1()}};
      last = co_await send(http, deps.scheduler, QByteArray("POST"), url, replyHeaders, reply,
                           &jar);
      DevLog(kTag, QStringLiteral("CSTP XML auth: status=%1 complete=%2 cookies=%3")
                       .arg(last.status)
                       .arg(flag(isComplete(last.body)), names(jar)));
      if (std::optional<QString> session = webvpnCookieJar(jar)) co_return session;
      // A token found in the body is put into cookie form, so callers get the same kind of text
      // from either source.
      if (std::optional<QString> token = completedSessionToken(last.body))
        co_return QStringLiteral("webvpn=") + *token;
      // Only a further auth-request earns another round; after any other answer the password is
      // not sent again.
      if (!isXmlAuthRequest(last.body)) break;
    }
    co_return std::nullopt;
  } catch (const std::exception& e) {
    DevLog(kTag, QStringLiteral("CSTP XML auth error: ") + errorText(e));
    co_return std::nullopt;
  }
}

// Works in three stages: fetch pages until one no longer redirects, build the form from that page,
// then post it and follow its redirects. current is the address that the page's form is read
// against, and post is the one that receives the credentials. They may be on different hosts, so
// each stage picks its jar by host.
QCoro::Task<std::optional<QString>> htmlForm(CstpGatewayLogin::Deps deps,
                                             QNetworkAccessManager* http, bool withDefaultFields,
                                             QString logonAddress, QString fallbackPostAddress,
                                             QString username, QString password) {
  // deps is a by-value parameter and lives in the coroutine frame, so this reference holds across
  // each co_await.
  auto debugFile = [&deps](const QString& line) {
    if (deps.appendDebugFile) deps.appendDebugFile(line);
  };
  const QUrl logon(logonAddress);
  try {
    HostJars jars;
    QUrl current = logon;
    QString page;
    // redirects goes up only when a hop is accepted, so with kPageFetches at 10 it runs from 0 to
    // 9 and the tenth request is the last. A break leaves current at the page just read; running
    // out leaves it at the last accepted target, whose page was not fetched.
    for (int redirects = 0; redirects < kPageFetches;) {
      Headers headers = {{"User-Agent", kHtmlAgent},
                         {"X-Transcend-Version", "1"},
                         {"X-Aggregate-Auth", "1"},
                         {"Accept", "*/*"},
                         {"Accept-Encoding", "identity"}};
      // Looked up anew on each pass, because a script redirect may have moved to another host.
      CookieJar& jar = jarOf(jars, current);
      if (!jar.isEmpty()) headers.append({"Cookie", cookieLine(jar).toLatin1()});
      const Response r = co_await send(http, deps.scheduler, QByteArray("GET"), current, headers,
                                       QByteArray(), &jar);
      // Set for redirect answers too, so a break further down goes on with the body that came with
      // the redirect.
      page = r.body;
      QUrl target;
      if (isRedirect(r.status)) {
        if (r.location.isEmpty()) break;
        // Resolves a relative Location: "c.html" received from /a/b becomes /a/c.html on the same
        // host.
        target = current.resolved(QUrl(r.location));
        // A change of host ends the fetching but not the attempt: the page in hand is still
        // searched for a form. A target on the same host that is not https, below, ends the
        // attempt as a whole.
        if (!target.host().isEmpty() && target.host().toLower() != current.host().toLower()) {
          DevLog(kTag, QStringLiteral("CSTP HTML redirect host changed %1 -> %2; stop")
                           .arg(forLog(current), forLog(target)));
          break;
        }
        if (!isHttpsToHost(target)) {
          DevLog(kTag, QStringLiteral("CSTP HTML redirect to %1 refused: not https")
                           .arg(forLog(target)));
          co_return std::nullopt;
        }
        DevLog(kTag, QStringLiteral("CSTP HTML redirect %1 %2 -> %3 cookies=%4")
                         .arg(r.status)
                         .arg(forLog(current), forLog(target), names(jar)));
      } else {
        std::optional<QUrl> script = parseJsRedirect(page, current);
        if (!script) break;
        target = *script;
        // stop keeps the current page as the final one, refuse gives up the attempt, and other
        // results follow the target. Unlike an HTTP redirect, a script redirect may lead to
        // another host, except after the last fetch.
        const ScriptHop hop = scriptRedirectHop(current, target);
        if (hop == ScriptHop::stop) break;
        if (hop == ScriptHop::refuse) {
          DevLog(kTag, QStringLiteral("CSTP HTML JS redirect to %1 refused: not https")
                           .arg(forLog(target)));
          co_return std::nullopt;
        }
        // Past the last fetch the page, and so the form, is still this host's: its form is
        // read against this host, not against one whose page was never fetched.
        if (hop == ScriptHop::moveHost && redirects + 1 == kPageFetches) {
          DevLog(kTag, QStringLiteral("CSTP HTML JS redirect host changed %1 -> %2 after the "
                                      "last fetch; stop")
                           .arg(forLog(current), forLog(target)));
          break;
        }
        // The login goes on with the new host's own cookies; the earlier host's stay with it.
        DevLog(kTag, QStringLiteral("CSTP HTML JS redirect %1 -> %2 cookies=%3")
                         .arg(forLog(current), forLog(target), names(jarOf(jars, target))));
      }
      current = target;
      ++redirects;
    }

    // An XML answer has no form to fill in. In the list that authenticate builds, each HTML
    // attempt is followed by an XML one, which takes over from here.
    if (isXmlAuthRequest(page)) {
      DevLog(kTag, QStringLiteral("CSTP HTML path got XML auth-request at ") + forLog(current));
      co_return std::nullopt;
    }
    const QString csrf = csrfToken(page);
    // Read from the jar of the page's host, and before post is known, because it is one of the
    // inputs that decide the post address.
    const bool tg = jarOf(jars, current).contains(QStringLiteral("tg"));
    // The form may post to another host, or to the configured gateway, but only over https.
    QUrl post = formPostAddress(page, current, QUrl(fallbackPostAddress), tg);
    // Checked before the form is filled in, so a refused address ends the attempt before the
    // password is put into a request.
    if (!isHttpsToHost(post)) {
      DevLog(kTag, QStringLiteral("CSTP HTML post to %1 refused: not https").arg(forLog(post)));
      co_return std::nullopt;
    }

    OrderedTextMap hidden = hiddenFields(page);
    // The decoded value is taken: tgroup=a%20b in the address gives "a b". It fills a gap only; a
    // tgroup field in the page wins, even an empty one.
    const QString tgroup = QUrlQuery(current).queryItemValue(QStringLiteral("tgroup"), QUrl::FullyDecoded);
    if (!tgroup.isEmpty() && !hidden.contains(QStringLiteral("tgroup")))
      hidden.set(QStringLiteral("tgroup"), tgroup);
    // The post carries the post host's cookies and the two the login sets itself.
    CookieJar& jar = jarOf(jars, post);
    // A jar entry holds the whole "name=value" text under its name, so the name appears twice in
    // each call.
    jar.set(QStringLiteral("webvpnlogin"), QStringLiteral("webvpnlogin=1"));
    if (!csrf.isEmpty()) jar.set(QStringLiteral("CSRFtoken"), QStringLiteral("CSRFtoken=") + csrf);

    // The order of the calls sets the precedence: defaults first, then the page's hidden fields,
    // then the user's name and password. Moving the credentials up would let a hidden field of the
    // same name take their place.
    OrderedTextMap form;
    // authenticate asks for these with the standard logon page only. A page at a configured path
    // is posted with its own hidden fields, the credentials and the two fields added below if
    // missing.
    if (withDefaultFields) {
      form.set(QStringLiteral("tgroup"), {});
      form.set(QStringLiteral("next"), {});
      form.set(QStringLiteral("tgcookieset"), {});
      form.set(QStringLiteral("csrf_token"), csrf);
      form.set(QStringLiteral("Login"), QStringLiteral("Login"));
    }
    for (const auto& [name, value] : hidden.entries()) form.set(name, value);
    form.set(QStringLiteral("username"), username);
    form.set(QStringLiteral("password"), password);
    if (!form.contains(QStringLiteral("Login"))) form.set(QStringLiteral("Login"), QStringLiteral("Login"));
    if (!form.contains(QStringLiteral("tgcookieset"))) form.set(QStringLiteral("tgcookieset"), {});

    DevLog(kTag, QStringLiteral("CSTP HTML login: start=%1 final=%2 csrf=%3 post=%4 hidden=%5 cookies=%6")
                     .arg(forLog(logon), forLog(current), flag(!csrf.isEmpty()), forLog(post),
                          names(hidden), names(jar)));
    debugFile(QStringLiteral("CSTP HTML login final=%1 post=%2 hidden=%3 tg=%4")
                  .arg(forLog(current), forLog(post), names(hidden), flag(tg)));

    const Headers postHeaders = {{"Content-Type", "application/x-www-form-urlencoded"},
                                 {"User-Agent", kHtmlAgent},
                                 {"X-Transcend-Version", "1"},
                                 {"Cookie", cookieLine(jar).toLatin1()}};
    // The only request of this attempt that carries the password.
    Response last = co_await send(http, deps.scheduler, QByteArray("POST"), post, postHeaders,
                                  formBody(form), &jar);
    // Follows at most five redirects after the login post. They are fetched with GET even for 307
    // and 308, which would otherwise repeat the post, so the credentials go out once.
    for (int followUps = 0; followUps < 5; ++followUps) {
      if (!isRedirect(last.status) || last.location.isEmpty()) break;
      const QUrl target = post.resolved(QUrl(last.location));
      // jar belongs to the post host, so following stops before its cookies could reach another
      // one. Cookies collected up to here are still examined below.
      if (!target.host().isEmpty() && target.host().toLower() != post.host().toLower()) break;
      if (!isHttpsToHost(target)) break;
      // Built again on each pass, so it includes cookies set by the answer just received.
      const Headers getHeaders = {{"User-Agent", kHtmlAgent}, {"Cookie", cookieLine(jar).toLatin1()}};
      last = co_await send(http, deps.scheduler, QByteArray("GET"), target, getHeaders, QByteArray(),
                           &jar);
      // The next relative Location must resolve against the address that sent it, not against the
      // form's.
      post = target;
    }
    DevLog(kTag, QStringLiteral("CSTP HTML response: status=%1 cookies=%2").arg(last.status).arg(names(jar)));

    // The cookie alone decides success, whatever the final status or the text of the page.
    if (std::optional<QString> session = webvpnCookieJar(jar)) {
      debugFile(QStringLiteral("CSTP HTML auth got webvpn cookie"));
      co_return session;
    }
    // These markers affect only the log lines; without a session cookie the result is empty either
    // way.
    if (last.body.contains(QLatin1String("a0=114")) || last.body.contains(QLatin1String("Login denied")) ||
        last.body.contains(QLatin1String("Login failed"))) {
      DevLog(kTag, QStringLiteral("CSTP HTML auth denied"));
      debugFile(QStringLiteral("CSTP HTML auth denied"));
    }
    co_return std::nullopt;
  } catch (const std::exception& e) {
    DevLog(kTag, QStringLiteral("CSTP HTML auth error at %1: %2").arg(forLog(logon), errorText(e)));
    debugFile(QStringLiteral("CSTP HTML auth error: ") + errorText(e));
    co_return std::nullopt;
  }
}

// One entry of the list that authenticate works through. withDefaultFields and fallbackPost are
// read only when html is true.
struct Attempt {
  bool html = false;
  bool withDefaultFields = false;
  QString address, fallbackPost;
};

QCoro::Task<std::optional<QString>> authenticate(CstpGatewayLogin::Deps deps, QString host, int port,
                                                 QString path, QString username, QString password) {
  try {
    const QString base = QStringLiteral("https://") + host + QLatin1Char(':') + QString::number(port);
    QString suffix;
    // A path of blanks counts as none, and a missing leading slash is added: "vpn" becomes "/vpn".
    if (!path.trimmed().isEmpty()) suffix = path.startsWith(QLatin1Char('/')) ? path : QLatin1Char('/') + path;
    const QString fallbackPost = base + QStringLiteral("/+webvpn+/index.html");
    QList<Attempt> attempts;
    if (!suffix.isEmpty()) {
      attempts.append({true, false, base + suffix, fallbackPost});
      attempts.append({false, false, base + suffix, {}});
    }
    attempts.append({true, true, base + QStringLiteral("/+CSCOE+/logon.html"), fallbackPost});
    attempts.append({false, false, base, {}});

    std::optional<QString> result;
    for (const Attempt& a : attempts) {
      result.reset();
      try {
        // A client of its own per attempt; destroying it cancels whatever is still open.
        auto http = std::make_unique<QNetworkAccessManager>();
        http->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
        if (a.html) {
          // http is lent to the task and outlives it, because the co_await ends before the client
          // is destroyed.
          result = co_await htmlForm(deps, http.get(), a.withDefaultFields, a.address,
                                     a.fallbackPost, username, password);
        } else {
          result = co_await xmlAggregate(deps, http.get(), a.address, username, password);
        }
      } catch (const std::exception& e) {
        // An exception that gets this far costs only the current attempt; the loop goes on with
        // the next.
        DevLog(kTag, QStringLiteral("CSTP auth attempt error: ") + errorText(e));
      }
      // Stopping at the first session keeps the password from being sent again by the remaining
      // attempts.
      if (result) break;
    }
    co_return result;
  } catch (const std::exception& e) {
    DevLog(kTag, QStringLiteral("CSTP auth failed: ") + errorText(e));
    co_return std::nullopt;
  }
}

}  // namespace

CstpGatewayLogin::CstpGatewayLogin() : CstpGatewayLogin(Deps{}) {}

CstpGatewayLogin::CstpGatewayLogin(Deps deps) : _deps(std::move(deps)) {
  // Replaces a null scheduler, because send dereferences the pointer without a test of its own.
  if (!_deps.scheduler) _deps.scheduler = &Scheduler::system();
}

// The tasks get a copy of the dependencies, so nothing of this object is touched once they run.
QCoro::Task<std::optional<QString>> CstpGatewayLogin::_cstpAuthenticate(QString host, int port,
                                                                        QString path,
                                                                        QString username,
                                                                        QString password) {
  return authenticate(_deps, std::move(host), port, std::move(path), std::move(username),
                      std::move(password));
}

// Hands back the task itself. http is not owned here, so the caller must keep it alive until the
// task ends; the same holds for the HTML call below.
QCoro::Task<std::optional<QString>> CstpGatewayLogin::_cstpAuthXmlAggregate(
    QNetworkAccessManager* http, QString loginAddress, QString username, QString password) {
  return xmlAggregate(_deps, http, std::move(loginAddress), std::move(username), std::move(password));
}

QCoro::Task<std::optional<QString>> CstpGatewayLogin::_cstpAuthHtmlForm(
    QNetworkAccessManager* http, bool withDefaultFields, QString logonAddress,
    QString fallbackPostAddress, QString username, QString password) {
  return htmlForm(_deps, http, withDefaultFields, std::move(logonAddress),
                  std::move(fallbackPostAddress), std::move(username), std::move(password));
}
