/*
 * Parses the records used while connected: network configuration, heartbeat answer with its
 * optional message, and version answer. Each fromJson first requires an object, then fills a
 * record whose defaults stand for missing keys. Nodes go through the shared parseNodeList, so its
 * failures pass on from here.
 */
#include "app/core/models/vpn_models.h"

#include <QUuid>

using namespace json_values;

NetworkConfig NetworkConfig::fromJson(const Json& data) {
  requireObject(data, "network configuration");
  NetworkConfig c;
  c.dnsServers = textList(data, "dns_servers");
  // The type of "routes" picks the field: an array fills routes, a text beginning with "http"
  // fills routeTableUrl, and anything else leaves both empty.
  if (const Json* routes = present(data, "routes")) {
    if (routes->is_array()) {
      c.routes = textList(routes);
    } else if (routes->is_string()) {
      const QString text = textForm(*routes);
      if (text.startsWith(QLatin1String("http"))) c.routeTableUrl = text;
    }
  }
  c.nodes = parseNodeList(data);
  // A missing mtu stays unset, while a text throws.
  if (auto mtu = wholeNumberOrNull(data, "mtu")) c.mtu = clampToInt(*mtu);
  return c;
}

PushMessage PushMessage::fromJson(const Json& n) {
  requireObject(n, "notification");
  PushMessage m;
  // Without an id each parse makes a new UUID, so parsing the same notification twice gives
  // unequal messages.
  m.id = textOrNull(n, "id").value_or(QUuid::createUuid().toString(QUuid::WithoutBraces));
  m.text = textOrEmpty(n, "text");
  if (auto url = textOrNull(n, "url"); url && !url->isEmpty()) m.url = url;
  const Json* carry = present(n, "carry_credentials");
  // Only a real JSON true counts; 1 or "true" leaves it false.
  m.carryCredentials = carry && carry->is_boolean() && carry->get<bool>();
  return m;
}

HeartbeatResponse HeartbeatResponse::fromJson(const Json& data) {
  requireObject(data, "heartbeat answer");
  const QString action = textOrEmpty(data, "action");
  const Json* fd = present(data, "force_disconnect");
  // The number test covers 1.0, whose text form "1.0" matches neither text.
  const bool fdSet = fd && ((fd->is_boolean() && fd->get<bool>()) ||
                            (fd->is_number() && fd->get<double>() == 1.0) ||
                            (!fd->is_boolean() && (textForm(*fd) == u"1" || textForm(*fd) == u"true")));
  HeartbeatResponse r;
  // The flag outranks the action: "notify" with force_disconnect set still disconnects, and the
  // notification is not read. An unknown action keeps confirm.
  if (action == u"force_disconnect" || fdSet) {
    r.type = HeartbeatReturnType::forceDisconnect;
  } else if (action == u"notify") {
    r.type = HeartbeatReturnType::notification;
    if (const Json* n = present(data, "notification")) {
      if (!n->is_object()) throw JsonTypeError("\"notification\" is not an object");
      r.message = PushMessage::fromJson(*n);
    }
  } else if (action == u"zu_update") {
    r.type = HeartbeatReturnType::zuUpdate;
  }
  return r;
}

std::optional<VersionInfo> VersionInfo::fromJson(const Json& data, const QString& currentVersion) {
  requireObject(data, "version answer");
  VersionInfo v;
  v.latestVersion = textOrEmpty(data, "latest_version");
  if (v.latestVersion.isEmpty() || v.latestVersion == currentVersion) return std::nullopt;
  // The value is only checked, not stored, and only once a differing version has been found.
  if (const Json* t = present(data, "update_time"); t && !t->is_number())
    throw JsonTypeError("\"update_time\" is not a number");
  v.downloadUrl = textOrEmpty(data, "download_url");
  if (const Json* r = present(data, "is_required")) {
    const QString text = textForm(*r);
    // Any letter case of the text "true" is accepted here.
    v.isRequired = (r->is_boolean() && r->get<bool>()) || text == u"1" || text.toLower() == u"true";
  }
  v.description = textOrNull(data, "description");
  return v;
}
