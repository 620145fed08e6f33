// The kit's one switch for motion. With animations off every transition jumps to its end at
// once and spinners stand still, so a screenshot shows the same picture every time.
#pragma once

#include <QByteArray>
#include <QEasingCurve>
#include <QVariant>

class QObject;

class Animations {
 public:
  static bool enabled();
  static void setEnabled(bool enabled);
  // ms while animations are on, else 0.
  static int duration(int ms);

  // Animates target's property to `to` over ms (or sets it at once when off). A running
  // animation of the same property is replaced.
  static void animate(QObject* target, const QByteArray& property, const QVariant& to, int ms,
                      QEasingCurve curve = QEasingCurve::OutCubic);
};
