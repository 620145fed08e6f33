// The form that adds a service: address, user name and password. An empty page for now; the
// root already hands it what it needs.
#pragma once

#include <QWidget>
#include <functional>

class AppController;

class AddServicePage : public QWidget {
  Q_OBJECT
 public:
  // onDone runs after a successful sign-in and when the user leaves the page.
  AddServicePage(AppController& controller, std::function<void()> onDone,
                 QWidget* parent = nullptr);

 private:
  AppController& _controller;
  std::function<void()> _onDone;
};
