// The settings tab: entries that open the settings screens as full pages, and the About sheet.
#pragma once

#include <functional>
#include <optional>

#include "app/core/models/auth_models.h"
#include "app/features/settings/settings_page_base.h"

class AppController;
class LocaleController;
class AppStrings;
class BottomSheet;

namespace toolkit {
class UrlLauncher;
class WebViewFactory;
}  // namespace toolkit

class SettingsPage : public SettingsPageBase {
  Q_OBJECT
 public:
  // webViews: the in-app browser's engine for the About sheet's web-site button; launcher: the
  // system browser for the notices' links.
  SettingsPage(AppController& controller, LocaleController& locale,
               toolkit::WebViewFactory* webViews = nullptr,
               toolkit::UrlLauncher* launcher = nullptr, QWidget* parent = nullptr);

  // The About sheet's texts, computed when it opens.
  struct AboutTexts {
    QString description;
    QString team;
    QString email;
    QString website;
  };
  static AboutTexts _aboutTexts(const std::optional<ZuInfo>& info, const AppStrings& s);
  // Opens the sheet over the window; returned for tests.
  BottomSheet* _showAboutZelmo();

 protected:
  QWidget* build() override;

 private:
  AppController& _controller;
  LocaleController& _locale;
  toolkit::WebViewFactory* _webViews;
  toolkit::UrlLauncher* _launcher;
};
