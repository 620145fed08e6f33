/*
 * Keeps one title bar in place and swaps the body below it, with _pending shared by the immediate
 * and the queued rebuild.
 */
#include "app/features/settings/settings_page_base.h"

#include <QVBoxLayout>

#include "app/core/views/app_bar.h"

SettingsPageBase::SettingsPageBase(bool backArrow, QWidget* parent) : QWidget(parent) {
  _layout = new QVBoxLayout(this);
  _layout->setContentsMargins(0, 0, 0, 0);
  _layout->setSpacing(0);
  _bar = new AppBar(QString(), this);
  if (backArrow) _bar->setBackButton(true);
  _layout->addWidget(_bar);
}

void SettingsPageBase::rebuildNow() {
  // Cleared before build(): a call already queued then finds nothing to do, and a request made
  // during build() queues a new one.
  _pending = false;
  QWidget* next = build();
  ++_builds;
  if (_body) {
    // The layout hands back the old body's item: ours to delete.
    delete _layout->replaceWidget(_body, next);
    _body->hide();
    // Deferred, as a signal from inside the old body may still be running.
    _body->deleteLater();
  } else {
    _layout->addWidget(next, 1);
  }
  _body = next;
  _body->show();
}

void SettingsPageBase::scheduleRebuild() {
  if (_pending) return;
  _pending = true;
  QMetaObject::invokeMethod(
      this, [this] { if (_pending) rebuildNow(); }, Qt::QueuedConnection);
}
