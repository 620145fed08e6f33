#include "app/core/views/elided_label.h"

ElidedLabel::ElidedLabel(QString text, const QColor& colour, int size, int weight, QWidget* parent)
    : QLabel(parent), full_(std::move(text)) {
  setFont(theme::font(size, weight));
  setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(theme::cssColor(colour)));
  // Narrower than its text: the layout gives it the width, the ellipsis takes the rest.
  setMinimumWidth(10);
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  setText(full_);
  setToolTip(full_);
}

void ElidedLabel::resizeEvent(QResizeEvent* e) {
  QLabel::resizeEvent(e);
  setText(fontMetrics().elidedText(full_, Qt::ElideRight, width()));
}
