#include "app/features/connect/connect_page.h"

#include <utility>

ConnectPage::ConnectPage(AppController& controller, std::function<void()> onAddService,
                         QWidget* parent)
    : QWidget(parent), _controller(controller), _onAddService(std::move(onAddService)) {
  setObjectName("connectPage");
}
