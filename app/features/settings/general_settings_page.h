// The language entry and the three switches of the app.
#pragma once

#include "app/features/settings/settings_page_base.h"

class AppController;
class LocaleController;

class GeneralSettingsPage : public SettingsPageBase {
  Q_OBJECT
 public:
  GeneralSettingsPage(AppController& controller, LocaleController& locale,
                      QWidget* parent = nullptr);

 protected:
  QWidget* build() override;

 private:
  AppController& _controller;
  LocaleController& _locale;
};
