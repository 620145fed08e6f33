// A window-sized navigator with the theme applied, for the kit's widget tests.
#pragma once

#include <QApplication>
#include <QPointer>
#include <QTest>
#include <memory>

#include "app/core/views/animations.h"
#include "app/core/views/navigator.h"
#include "app/core/views/theme.h"

class KitWindow {
 public:
  KitWindow() {
    Animations::setEnabled(false);
    theme::applyToApplication();
    navigator = new Navigator;
    navigator->resize(490, 800);
    navigator->setRoot(new QWidget);
    navigator->show();
    QCoreApplication::processEvents();
  }
  ~KitWindow() { delete navigator.data(); }

  // A fresh page with a name, pushed.
  QWidget* push(const QString& name) {
    auto* page = new QWidget;
    page->setObjectName(name);
    navigator->push(page);
    return page;
  }

  QPointer<Navigator> navigator;
};

// Runs deferred deletes, as the event loop would after the current task.
inline void Settle() {
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QCoreApplication::processEvents();
}
