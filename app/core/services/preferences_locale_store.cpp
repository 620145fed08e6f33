/*
 * Hands each locale read and write straight to the shared preferences store. Neither coroutine
 * suspends, and an error thrown by the store reaches the caller through the awaited task.
 */
#include "app/core/services/preferences_locale_store.h"

#include <utility>

#include "app/core/services/preferences_store.h"

PreferencesLocaleStore::PreferencesLocaleStore(std::shared_ptr<PreferencesStore> store)
    : _store(std::move(store)) {}

QCoro::Task<std::optional<QString>> PreferencesLocaleStore::readText(QString key) {
  std::optional<QString> value = _store->getString(key);
  co_return std::optional<QString>(value);
}

QCoro::Task<void> PreferencesLocaleStore::writeText(QString key, QString value) {
  _store->setString(key, value);
  co_return;
}
