// The language choice kept in the app's preferences store.
#pragma once

#include <memory>

#include "app/core/i18n/locale_controller.h"

class PreferencesStore;

class PreferencesLocaleStore : public LocalePreferences {
 public:
  explicit PreferencesLocaleStore(std::shared_ptr<PreferencesStore> store);

  QCoro::Task<std::optional<QString>> readText(QString key) override;
  QCoro::Task<void> writeText(QString key, QString value) override;

 private:
  std::shared_ptr<PreferencesStore> _store;
};
