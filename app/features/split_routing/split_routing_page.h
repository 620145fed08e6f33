// Split routing: the switch, the list of custom routes with delete, and the form for one route.
#pragma once

#include "app/features/settings/settings_page_base.h"

// Each page draws from the controller and keeps as members only what a rebuild would lose.
class AppController;
class QLineEdit;

class SplitRoutingPage : public SettingsPageBase {
  Q_OBJECT
 public:
  explicit SplitRoutingPage(AppController& controller, QWidget* parent = nullptr);

 protected:
  QWidget* build() override;

 private:
  AppController& _controller;
  // Written by the box's toggle handler through a pointer, so it must live as long as the page.
  bool _expanded = false;
};

class CustomRouteListPage : public SettingsPageBase {
  Q_OBJECT
 public:
  explicit CustomRouteListPage(AppController& controller, QWidget* parent = nullptr);

 protected:
  QWidget* build() override;

 private:
  AppController& _controller;
  bool _expanded = false;
};

class AddCustomRoutePage : public SettingsPageBase {
  Q_OBJECT
 public:
  explicit AddCustomRoutePage(AppController& controller, QWidget* parent = nullptr);

  QLineEdit* nameField() const { return _name; }
  QLineEdit* targetField() const { return _target; }
  // Closes the page on success, else shows the failure.
  void _add();

 protected:
  QWidget* build() override;

 private:
  AppController& _controller;
  // Moved from body to body, never recreated; the Qt parent of the moment owns both fields.
  QLineEdit* _name;
  QLineEdit* _target;
  bool _expanded = false;
};
