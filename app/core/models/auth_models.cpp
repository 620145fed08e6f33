/*
 * Turns a service's JSON answers into node, service and user records, and carries a saved service
 * to JSON and back. ZuInfo::fromJson gets its nodes from parseNodeList, which builds each one
 * through ZuNode::fromJson. Text fields of an answer take the text form of whatever value is
 * there, while those of a saved entry go through strictText and fail on a wrong type. The copyWith
 * methods change a copy and leave the original as it was.
 */
#include "app/core/models/auth_models.h"

#include <algorithm>

using namespace json_values;

namespace {

// The first WireGuard entry under "userinfo", when the nested form is there.
const Json* nestedWireGuard(const Json& node) {
  // The result points into node, so it is usable only while node lives and is not changed. A
  // missing key, a wrong type or an empty array gives nullptr, not an exception.
  const Json* userinfo = present(node, "userinfo");
  if (!userinfo || !userinfo->is_object()) return nullptr;
  const Json* wg = present(*userinfo, "wireguard");
  if (!wg || !wg->is_array() || wg->empty() || !(*wg)[0].is_object()) return nullptr;
  return &(*wg)[0];
}

// The choice is made per field: a nested entry that lacks one key still falls back to the
// top-level key for that field. An empty text in the nested entry counts as present and wins over
// the top-level value.
QString nestedOrTop(const Json& node, const Json* nested, const char* nestedKey, const char* topKey) {
  if (nested) {
    if (const Json* v = present(*nested, nestedKey)) return textForm(*v);
  }
  return textOrEmpty(node, topKey);
}

// A value that is not a text throws from strictText; a text that is not a date gives nullopt, so a
// damaged date does not cost the whole entry.
std::optional<Timestamp> entryDate(const Json& entry, const char* key) {
  const std::optional<QString> text = strictText(entry, key);
  if (!text) return std::nullopt;
  return Timestamp::parseIso8601(*text);
}

}  // namespace

ZuNode ZuNode::fromJson(const Json& node) {
  requireObject(node, "node");
  ZuNode n;
  // Unlike the port below, an id of a non-number type throws; only a missing or null one becomes
  // 0.
  n.id = wholeNumberOrNull(node, "id").value_or(0);
  n.name = textOrEmpty(node, "name");
  n.url = textOrEmpty(node, "url");
  const QString protocol = textOrEmpty(node, "protocol").toLower();
  // The text was lowercased above, so "WireGuard" matches too. A missing or unknown protocol falls
  // to auto_.
  n.protocol = protocol == u"wireguard" ? VpnProtocol::wireguard
               : protocol == u"ssl"     ? VpnProtocol::ssl
                                        : VpnProtocol::auto_;
  // Accepts 8443 as well as "8443"; a text such as "abc" gives 443. The clamp keeps the value
  // within int, not within the range of port numbers.
  n.port = clampToInt(lenientWholeNumber(present(node, "port")).value_or(443));
  if (const Json* key = firstPresent(node, "public_key", "server_public_key"))
    n.serverPublicKey = textForm(*key);
  n.dnsServers = textList(firstPresent(node, "dns_servers", "dns"));
  n.doh = textList(node, "doh");
  const Json* nested = nestedWireGuard(node);
  n.clientPrivateKey = nestedOrTop(node, nested, "privatekey", "client_private_key");
  n.clientIpAddress = nestedOrTop(node, nested, "ipaddress", "client_ip_address");
  return n;
}

ZuNode ZuNode::copyWith(const QString& ip, const QString& privateKey) const {
  ZuNode n = *this;
  n.clientIpAddress = ip;
  n.clientPrivateKey = privateKey;
  return n;
}

// An exception from a single node's fromJson passes through and fails the whole list; only
// elements that are not objects are skipped.
QList<ZuNode> parseNodeList(const Json& object, const char* key) {
  QList<ZuNode> nodes;
  const Json* v = present(object, key);
  if (!v) return nodes;
  if (!v->is_array()) throw JsonTypeError(std::string("\"") + key + "\" is not an array");
  for (const Json& e : *v) {
    if (e.is_object()) nodes.push_back(ZuNode::fromJson(e));
  }
  return nodes;
}

