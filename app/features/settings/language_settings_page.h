// The choice of the client's language (zh, en, es). The screen stays open after a choice.
#pragma once

#include "app/features/settings/settings_page_base.h"

class LocaleController;

class LanguageSettingsPage : public SettingsPageBase {
  Q_OBJECT
 public:
  explicit LanguageSettingsPage(LocaleController& locale, QWidget* parent = nullptr);

 protected:
  QWidget* build() override;

 private:
  LocaleController& _locale;
};
