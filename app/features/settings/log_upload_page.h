// Choose the saved service whose address travels with the report, and upload it.
#pragma once

#include <optional>

#include "app/features/settings/settings_page_base.h"

class AppController;

class LogUploadPage : public SettingsPageBase {
  Q_OBJECT
 public:
  explicit LogUploadPage(AppController& controller, QWidget* parent = nullptr);

  std::optional<QString> selectedServiceId() const { return _selectedServiceId; }
  void _upload();

 protected:
  QWidget* build() override;

 private:
  AppController& _controller;
  std::optional<QString> _selectedServiceId;
  bool _aboutExpanded = true;
};
