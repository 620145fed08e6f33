// The user's custom split routes. They are kept for the split-routing screens only: the host's
// connect and network-configuration operations carry no such list, so they change no route.
#pragma once

#include <QList>
#include <QString>
#include <optional>

#include "app/core/models/split_route.h"

class AppStrings;

class SplitRoutes {
 public:
  // None when added, else the user text (in texts) of why not: an invalid or a known target.
  std::optional<QString> add(const QString& target, const QString& name, const AppStrings& texts);
  void remove(const QString& target);
  void clear() { _routes.clear(); }

  const QList<SplitRoute>& routes() const { return _routes; }

 private:
  QList<SplitRoute> _routes;
};
