// One notice of the maker's official API, read-only after parsing.
#pragma once

#include <QDateTime>
#include <QString>
#include <nlohmann/json.hpp>
#include <optional>

struct OfficialNotice {
  QString id;  // never empty in a list the app keeps
  QString title;
  QString body;
  QString kind = QStringLiteral("info");  // "info" or "urgent"
  std::optional<QString> url;
  bool forcePopup = false;
  std::optional<QDateTime> publishedAt;

  // Every value but the flag by its text form; missing or null keys give the defaults above.
  static OfficialNotice fromJson(const nlohmann::ordered_json& object);

  bool operator==(const OfficialNotice&) const = default;
};