ZuInfo ZuInfo::fromJson(const Json& info, const QString& domain) {
  requireObject(info, "service information");
  ZuInfo z;
  z.domain = domain;
  const Json* name = firstPresent(info, "service_name", "server_name");
  // The domain stands in only when both keys are missing or null; an empty service_name is kept as
  // it is.
  z.serviceName = name ? textForm(*name) : domain;
  z.nodes = parseNodeList(info);
  const qint64 interval = lenientWholeNumber(present(info, "heartbeat_interval")).value_or(30);
  // Clamping happens in qint64 before the narrowing to int, so a huge value cannot wrap. 5 becomes
  // 30, 7200 becomes 3600.
  z.heartbeatInterval = int(std::clamp<qint64>(interval, 30, 3600));
  z.webWhitelist = textList(info, "web_whitelist");
  z.backupDomains = textList(info, "backup_domains");
  z.routeTableUrl = textOrNull(info, "route_table_url");
  z.customServiceUrl = textOrNull(info, "custom_service_url");
  z.zelmoUrl = textOrNull(info, "zelmo_url");
  z.serviceUrl = textOrNull(info, "service_url");
  z.aboutDescription = textOrNull(info, "about_description");
  z.aboutTeam = textOrNull(info, "about_team");
  z.aboutEmail = textOrNull(info, "about_email");
  z.aboutWebsite = textOrNull(info, "about_website");
  return z;
}

UserConfig UserConfig::defaults(const QDateTime& now) {
  UserConfig c;
  // 365 days of 86,400 seconds; a leap day in between is not added.
  c.expiryTime = Timestamp(now.addSecs(31'536'000));
  return c;
}

UserConfig UserConfig::fromJson(const Json& data, const QDateTime& now) {
  requireObject(data, "user configuration");
  // Starting from the defaults means that a missing or unparseable expiry_time leaves the
  // year-ahead expiry in place.
  UserConfig c = defaults(now);
  if (const Json* expiry = present(data, "expiry_time")) {
    if (auto t = Timestamp::parseIso8601(textForm(*expiry))) c.expiryTime = *t;
  }
  c.forcedRouteTableUrl = textOrNull(data, "forced_route_table_url");
  if (const Json* wg = present(data, "wireguard"); wg && wg->is_object()) {
    WireGuardUserConfig w{textOrEmpty(*wg, "privatekey"), textOrEmpty(*wg, "ipaddress")};
    // One filled field is enough to keep the pair; with both empty, wireguard stays unset.
    if (!w.privatekey.isEmpty() || !w.ipaddress.isEmpty()) c.wireguard = w;
  }
  return c;
}

Json ServiceEntry::toJson() const {
  // An unset and an invalid time are both written as null, which fromJson reads back as none.
  const auto date = [](const std::optional<Timestamp>& t) {
    return t && t->isValid() ? Json(t->toIso8601().toStdString()) : Json(nullptr);
  };
  Json j = Json::object();
  j["id"] = id.toStdString();
  j["zuUrl"] = zuUrl.toStdString();
  j["username"] = username.toStdString();
  j["serverName"] = serverName.toStdString();
  j["apiBaseUrl"] = apiBaseUrl.toStdString();
  j["lastConnected"] = date(lastConnected);
  j["expiryTime"] = date(expiryTime);
  j["isActive"] = isActive;
  return j;
}

ServiceEntry ServiceEntry::fromJson(const Json& entry) {
  requireObject(entry, "service entry");
  ServiceEntry e;
  e.id = strictText(entry, "id").value_or(QString());
  e.zuUrl = strictText(entry, "zuUrl").value_or(QString());
  e.username = strictText(entry, "username").value_or(QString());
  e.serverName = strictText(entry, "serverName").value_or(QString());
  e.apiBaseUrl = strictText(entry, "apiBaseUrl").value_or(QString());
  e.lastConnected = entryDate(entry, "lastConnected");
  e.expiryTime = entryDate(entry, "expiryTime");
  if (const Json* active = present(entry, "isActive")) {
    // No coercion here: 1 or "true" throws. A missing key keeps the default false.
    if (!active->is_boolean()) throw JsonTypeError("\"isActive\" is not a bool");
    e.isActive = active->get<bool>();
  }
  return e;
}

// An unset change means "keep", so this can replace an expiryTime but cannot clear one.
ServiceEntry ServiceEntry::copyWith(const Changes& c) const {
  ServiceEntry e = *this;
  if (c.username) e.username = *c.username;
  if (c.serverName) e.serverName = *c.serverName;
  if (c.expiryTime) e.expiryTime = *c.expiryTime;
  if (c.isActive) e.isActive = *c.isActive;
  return e;
}

// A server name of blanks only counts as empty and gives way to zuUrl.
QString ServiceEntry::displayName() const {
  const QString name = serverName.trimmed();
  return name.isEmpty() ? zuUrl : name;
}

// Trims both candidates, so stray blanks around a typed address do not reach the returned base.
QString ServiceEntry::effectiveApiBase() const {
  const QString base = apiBaseUrl.trimmed();
  return base.isEmpty() ? zuUrl.trimmed() : base;
}
