/*
 * Paints a ring in one of two modes, chosen by whether value_ holds a fraction. Without one, an
 * endless animation feeds angle_ and asks for a repaint at each step; with one, the picture stands
 * still. syncSpin starts or stops the animation and runs after a change of value, on show and on
 * hide.
 */
#include "app/core/views/progress_ring.h"

#include <QPainter>
#include <QVariantAnimation>

#include "app/core/views/animations.h"
#include "app/core/views/theme.h"

ProgressRing::ProgressRing(int diameter, int stroke, QWidget* parent)
    : QWidget(parent),
      diameter_(diameter),
      stroke_(stroke),
      colour_(QColor::fromRgba(theme::kPrimary)),
      spin_(new QVariantAnimation(this)) {
  setObjectName("progressRing");
  setFixedSize(diameter, diameter);
  // A full turn looks the same at 0 and 360, so the restart of each loop is not seen.
  spin_->setStartValue(0.0);
  spin_->setEndValue(360.0);
  spin_->setDuration(1200);
  spin_->setLoopCount(-1);
  connect(spin_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    angle_ = v.toDouble();
    update();
  });
}

void ProgressRing::setColor(const QColor& colour) {
  colour_ = colour;
  update();
}

void ProgressRing::setValue(std::optional<double> value) {
  value_ = value;
  syncSpin();
  update();
}

bool ProgressRing::isSpinning() const { return spin_->state() == QAbstractAnimation::Running; }

void ProgressRing::syncSpin() {
  // Only a visible, indeterminate ring turns; nothing runs for a hidden page.
  const bool spin = !value_ && isVisible() && Animations::enabled();
  if (spin && !isSpinning()) {
    spin_->start();
  } else if (!spin && isSpinning()) {
    spin_->stop();
    angle_ = 0;
  }
}

void ProgressRing::showEvent(QShowEvent*) { syncSpin(); }
void ProgressRing::hideEvent(QHideEvent*) { syncSpin(); }

void ProgressRing::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // Half the stroke plus half a pixel keeps the pen inside the widget: a stroke of 4 gives 2.5 on
  // each side.
  const qreal inset = stroke_ / 2.0 + 0.5;
  const QRectF r = QRectF(rect()).adjusted(inset, inset, -inset, -inset);
  QPen pen(colour_, stroke_);
  pen.setCapStyle(Qt::RoundCap);
  if (value_) {
    QColor track = colour_;
    track.setAlphaF(0.2);
    p.setPen(QPen(track, stroke_));
    p.drawEllipse(r);
    p.setPen(pen);
    const double fraction = std::clamp(*value_, 0.0, 1.0);
    // Qt counts sixteenths of a degree, anticlockwise from three o'clock. The start is the top,
    // and a negative span runs clockwise: 0.25 gives -1440, a quarter turn.
    p.drawArc(r, 90 * 16, static_cast<int>(-fraction * 360 * 16));
    return;
  }
  p.setPen(pen);
  // Subtracting angle_ turns the three-quarter arc clockwise from the top.
  p.drawArc(r, static_cast<int>((90 - angle_) * 16), -270 * 16);
}
