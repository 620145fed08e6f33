// A page body that scrolls vertically: one column, centred, no wider than maxWidth.
#pragma once

#include <QScrollArea>

class QVBoxLayout;

class ScrollColumn : public QScrollArea {
  Q_OBJECT
 public:
  explicit ScrollColumn(int maxWidth, QWidget* parent = nullptr);

  QVBoxLayout* column() const { return column_; }
  QWidget* columnWidget() const { return columnWidget_; }

 private:
  QWidget* columnWidget_;
  QVBoxLayout* column_;
};
