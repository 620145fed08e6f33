/*
 * Puts one width-limited column between two stretches inside a scroll area; callers fill the
 * column's layout.
 */
#include "app/core/views/scroll_column.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

ScrollColumn::ScrollColumn(int maxWidth, QWidget* parent) : QScrollArea(parent) {
  setObjectName("scrollColumn");
  setWidgetResizable(true);
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* body = new QWidget;
  auto* centre = new QHBoxLayout(body);
  centre->setContentsMargins(16, 12, 16, 16);
  columnWidget_ = new QWidget;
  columnWidget_->setMaximumWidth(maxWidth);
  column_ = new QVBoxLayout(columnWidget_);
  column_->setContentsMargins(0, 0, 0, 0);
  column_->setSpacing(12);
  centre->addStretch();
  // The side stretches have factor 0, so the column takes the width up to its maximum and only the
  // rest goes to the sides.
  centre->addWidget(columnWidget_, 1000);
  centre->addStretch();
  setWidget(body);
  // Must follow setWidget, which turns the body's background fill on.
  body->setAutoFillBackground(false);
  viewport()->setAutoFillBackground(false);
}
