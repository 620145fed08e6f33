/*
 * Sends the service's requests and turns the answers into records. Most calls build headers and a
 * body, wait on the shared ApiClient and hand the JSON to a parser. The object can be destroyed
 * during a wait, so a coroutine that needs it afterwards holds a QPointer and tests it on
 * resuming. Sign-in chains three requests on one base. The address probe differs: it has a network
 * manager of its own and answers nullopt where the others throw. Node lists are logged, with
 * private keys removed, before they are converted.
 */
#include "app/core/repositories/http_backend_repository.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QStringDecoder>
#include <QUrl>
#include <QUuid>

#include "app/core/models/json_parse.h"
#include "app/core/repositories/backend_answers.h"
#include "app/core/services/limited_reply.h"

#include "app/core/utils/dev_log.h"

using namespace backend_answers;
using namespace json_values;

namespace {

const QString kLabelLogin = QStringLiteral("用户认证");
const QString kLabelUserConfig = QStringLiteral("用户配置");
const QString kLabelNetworkConfig = QStringLiteral("网络配置");
const QString kZuInfoPath = QStringLiteral("/api/v1/zu/info");
const QString kLoginPath = QStringLiteral("/api/v1/auth/login");
const QString kUserConfigPath = QStringLiteral("/api/v1/user/config");
const QString kNetworkConfigPath = QStringLiteral("/api/v1/vpn/network-config");
const QString kHeartbeatPath = QStringLiteral("/api/v1/vpn/heartbeat");
const QString kLogUploadPath = QStringLiteral("/api/v1/client/log/upload");
const QString kZuDomain = QStringLiteral("X-Zu-Domain");

ApiClient::Headers Bearer(const QString& token) {
  return {{QStringLiteral("Authorization"), QStringLiteral("Bearer ") + token}};
}

// A JSON object of texts, keys in the given order.
Json Body(std::initializer_list<std::pair<const char*, QString>> fields) {
  Json body = Json::object();
  // toStdString() gives UTF-8, the encoding the JSON library expects in its strings.
  for (const auto& [key, value] : fields) body[key] = value.toStdString();
  return body;
}

QString NewUuid() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

Json LoginBody(const QString& username, const QString& password) {
  // The nonce is new on each call, so two sign-ins with the same name and password still send
  // different bodies.
  return Body({{"username", username}, {"password", password}, {"client_nonce", NewUuid()}});
}
Json HeartbeatBody(const QString& sessionId, const QString& deviceInfo) {
  return Body({{"session_id", sessionId}, {"device_info", deviceInfo}});
}
Json LogBody(const QString& username, const QString& log) {
  return Body({{"username", username}, {"log", log}});
}

// Being noreturn, it lets the code after "if (!self) Gone();" use self without another test.
[[noreturn]] void Gone() {
  throw HttpTransportError(HttpTransportError::Kind::cancelled,
                           QStringLiteral("the repository is gone"));
}

// The body in the charset its Content-Type names: "application/json" alone means UTF-8, no
// usable charset means Latin-1. nullopt when the bytes do not decode.
std::optional<QString> DecodeProbeBody(const QByteArray& body, const QString& contentType) {
  QString charset;
  for (const QString& part : contentType.split(';')) {
    const QString p = part.trimmed();
    // "charset=" has 8 characters, so mid(8) leaves the value, and quotes are removed:
    // charset="GBK" gives GBK. If the parameter is repeated, the last one counts.
    if (p.startsWith(QLatin1String("charset="), Qt::CaseInsensitive))
      charset = p.mid(8).remove('"').trimmed();
  }
  const QString mime = contentType.section(';', 0, 0).trimmed().toLower();
  if (charset.isEmpty() && mime == u"application/json") charset = QStringLiteral("utf-8");
  QStringDecoder decoder(charset.toLatin1().constData());
  // Latin-1 maps each byte to one character, so this path cannot fail to decode.
  if (charset.isEmpty() || !decoder.isValid()) return QString::fromLatin1(body);
  // The conversion to QString is what runs the decoder, so hasError() has to be asked after this
  // line.
  QString text = decoder.decode(body);
  if (decoder.hasError()) return std::nullopt;
  return text;
}

}  // namespace

