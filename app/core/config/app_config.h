// The app's configuration at start: the API base the one ApiClient begins with.
#pragma once

#include <QString>

struct AppConfig {
  QString apiBaseUrl;  // "" unless a fixed or remembered base applies

  AppConfig copyWith(QString apiBaseUrl) const;
};
