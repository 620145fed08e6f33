#include "app/core/views/elided_label.h"

#include <QFontMetricsF>
#include <cmath>

#include "app/core/views/plain_text.h"

ElidedLabel::ElidedLabel(QString text, const QColor& colour, int size, int weight, QWidget* parent)
    : QLabel(parent), full_(std::move(text)) {
  setTextFormat(Qt::PlainText);
  setFont(theme::font(size, weight));
  setColor(colour);
  // Narrower than its text: the layout gives it the width, the ellipsis takes the rest.
  setMinimumWidth(10);
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  setText(full_);
  setToolTip(plainToolTip(full_));
}

void ElidedLabel::setFullText(const QString& text) {
  if (text == full_) return;
  full_ = text;
  setToolTip(plainToolTip(full_));
  elide();
  updateGeometry();
}

void ElidedLabel::setColor(const QColor& colour) {
  setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(theme::cssColor(colour)));
}

QSize ElidedLabel::sizeHint() const {
  const QMargins m = contentsMargins();
  // Rounded up: a width cut to whole pixels would elide the last letter.
  const int text = static_cast<int>(std::ceil(QFontMetricsF(font()).horizontalAdvance(full_)));
  return {text + m.left() + m.right() + 2 * margin(), QLabel::sizeHint().height()};
}

QSize ElidedLabel::minimumSizeHint() const {
  return {minimumWidth(), QLabel::minimumSizeHint().height()};
}

void ElidedLabel::resizeEvent(QResizeEvent* e) {
  QLabel::resizeEvent(e);
  elide();
}

void ElidedLabel::elide() {
  setText(fontMetrics().elidedText(full_, Qt::ElideRight, contentsRect().width()));
}