// The API client and the scheduler are kept by reference and must outlive this object.
HttpBackendRepository::HttpBackendRepository(ApiClient& api, Scheduler& scheduler,
                                             QString appDebugLogPath, QObject* parent)
    : QObject(parent),
      _api(api),
      _scheduler(scheduler),
      _appDebugLog(scheduler, std::move(appDebugLogPath)),
      _routeTables(api, scheduler) {}

QCoro::Task<RouteTableProbeResult> HttpBackendRepository::downloadRouteTableWithMeta(
    QString token, RouteTableClient::Progress onProgress, QString routeUrl,
    std::optional<QString> apiBase) {
  // Not a coroutine itself: the route client's task goes straight to the caller, and so do its
  // exceptions.
  return _routeTables.downloadRouteTableWithMeta(std::move(token), std::move(onProgress),
                                                 std::move(routeUrl), std::move(apiBase));
}

QCoro::Task<RouteTableProbeResult> HttpBackendRepository::probeRouteTable(
    QString token, QString cachedHash, QString cachedEtag, QString cachedLastModified,
    RouteTableClient::Progress onProgress, QString routeUrl, std::optional<QString> apiBase) {
  return _routeTables.probeRouteTable(std::move(token), std::move(cachedHash),
                                      std::move(cachedEtag), std::move(cachedLastModified),
                                      std::move(onProgress), std::move(routeUrl),
                                      std::move(apiBase));
}

void HttpBackendRepository::bindApiBase(QString base) { _api.setBaseUrl(base); }

// ---- requests ----

QCoro::Task<LoginSession> HttpBackendRepository::loginAndCreateSession(QString serviceAddress,
                                                                       QString password,
                                                                       QString username) {
  // Becomes null if the repository is destroyed during a wait; it is tested after each co_await
  // before a member is used.
  QPointer<HttpBackendRepository> self(this);
  // All three requests go to the base bound now, even when another sign-in rebinds meanwhile:
  // the token of this session must not reach another service.
  const QString base = _api.baseUrl();
  const ApiClient::Headers domain = {{kZuDomain, serviceAddress}};
  // Service information comes first and carries only the domain header, as there is no token yet.
  // If this request or its parsing throws, the password is not sent.
  const Json info = co_await _api.getJson(kZuInfoPath, domain, base);
  if (!self) Gone();
  const ZuInfo zuInfo = self->_parseZuInfo(serviceAddress, info);

  const Json login =
      co_await self->_api.postJson(kLoginPath, LoginBody(username, password), {}, base);
  if (!self) Gone();
  // A code other than 200 throws here, so a refused sign-in ends before the configuration is
  // requested.
  const std::pair<QString, QString> ids = _parseLoginData(_unwrapData(login, kLabelLogin));
  const QString token = ids.first;

  // Without the user configuration the session still opens, with the defaults.
  std::optional<UserConfig> userConfig;
  try {
    const Json answer = co_await self->_api.getJson(kUserConfigPath, Bearer(token), base);
    // Tested inside the try as well, because the scheduler belongs to self's members; if self is
    // gone, userConfig stays empty and the check below throws.
    if (self) userConfig = UserConfig::fromJson(_unwrapData(answer, kLabelUserConfig),
                                                self->_scheduler.now());
  } catch (...) {
  }
  // Needed again after the catch, which swallows whatever ended the request, the loss of the
  // repository included.
  if (!self) Gone();
  if (!userConfig) userConfig = UserConfig::defaults(self->_scheduler.now());
  LoginSession session;
  session.accessToken = token;
  session.sessionId = ids.second;
  session.zuInfo = zuInfo;
  session.userConfig = *userConfig;
  co_return session;
}

