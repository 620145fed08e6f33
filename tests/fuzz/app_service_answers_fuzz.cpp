// Every answer of a service's API and of the official API comes from outside: the HTTP answer's body, the envelope, each
// endpoint's data and the probe's body must give a record or a clean refusal (ApiException,
// JsonTypeError, a JSON parse error), never a crash, and the diagnostics never keep a private key.
// The first byte picks the HTTP status; the rest is the body.
#include <QCoreApplication>
#include <cstdlib>
#include <string>

#include "app/core/api/api_client.h"
#include "app/core/api/api_messages.h"
#include "app/core/api/official_answer.h"
#include "app/core/models/json_parse.h"
#include "app/core/repositories/backend_answers.h"
#include "app/core/repositories/http_backend_repository.h"

namespace {

void Quiet(QtMsgType, const QMessageLogContext&, const QString&) {}

template <typename F>
void Refusable(F&& f) {
  try {
    f();
  } catch (const ApiException& e) {
    if (e.message.isNull()) abort();
  } catch (const JsonTypeError&) {
  } catch (const nlohmann::json::exception&) {
  }
}

void CheckRedacted(const Json& node) {
  const Json r = backend_answers::_redactedNode(node);
  if (!r.is_object()) return;
  if (r.contains("client_private_key")) abort();
  auto userinfo = r.find("userinfo");
  if (userinfo == r.end() || !userinfo->is_object()) return;
  auto wg = userinfo->find("wireguard");
  if (wg == userinfo->end() || !wg->is_array()) return;
  for (const Json& e : *wg)
    if (e.is_object() && e.contains("privatekey")) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  qInstallMessageHandler(Quiet);
  static QCoreApplication app(*argc, *argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ApiClient client;
  static HttpBackendRepository repo(client, Scheduler::system(), QString());
  if (size == 0) return 0;
  static const int kStatuses[] = {200, 201, 204, 302, 400, 404, 429, 500, 503, 101};
  const int status = kStatuses[data[0] % (sizeof kStatuses / sizeof kStatuses[0])];
  const QByteArray body(reinterpret_cast<const char*>(data + 1), int(size - 1));

  try {
    const Json answer = api_messages::_parseJsonResponse(status, body);
    if (!answer.is_object() || status < 200 || status > 299) abort();
  } catch (const ApiException& e) {
    if (e.statusCode != status) abort();
    if (e.retryable != (status >= 500 || status == 429)) abort();
  } catch (const nlohmann::json::exception&) {
    // A syntax error, or a number too large for a double (the parser's out_of_range).
    if (status < 200 || status > 299) abort();
  }

  // The official API's reader: an object, or its refusal.
  try {
    if (!official_answer::_parse(status, body, "application/json").is_object()) abort();
  } catch (const ApiException& e) {
    if (e.statusCode != status) abort();
  }

  const Json j = json_parse::parse(body.toStdString(), false);
  repo._parseProbeBody(QStringLiteral("https://svc.example"), QString::fromUtf8(body));
  repo._parseProbeBody(QStringLiteral("https://svc.example"), QString::fromLatin1(body));
  if (j.is_discarded() || !j.is_object()) return 0;

  Refusable([&] {
    const Json d = backend_answers::_unwrapData(j, QStringLiteral("用户认证"));
    if (!d.is_object()) abort();
    const auto ids = backend_answers::_parseLoginData(d);
    if (ids.second.isEmpty()) abort();
  });
  Refusable([&] {
    try {
      backend_answers::_unwrapData(j, QStringLiteral("x"));
    } catch (const ApiException& e) {
      if (e.retryable) abort();
      throw;
    }
  });
  Refusable([&] { repo._parseZuInfo(QStringLiteral("svc.example"), j); });
  Refusable([&] { repo._parseNetworkConfig(j); });
  Refusable([&] { backend_answers::_parseHeartbeat(j); });
  Refusable([&] {
    const auto v = backend_answers::_parseVersion(j, QStringLiteral("1.1.35+80"));
    if (v && (v->latestVersion.isEmpty() || v->latestVersion == u"1.1.35+80")) abort();
  });
  CheckRedacted(j);
  if (auto nodes = j.find("nodes"); nodes != j.end() && nodes->is_array())
    for (const Json& n : *nodes) CheckRedacted(n);
  return 0;
}
