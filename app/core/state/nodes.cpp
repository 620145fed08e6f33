/*
 * Remembers the last connected node for each service key, as one JSON object kept as text under a
 * single preference. Every operation loads the whole map afresh, and a change writes the whole map
 * back. Recall maps a saved entry onto the nodes now on offer and drops an entry that fits none of
 * them.
 */
#include "app/core/state/nodes.h"

#include "app/core/models/json_parse.h"
#include "app/core/services/preferences_store.h"

namespace {

const char kNodeMemory[] = "last_connected_node_by_service";

std::optional<qint64> IntAt(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<qint64>();
}

QString UrlAt(const Json& object) {
  auto it = object.find("url");
  if (it == object.end() || !it->is_string()) return {};
  return QString::fromStdString(it->get<std::string>());
}

void WriteMemory(PreferencesStore& prefs, const Json& memory) {
  prefs.setString(kNodeMemory, QString::fromStdString(memory.dump()));
}

// Goes from strict to loose: all saved fields, then the id alone, then the URL with its port.
// Saved as id 7 on port 443, a node now on port 8443 is found by the second pass; one renumbered
// to 9 with the same URL and port, by the third.
std::optional<ZuNode> Match(const QList<ZuNode>& nodes, const Json& entry) {
  const std::optional<qint64> id = IntAt(entry, "id");
  const std::optional<qint64> port = IntAt(entry, "port");
  const QString url = UrlAt(entry);
  // A field the entry lacks doesn't restrict the match, so an entry with only an id works too.
  for (const ZuNode& n : nodes)
    if ((!id || n.id == *id) && (url.isEmpty() || n.url == url) && (!port || n.port == *port))
      return n;
  if (id)
    for (const ZuNode& n : nodes)
      if (n.id == *id) return n;
  if (!url.isEmpty())
    for (const ZuNode& n : nodes)
      if (n.url == url && (!port || n.port == *port)) return n;
  return std::nullopt;
}

}  // namespace

Nodes::Nodes(std::shared_ptr<PreferencesStore> preferences)
    : _preferences(std::move(preferences)) {}

void Nodes::remember(const QString& key, const ZuNode& node) {
  Json memory = _loadLastNodeMap(*_preferences);
  memory[key.toStdString()] = Json{{"id", node.id},
                                   {"url", node.url.toStdString()},
                                   {"port", node.port},
                                   {"name", node.name.toStdString()}};
  WriteMemory(*_preferences, memory);
}

void Nodes::forgetStale(const QString& key, const ZuNode& stale) {
  Json memory = _loadLastNodeMap(*_preferences);
  const std::string k = key.toStdString();
  auto it = memory.find(k);
  if (it == memory.end() || !it->is_object()) return;
  const QString url = UrlAt(*it);
  // Erases only if the entry still names the stale node, so a node remembered since survives. An
  // entry without a URL is kept.
  if (IntAt(*it, "id") != stale.id || url.isEmpty() || url != stale.url) return;
  memory.erase(k);
  WriteMemory(*_preferences, memory);
}

std::optional<ZuNode> Nodes::recall(const QString& key, const QString& serviceId,
                                    bool userPicked, const QList<ZuNode>& nodes) {
  PreferencesStore& prefs = *_preferences;
  Json memory = _loadLastNodeMap(prefs);
  const std::string k = key.toStdString();
  if (!serviceId.isEmpty()) {
    const QString legacyKey = QStringLiteral("last_node_") + serviceId;
    const std::optional<qint64> legacy = prefs.getInt(legacyKey);
    // An existing entry wins over the legacy id. The old key is removed only after the new map is
    // written.
    if (legacy && !memory.contains(k)) {
      memory[k] = Json{{"id", *legacy}};
      WriteMemory(prefs, memory);
      prefs.remove(legacyKey);
    }
  }
  auto it = memory.find(k);
  if (it == memory.end() || !it->is_object()) return std::nullopt;
  // Must precede the matching: an empty list would match nothing and erase a good entry.
  if (userPicked || nodes.isEmpty()) return std::nullopt;
  const std::optional<ZuNode> match = Match(nodes, *it);
  if (!match) {
    memory.erase(k);
    WriteMemory(prefs, memory);
  }
  return match;
}

// Missing, empty or non-object content yields an empty object, so callers can index the result
// directly.
Json Nodes::_loadLastNodeMap(PreferencesStore& preferences) {
  const std::optional<Json> stored = preferences.getJson(kNodeMemory);
  if (!stored || !stored->is_string()) return Json::object();
  const std::string text = stored->get<std::string>();
  if (text.empty()) return Json::object();
  const Json decoded = json_parse::parse(text, false);
  return decoded.is_object() ? decoded : Json::object();
}

QString Nodes::_normalizePortalUrl(const QString& text) {
  QString s = text.trimmed().toLower();
  // Removes one slash only: " Abc/ " becomes "abc", but "abc//" becomes "abc/".
  if (s.endsWith('/')) s.chop(1);
  return s;
}
