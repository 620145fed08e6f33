// Edits one saved service's custom name, user name and password. Nothing reaches the saved
// service before the controller's update runs.
#pragma once

#include <QCoro/QCoroTask>

#include "app/core/models/auth_models.h"
#include "app/features/settings/settings_page_base.h"

class AppController;
class QLineEdit;
class QPushButton;
class ProgressRing;

class EditServicePage : public SettingsPageBase {
  Q_OBJECT
 public:
  EditServicePage(AppController& controller, ServiceEntry service, QWidget* parent = nullptr);

  QLineEdit* nameField() const { return _nameCtl; }
  QLineEdit* userField() const { return _userCtl; }
  QLineEdit* passwordField() const { return _pwdCtl; }
  bool isSaving() const { return _saving; }

  QCoro::Task<void> _onConfirm();

 protected:
  QWidget* build() override;

 private:
  void _syncButton();

  AppController& _controller;
  ServiceEntry _service;
  QLineEdit* _nameCtl;
  QLineEdit* _userCtl;
  QLineEdit* _pwdCtl;
  QPushButton* _confirm = nullptr;
  ProgressRing* _ring = nullptr;
  QWidget* _form = nullptr;
  bool _saving = false;
};
