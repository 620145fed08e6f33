// The home's first tab: connecting, the service and node, the account. An empty page for now;
// the root already hands it what it needs.
#pragma once

#include <QWidget>
#include <functional>

class AppController;

class ConnectPage : public QWidget {
  Q_OBJECT
 public:
  // onAddService opens the add-service page over the home.
  ConnectPage(AppController& controller, std::function<void()> onAddService,
              QWidget* parent = nullptr);

 private:
  AppController& _controller;
  std::function<void()> _onAddService;
};
