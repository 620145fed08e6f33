/*
 * Keeps pages in a QStackedWidget and popups in a separate list of weak pointers, both ordered
 * from bottom to top. Popups come and go through attachPopup and detachPopup, pages through
 * setRoot, push and pop, and each of these changes ends in stackChanged. Closing looks at the
 * popups first.
 */
#include "app/core/views/navigator.h"

#include <QStackedWidget>

#include "app/core/views/popup.h"

Navigator::Navigator(QWidget* parent) : QWidget(parent), stack_(new QStackedWidget(this)) {
  setObjectName("navigator");
}

Navigator::~Navigator() {
  // Popups go first, so each can still tell its waiters that it closed.
  const auto popups = popups_;
  // Walks a copy, since detachPopup edits popups_. An entry whose popup is gone gives null, which
  // delete ignores.
  for (const auto& popup : popups) delete popup.data();
}

Navigator* Navigator::of(QWidget* w) {
  for (QWidget* at = w; at; at = at->parentWidget()) {
    if (auto* navigator = qobject_cast<Navigator*>(at)) return navigator;
  }
  return nullptr;
}

void Navigator::afterFrame(QObject* guard, std::function<void()> task) {
  if (!guard) return;
  // Queued on the guard: Qt drops the call when the guard is deleted first.
  QMetaObject::invokeMethod(guard, std::move(task), Qt::QueuedConnection);
}

void Navigator::setRoot(QWidget* page) {
  while (stack_->count() > 0) {
    QWidget* old = stack_->widget(stack_->count() - 1);
    stack_->removeWidget(old);
    // Deferred deletion, so a page may call setRoot from one of its own handlers.
    old->deleteLater();
  }
  if (page) stack_->addWidget(page);
  emit stackChanged();
}

void Navigator::push(QWidget* page) {
  if (!page) return;
  stack_->addWidget(page);
  stack_->setCurrentWidget(page);
  emit stackChanged();
}

bool Navigator::pop() {
  if (Popup* popup = topPopup()) {
    popup->done();
    return true;
  }
  if (stack_->count() <= 1) return false;
  QWidget* top = stack_->widget(stack_->count() - 1);
  stack_->removeWidget(top);
  stack_->setCurrentIndex(stack_->count() - 1);
  // Removal leaves the page a child of the stack, so it is hidden until the event loop deletes it.
  top->hide();
  top->deleteLater();
  emit stackChanged();
  return true;
}

bool Navigator::maybePop() {
  if (Popup* popup = topPopup()) {
    // False here means that the back action was refused, not that there was nothing to close.
    if (!popup->escapeDismissible()) return false;
    popup->done();
    return true;
  }
  return pop();
}

bool Navigator::canPop() const { return !popups_.isEmpty() || stack_->count() > 1; }

int Navigator::pageCount() const { return stack_->count(); }

QWidget* Navigator::topPage() const {
  return stack_->count() > 0 ? stack_->widget(stack_->count() - 1) : nullptr;
}

QList<Popup*> Navigator::popups() const {
  QList<Popup*> list;
  for (const auto& popup : popups_) {
    if (popup) list << popup.data();
  }
  return list;
}

Popup* Navigator::topPopup() const {
  for (auto it = popups_.crbegin(); it != popups_.crend(); ++it) {
    if (*it) return it->data();
  }
  return nullptr;
}

void Navigator::resizeEvent(QResizeEvent*) {
  stack_->setGeometry(rect());
  for (const auto& popup : popups_) {
    // Popups sit in no layout, so they get the new size by hand.
    if (popup) popup->setGeometry(rect());
  }
}

void Navigator::attachPopup(Popup* popup) {
  popups_.append(popup);
  popup->setParent(this);
  popup->setGeometry(rect());
  popup->raise();
  emit stackChanged();
}

void Navigator::detachPopup(Popup* popup) {
  popups_.removeAll(QPointer<Popup>(popup));
  // Also drops entries whose popup was destroyed, as those now hold null.
  popups_.removeAll(QPointer<Popup>());
  emit stackChanged();
}
