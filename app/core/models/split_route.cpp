/*
 * Writes a split route as JSON and checks the form of its target text.
 */
#include "app/core/models/split_route.h"

#include <QStringList>

Json SplitRoute::toJson() const {
  Json j = Json::object();
  j["name"] = name.toStdString();
  j["target"] = target.toStdString();
  j["mode"] = mode.toStdString();
  j["enabled"] = enabled;
  return j;
}

bool SplitRoute::isValidTarget(const QString& target) {
  const QStringList parts = target.split(QLatin1Char('.'));
  if (parts.size() != 4) return false;
  for (int i = 0; i < 4; ++i) {
    // Only the last part may be the star; earlier on it reaches parseDecimalInt and is refused, as
    // is the empty part between two adjacent dots.
    if (i == 3 && parts[i] == u"*") continue;
    const auto v = json_values::parseDecimalInt(parts[i]);
    if (!v || *v < 0 || *v > 255) return false;
  }
  return true;
}
