/*
 * Keeps the chosen language in memory and in the preference store, written there under the name
 * AppLocaleLabel gives it. The language is set before changed() fires, so listeners that ask
 * appLocale() already get the new one.
 */
#include "app/core/i18n/locale_controller.h"

#include <QPointer>

LocaleController::LocaleController(LocalePreferences& preferences, AppLocale appLocale,
                                   QObject* parent)
    : QObject(parent), _preferences(preferences), _appLocale(appLocale) {}

QLocale LocaleController::locale() const { return QLocale(AppLocaleLabel::name(_appLocale)); }

QCoro::Task<void> LocaleController::load() {
  // The controller may be destroyed while the read is pending; the check after it keeps the rest
  // from touching a dead object.
  QPointer<LocaleController> self(this);
  std::optional<QString> stored;
  try {
    stored = co_await _preferences.readText(QString::fromLatin1(kPreferenceKey));
  } catch (...) {
    stored.reset();
  }
  if (!self) co_return;
  if (auto chosen = AppLocaleLabel::tryParse(stored)) _appLocale = *chosen;
  emit changed();
}

QCoro::Task<void> LocaleController::setLocale(AppLocale locale) {
  if (locale == _appLocale) co_return;
  _appLocale = locale;
  QPointer<LocaleController> self(this);
  emit changed();
  // A listener may have torn the root down; then there is no store left to write to.
  if (!self) co_return;
  try {
    co_await _preferences.writeText(QString::fromLatin1(kPreferenceKey),
                                    AppLocaleLabel::name(locale));
  } catch (...) {
  }
}