QCoro::Task<std::optional<ZuInfo>> HttpBackendRepository::fetchZuInfo(QString base) {
  const QString normalized = ApiClient::normalizeBaseUrl(base);
  if (normalized.isEmpty()) co_return std::nullopt;
  const QUrl url(normalized + kZuInfoPath);
  // QUrl also accepts a relative address as valid, and that has no host to connect to, so both are
  // tested.
  if (!url.isValid() || url.host().isEmpty()) co_return std::nullopt;

  QPointer<HttpBackendRepository> self(this);
  // A client of its own, closed when this returns, whatever happens: later, since this resumes
  // inside its reply's finished() and deleting the manager there frees what Qt still uses.
  struct DeleteLater {
    void operator()(QObject* o) const { o->deleteLater(); }
  };
  // release() moves the manager from its first owner to a pointer whose deleter defers the
  // deletion.
  std::unique_ptr<QNetworkAccessManager, DeleteLater> client(
      ApiClient::_createDefaultClient().release());
  QNetworkRequest request(url);
  request.setRawHeader("Content-Type", "application/json");
  request.setRawHeader("Accept", "application/json");
  // The reply is a child of the manager, so it is freed along with it and needs no deletion of its
  // own.
  QNetworkReply* reply = client->get(request);
  // The time limit is 10000 ms, that is 10 s, and the body limit is the one ApiClient defines.
  const LimitedReply answer = co_await waitForLimitedReply(
      reply, _scheduler,
      ReplyLimits{.totalMs = kProbeLimitMs, .maxBodyBytes = ApiClient::kMaxBodyBytes});
  // self is needed for the parsing below. The reply can still be read here, since the local client
  // that owns it lives until this coroutine ends.
  if (!self || !answer.failure.isEmpty() || reply->error() != QNetworkReply::NoError)
    co_return std::nullopt;
  // Without an HTTP status the attribute is an invalid variant and toInt() gives 0, which the
  // range test turns down.
  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  if (status < 200 || status > 299) co_return std::nullopt;
  const auto text =
      DecodeProbeBody(answer.body, reply->header(QNetworkRequest::ContentTypeHeader).toString());
  if (!text) co_return std::nullopt;
  // The normalized base also serves as the service address of the resulting record.
  co_return self->_parseProbeBody(normalized, *text);
}

QCoro::Task<ZuInfo> HttpBackendRepository::refreshZuInfo(QString token, QString serviceAddress,
                                                         std::optional<QString> apiBase) {
  QPointer<HttpBackendRepository> self(this);
  // Unlike the first request of sign-in, this one carries the token next to the domain header.
  ApiClient::Headers headers = Bearer(token);
  headers.insert(kZuDomain, serviceAddress);
  const Json answer = co_await _api.getJson(kZuInfoPath, headers, apiBase);
  if (!self) Gone();
  co_return self->_parseZuInfo(serviceAddress, answer);
}

QCoro::Task<NetworkConfig> HttpBackendRepository::fetchNetworkConfig(
    QString token, std::optional<QString> apiBase) {
  QPointer<HttpBackendRepository> self(this);
  const Json answer =
      co_await _api.getJson(kNetworkConfigPath, Bearer(token), apiBase);
  if (!self) Gone();
  co_return self->_parseNetworkConfig(answer);
}

QCoro::Task<HeartbeatResponse> HttpBackendRepository::sendHeartbeat(
    QString token, QString deviceInfo, QString sessionId, std::optional<QString> apiBase) {
  // No QPointer is needed: after the wait only the local answer and a free function are used. A
  // member used below this line would need the guard.
  const Json answer = co_await _api.postJson(
      kHeartbeatPath, HeartbeatBody(sessionId, deviceInfo), Bearer(token),
      apiBase);
  co_return _parseHeartbeat(answer);
}

QCoro::Task<std::optional<VersionInfo>> HttpBackendRepository::checkVersion(
    QString currentVersion) {
  // Written as it is: a "+" in the version is not escaped.
  const QString path = QStringLiteral("/api/v1/client/version/check?version=") + currentVersion +
                       QStringLiteral("&apps_type=windows");
  // Sent without a token or an explicit base, so it goes to the base bound at the time. As in
  // sendHeartbeat, nothing of this object is used after the wait.
  const Json answer = co_await _api.getJson(path);
  co_return _parseVersion(answer, currentVersion);
}

