// The saved services: make one the default, edit, delete, or add another.
#pragma once

#include "app/core/models/auth_models.h"
#include "app/features/settings/settings_page_base.h"

class AppController;

class ServiceManagementPage : public SettingsPageBase {
  Q_OBJECT
 public:
  explicit ServiceManagementPage(AppController& controller, QWidget* parent = nullptr);

  // "2025-03-07": the date part of the value as held.
  static QString _fmtExpiry(const Timestamp& expiry);

  void _onDeleteService(const ServiceEntry& service);
  void _openEditService(const ServiceEntry& service);
  void _openAddService();

 protected:
  QWidget* build() override;

 private:
  bool _isConnected(const ServiceEntry& service) const;

  AppController& _controller;
  bool _aboutOpen = false;
};
