/*
 * Makes a changed copy of the configuration; the object it is called on stays as it was.
 */
#include "app/core/config/app_config.h"

AppConfig AppConfig::copyWith(QString base) const {
  AppConfig next = *this;
  next.apiBaseUrl = std::move(base);
  return next;
}
