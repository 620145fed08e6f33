// The language the user chose, kept under the preference "app_locale". The root loads it once at
// start-up and the language screen changes it; screens follow its changed() signal.
#pragma once

#include <QLocale>
#include <QObject>
#include <QString>
#include <QCoro/QCoroTask>
#include <optional>

#include "app/core/i18n/app_strings.h"

// Where the choice is stored: one text preference read and written by key. A failure is thrown;
// the locale controller swallows it.
class LocalePreferences {
 public:
  virtual ~LocalePreferences() = default;
  virtual QCoro::Task<std::optional<QString>> readText(QString key) = 0;
  virtual QCoro::Task<void> writeText(QString key, QString value) = 0;
};

class LocaleController : public QObject {
  Q_OBJECT

 public:
  static constexpr char kPreferenceKey[] = "app_locale";

  explicit LocaleController(LocalePreferences& preferences, AppLocale appLocale = AppLocale::zh,
                            QObject* parent = nullptr);

  AppLocale appLocale() const { return _appLocale; }
  // The language alone ("zh", "en" or "es"), as the app's locale.
  QLocale locale() const;

  // Takes over a stored "zh", "en" or "es"; anything else, or a failing store, keeps the
  // current language. Notifies once in every case.
  QCoro::Task<void> load();
  // A new language notifies at once, before it is stored; a failing store keeps it for this run.
  QCoro::Task<void> setLocale(AppLocale locale);

 signals:
  void changed();

 private:
  LocalePreferences& _preferences;
  AppLocale _appLocale;
};
