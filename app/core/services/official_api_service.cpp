/*
 * Wraps the official API's requests in coroutines that turn JSON answers into app values. A
 * request that fails is caught inside its coroutine, logged once after the handler and answered
 * with a neutral result, so callers need no error handling of their own. Only getOrCreateInstallId
 * lets a store failure through, and reportClientInfo, which calls it inside its own try block,
 * logs that like a failed request.
 */
#include "app/core/services/official_api_service.h"

#include <QRegularExpression>
#include <QSysInfo>
#include <QUrl>
#include <QUuid>

#include "app/core/api/api_exception.h"
#include "app/core/models/json_values.h"
#include "app/core/services/preferences_store.h"
#include "app/core/utils/dev_log.h"

namespace {

using Json = nlohmann::ordered_json;

const QString kNoticesPath = QStringLiteral("/api/v1/official/notices?limit=20");
const QString kHealthPath = QStringLiteral("/api/v1/official/health");
const QString kClientInfoPath = QStringLiteral("/api/v1/official/client-info");
const QString kInstallIdKey = QStringLiteral("official_install_id");
constexpr int kNoticesLimitMs = 8000;
// The official API knows one platform name for desktop clients.
const QString kPlatform = QStringLiteral("windows");

}  // namespace

OfficialApiService::OfficialApiService(Deps deps)
    : _preferences(deps.preferences ? deps.preferences : PreferencesStore::standard()),
      _appVersion(deps.appVersion),
      _client(std::make_unique<OfficialApiClient>(
          deps.baseUrl, deps.scheduler ? *deps.scheduler : Scheduler::system())) {}

OfficialApiService::~OfficialApiService() = default;

// With "1.4.2+37" this gives "1.4.2" and _buildPart gives "37"; without a plus sign the whole text
// is the version.
QString OfficialApiService::_versionPart() const { return _appVersion.section(QLatin1Char('+'), 0, 0); }

QString OfficialApiService::_buildPart() const {
  const int plus = _appVersion.indexOf(QLatin1Char('+'));
  return plus < 0 ? QString() : _appVersion.mid(plus + 1);
}

bool OfficialApiService::_installIdOk(const QString& id) {
  static const QRegularExpression ok(QStringLiteral("^[A-Za-z0-9._-]{1,64}$"));
  return ok.match(id).hasMatch();
}

QCoro::Task<std::optional<QList<OfficialNotice>>> OfficialApiService::fetchNotices() {
  std::exception_ptr failure;
  try {
    const Json answer = co_await _client->getJson(kNoticesPath, kNoticesLimitMs);
    QList<OfficialNotice> out;
    const auto items = answer.find("items");
    // A missing or non-array "items" gives an empty list, which callers can tell from the null of
    // a failed request. Entries that are not objects or have no id are dropped one by one and the
    // rest are kept.
    if (items != answer.end() && items->is_array()) {
      for (const Json& item : *items) {
        if (!item.is_object()) continue;
        OfficialNotice n = OfficialNotice::fromJson(item);
        if (!n.id.isEmpty()) out.append(std::move(n));
      }
    }
    co_return out;
  } catch (...) {
    failure = std::current_exception();
  }
  DevLog("OfficialApi", QStringLiteral("official/notices failed: ") + apiErrorText(failure));
  co_return std::nullopt;
}

QCoro::Task<bool> OfficialApiService::health() {
  std::exception_ptr failure;
  try {
    // The body is not looked at: an answer that arrives without an exception counts as healthy.
    co_await _client->getJson(kHealthPath);
    co_return true;
  } catch (...) {
    failure = std::current_exception();
  }
  DevLog("OfficialApi", QStringLiteral("official health failed: ") + apiErrorText(failure));
  co_return false;
}

QCoro::Task<void> OfficialApiService::reportClientInfo(QString event) {
  // Returns before the install id is touched, so another event neither creates an id nor writes a
  // log line.
  if (event != QLatin1String("launch")) co_return;
  std::exception_ptr failure;
  try {
    const QString installId = co_await getOrCreateInstallId();
    Json body = Json::object();
    body["install_id"] = installId.toStdString();
    body["event"] = event.toStdString();
    body["platform"] = kPlatform.toStdString();
    body["app_version"] = _versionPart().toStdString();
    if (const QString build = _buildPart(); !build.isEmpty()) body["app_build"] = build.toStdString();
    body["os_name"] = "Windows";
    body["os_version"] = QSysInfo::prettyProductName().toStdString();
    co_await _client->postJson(kClientInfoPath, std::move(body));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    DevLog("OfficialApi", QStringLiteral("client-info failed: ") + apiErrorText(failure));
  } else {
    DevLog("OfficialApi", QStringLiteral("client-info ok event=") + event);
  }
}

QCoro::Task<std::optional<VersionInfo>> OfficialApiService::versionCheck() {
  std::exception_ptr failure;
  try {
    // Encoded so that a character such as "&" or a space in the version cannot change the query.
    const QString current = QString::fromUtf8(QUrl::toPercentEncoding(_versionPart()));
    const QString path = QStringLiteral("/api/v1/official/version/check?platform=") + kPlatform +
                         QStringLiteral("&current=") + current;
    const Json answer = co_await _client->getJson(path);
    const auto flag = answer.find("update_available");
    // The type is tested before get<bool>(), which throws on other types. A missing flag, or the
    // text "true", therefore means no update and is not logged as a failure.
    if (flag == answer.end() || !flag->is_boolean() || !flag->get<bool>()) co_return std::nullopt;
    const QString latest = json_values::textOrEmpty(answer, "latest");
    if (latest.isEmpty()) co_return std::nullopt;
    VersionInfo v;
    v.latestVersion = latest;
    // The direct download link wins; the store link is used only when the first is not present.
    if (const Json* d = json_values::present(answer, "download_url")) {
      v.downloadUrl = json_values::textForm(*d);
    } else if (const Json* s = json_values::present(answer, "store_url")) {
      v.downloadUrl = json_values::textForm(*s);
    }
    const auto force = answer.find("force");
    // Only a real boolean true makes the update required; "true" as text or the number 1 leaves it
    // optional.
    v.isRequired = force != answer.end() && force->is_boolean() && force->get<bool>();
    v.description = json_values::textOrNull(answer, "notes");
    co_return v;
  } catch (...) {
    failure = std::current_exception();
  }
  DevLog("OfficialApi", QStringLiteral("version/check failed: ") + apiErrorText(failure));
  co_return std::nullopt;
}

// Reuses the stored id if it still fits the pattern after trimming, else replaces it. The new id
// is 32 hex digits without braces or dashes, which fits the limit of 64 characters, so the next
// call accepts it.
QCoro::Task<QString> OfficialApiService::getOrCreateInstallId() {
  const QString stored = _preferences->getString(kInstallIdKey).value_or(QString()).trimmed();
  if (!stored.isEmpty() && _installIdOk(stored)) co_return QString(stored);
  const QString id = QUuid::createUuid().toString(QUuid::Id128);
  // Stored before it is returned, so if the store throws, the caller gets no id that would be lost
  // afterwards.
  _preferences->setString(kInstallIdKey, id);
  co_return QString(id);
}
