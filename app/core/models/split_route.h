// A custom split route the user added (kept in memory).
#pragma once

#include <QString>

#include "app/core/models/json_values.h"

struct SplitRoute {
  QString name;
  QString target;  // an IPv4 address whose last part may be "*"
  QString mode = QStringLiteral("bypass");
  bool enabled = true;

  Json toJson() const;
  // Four parts split at "."; the first three decimal 0..255; the last also "*".
  static bool isValidTarget(const QString& target);
  bool operator==(const SplitRoute&) const = default;
};