QCoro::Task<void> HttpBackendRepository::uploadLog(QString token, QString serviceAddress,
                                                   QString logText, QString username,
                                                   std::optional<QString> apiBase) {
  ApiClient::Headers headers = Bearer(token);
  // With no service address the header is left out instead of being sent empty.
  if (!serviceAddress.isEmpty()) headers.insert(kZuDomain, serviceAddress);
  try {
    // The answer is not read: an envelope with a failure code still counts as done.
    co_await _api.postJson(kLogUploadPath, LogBody(username, logText),
                           headers, apiBase);
  } catch (const ApiException& e) {
    // Status 404 counts as done, so a service without this path does not fail the caller. The bare
    // throw passes other statuses on with the same exception object.
    if (e.statusCode != 404) throw;
  }
}

// ---- answers ----

ZuInfo HttpBackendRepository::_parseZuInfo(const QString& serviceAddress,
                                           const Json& answer) const {
  requireObject(answer, "service information");
  // Logged before the conversion, so a node that makes fromJson throw is already in the
  // diagnostics.
  _logNodes(answer);
  return ZuInfo::fromJson(answer, serviceAddress);
}

NetworkConfig HttpBackendRepository::_parseNetworkConfig(const Json& answer) const {
  requireObject(answer, "network configuration");
  // The configuration may come in an envelope or bare; the name "code" decides, as for the
  // heartbeat. The nodes are then looked up in the unwrapped object.
  const Json data = answer.contains("code") ? _unwrapData(answer, kLabelNetworkConfig) : answer;
  _logNodes(data);
  return NetworkConfig::fromJson(data);
}

std::optional<ZuInfo> HttpBackendRepository::_parseProbeBody(const QString& base,
                                                             const QString& body) const {
  // Covers the parsing, the number reading and the record conversion alike, so malformed JSON and
  // a wrong member type both end as nullopt.
  try {
    const QString text = body.trimmed();
    if (text.isEmpty()) return std::nullopt;
    const Json answer = json_parse::parse(text.toStdString());
    if (!answer.is_object()) return std::nullopt;
    if (!answer.contains("code")) {
      // Without an envelope, a non-empty node list is what tells service information from some
      // other JSON object: {"status": "ok"} is turned down.
      const auto nodes = answer.find("nodes");
      if (nodes == answer.end() || !nodes->is_array() || nodes->empty()) return std::nullopt;
      return _parseZuInfo(base, answer);
    }
    const Json* code = present(answer, "code");
    // A failure code gives nullopt here, where _unwrapData would throw.
    if (code && (!code->is_number() || wholeNumber(*code) != 200)) return std::nullopt;
    const auto data = answer.find("data");
    // _unwrapData would replace missing data with an empty object; the probe rejects it, so
    // {"code": 200} alone does not pass as a service.
    if (data == answer.end() || !data->is_object()) return std::nullopt;
    return _parseZuInfo(base, *data);
  } catch (const std::exception&) {
    return std::nullopt;  // the probe never raises
  }
}

void HttpBackendRepository::_logNodes(const Json& object) const {
  const auto nodes = object.find("nodes");
  if (nodes == object.end() || !nodes->is_array()) return;
  for (const Json& node : *nodes) {
    // An entry that is not an object is skipped without a trace in the log; the others get one
    // line each.
    if (!node.is_object()) continue;
    // The keys are removed before the text is made, so both logs below receive the redacted form.
    // Indent -1 keeps a node on one line, and the replace handler stops invalid UTF-8 from
    // throwing out of the parsing.
    const QString line = QStringLiteral("_parseNode raw: ") +
                         QString::fromStdString(_redactedNode(node).dump(
                             -1, ' ', false, Json::error_handler_t::replace));
    DevLog("HttpBackendRepository", line);
    _appDebugLog.appendPlainStamp(line);
  }
}
