// One line of text in the theme's font and a colour, with an ellipsis at the label's width; the
// whole text in the tooltip.
#pragma once

#include <QLabel>

#include "app/core/views/theme.h"

class ElidedLabel : public QLabel {
 public:
  ElidedLabel(QString text, const QColor& colour, int size = theme::kBodySize,
              int weight = QFont::Normal, QWidget* parent = nullptr);

 protected:
  void resizeEvent(QResizeEvent* e) override;

 private:
  QString full_;
};
