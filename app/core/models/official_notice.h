// One notice of the maker's official API, read-only after parsing.
#pragma once

#include <QDateTime>
#include <QString>
#include <optional>

struct OfficialNotice {
  QString id;  // never empty in a list the app keeps
  QString title;
  QString body;
  QString kind = QStringLiteral("info");  // "info" or "urgent"
  std::optional<QString> url;
  bool forcePopup = false;
  std::optional<QDateTime> publishedAt;

  bool operator==(const OfficialNotice&) const = default;
};
