// One line of text in the theme's font and a colour, with an ellipsis at the label's width; the
// whole text in the tooltip.
#pragma once

#include <QLabel>

#include "app/core/views/theme.h"

class ElidedLabel : public QLabel {
 public:
  ElidedLabel(QString text, const QColor& colour, int size = theme::kBodySize,
              int weight = QFont::Normal, QWidget* parent = nullptr);

  // The whole text, elided again at the current width.
  void setFullText(const QString& text);
  const QString& fullText() const { return full_; }
  void setColor(const QColor& colour);

  // As wide as the whole text, so a layout that can give the room shows it all again.
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* e) override;

 private:
  void elide();

  QString full_;
};
