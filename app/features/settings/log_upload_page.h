// Choose the saved service whose address travels with the report, and upload it. The screen
// names that address before the upload starts.
#pragma once

#include <optional>

#include "app/features/settings/settings_page_base.h"

class AppController;

class LogUploadPage : public SettingsPageBase {
  Q_OBJECT
 public:
  explicit LogUploadPage(AppController& controller, QWidget* parent = nullptr);

  std::optional<QString> selectedServiceId() const { return _selectedServiceId; }
  // The address the upload will name: the chosen service's, else the signed-in one.
  QString targetAddress() const;
  void _upload();

 protected:
  QWidget* build() override;

 private:
  AppController& _controller;
  std::optional<QString> _selectedServiceId;
  bool _aboutExpanded = true;
};
