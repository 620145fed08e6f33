/*
 * Draws a switch whose whole look follows one number, position_. A toggle animates the "position"
 * property towards 0 or 1, setPosition stores each step and asks for a repaint, and paintEvent
 * works out the colours, the thumb size and the thumb place from it. Hover only sets a flag that
 * the next paint reads.
 */
#include "app/core/views/toggle_switch.h"

#include <QPainter>

#include "app/core/views/animations.h"
#include "app/core/views/theme.h"

ToggleSwitch::ToggleSwitch(QWidget* parent) : QAbstractButton(parent) {
  setObjectName("toggleSwitch");
  setCheckable(true);
  setCursor(Qt::PointingHandCursor);
  setFixedSize(sizeHint());
  setFocusPolicy(Qt::StrongFocus);
  // toggled fires for a click and for setChecked alike, so the thumb follows the checked state
  // however it changed.
  connect(this, &QAbstractButton::toggled, this, [this](bool on) {
    // A switch that is not on screen yet (a page being built) just takes its place.
    Animations::animate(this, "position", on ? 1.0 : 0.0,
                        isVisible() ? Animations::duration(150) : 0);
  });
}

void ToggleSwitch::setPosition(double position) {
  position_ = position;
  update();
}

void ToggleSwitch::enterEvent(QEnterEvent*) {
  hover_ = true;
  update();
}

void ToggleSwitch::leaveEvent(QEvent*) {
  hover_ = false;
  update();
}

void ToggleSwitch::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const bool enabled = isEnabled();
  const QColor primary = QColor::fromRgba(theme::kPrimary);
  const QColor outline = QColor::fromRgba(theme::kOutline);
  // The 2 px pen is centred on the path, so a 1 px inset keeps the border inside the widget: 52x32
  // gives a 50x30 track with radius 15.
  const QRectF track = QRectF(rect()).adjusted(1, 1, -1, -1);
  const qreal radius = track.height() / 2;

  QColor trackFill = theme::blend(QColor::fromRgba(theme::kSurfaceHighest), primary, position_);
  QColor border = theme::blend(outline, primary, position_);
  if (!enabled) {
    trackFill.setAlphaF(trackFill.alphaF() * 0.38);
    border.setAlphaF(0.24);
  }
  p.setPen(QPen(border, 2));
  p.setBrush(trackFill);
  p.drawRoundedRect(track, radius, radius);

  // The thumb grows from 16 (off) to 24 (on) and slides from left to right.
  const qreal thumb = 16 + 8 * position_;
  // The thumb's centre stays one radius away from both ends: 1 + 15 = 16 when off, 51 - 15 = 36
  // when on, and 26 halfway.
  const qreal travelStart = track.left() + radius;
  const qreal travelEnd = track.right() - radius;
  const QPointF centre(travelStart + (travelEnd - travelStart) * position_, track.center().y());
  if (hover_ && enabled) {
    p.setPen(Qt::NoPen);
    p.setBrush(theme::withOpacity(theme::kOnSurface, 0.08));
    p.drawEllipse(centre, 18, 18);
  }
  QColor thumbColour = theme::blend(outline, Qt::white, position_);
  if (!enabled) thumbColour.setAlphaF(0.38);
  p.setPen(Qt::NoPen);
  p.setBrush(thumbColour);
  p.drawEllipse(centre, thumb / 2, thumb / 2);
  if (hasFocus()) {
    p.setPen(QPen(primary, 1.5));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius + 1, radius + 1);
  }
}
