/*
 * Builds a notice from a JSON object without failing on odd value types, leaving defaults where a
 * key gives nothing usable.
 */
#include "app/core/models/official_notice.h"

#include "app/core/models/json_values.h"
#include "app/core/models/timestamp.h"

OfficialNotice OfficialNotice::fromJson(const nlohmann::ordered_json& object) {
  using namespace json_values;
  OfficialNotice n;
  // Gives a default notice with an empty id instead of throwing.
  if (!object.is_object()) return n;
  n.id = textOrEmpty(object, "id");
  n.title = textOrEmpty(object, "title");
  n.body = textOrEmpty(object, "body");
  if (const auto kind = textOrNull(object, "kind")) n.kind = *kind;
  n.url = textOrNull(object, "url");
  // True, 1 and "1" set the flag; the text "true" does not.
  if (const auto* flag = present(object, "force_popup"))
    n.forcePopup = (flag->is_boolean() && flag->get<bool>()) || textForm(*flag) == u"1";
  if (const auto published = textOrNull(object, "published_at"); published && !published->isEmpty()) {
    // An unparseable date leaves publishedAt unset.
    if (const auto t = Timestamp::parseIso8601(*published)) n.publishedAt = t->dateTime();
  }
  return n;
}
