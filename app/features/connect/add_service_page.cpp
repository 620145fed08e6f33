#include "app/features/connect/add_service_page.h"

#include <utility>

AddServicePage::AddServicePage(AppController& controller, std::function<void()> onDone,
                               QWidget* parent)
    : QWidget(parent), _controller(controller), _onDone(std::move(onDone)) {
  setObjectName("addServicePage");
}
