/*
 * Holds the global motion switch and moves single properties to an end value. animate() stores the
 * running animation in a dynamic property of the target, one per animated property, so a later
 * call can find and replace it. With motion off, or a time of zero or less, the value is set
 * directly.
 */
#include "app/core/views/animations.h"

#include <QPointer>
#include <QPropertyAnimation>

namespace {
bool g_enabled = true;
}  // namespace

bool Animations::enabled() { return g_enabled; }
void Animations::setEnabled(bool enabled) { g_enabled = enabled; }
int Animations::duration(int ms) { return g_enabled ? ms : 0; }

void Animations::animate(QObject* target, const QByteArray& property, const QVariant& to,
                         int ms, QEasingCurve curve) {
  if (!target) return;
  const QByteArray key = "_kitAnimation_" + property;
  if (auto* running = target->property(key).value<QPropertyAnimation*>()) {
    // Stopped before either path below, or its next step would overwrite the new value.
    running->stop();
    running->deleteLater();
  }
  target->setProperty(key, QVariant());
  if (!g_enabled || ms <= 0) {
    target->setProperty(property, to);
    return;
  }
  // With no start value set, it begins at the property's current value; as a child of target it is
  // deleted along with it.
  auto* animation = new QPropertyAnimation(target, property, target);
  animation->setDuration(ms);
  animation->setEndValue(to);
  animation->setEasingCurve(curve);
  QPointer<QObject> guard(target);
  QObject::connect(animation, &QPropertyAnimation::finished, animation, [guard, key, animation] {
    // The entry is cleared only while it still names this animation, so a successor is not
    // forgotten.
    if (guard && guard->property(key).value<QPropertyAnimation*>() == animation) {
      guard->setProperty(key, QVariant());
    }
    animation->deleteLater();
  });
  target->setProperty(key, QVariant::fromValue(animation));
  animation->start();
}
