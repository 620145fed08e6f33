/*
 * Puts a scroll area in a round-topped frame, hands the frame to Popup as its content, and works
 * out where it sits. The body's wanted height is held within the range, and the popup's progress
 * decides how much of the result is above the bottom edge. A new body or range triggers a fresh
 * layout.
 */
#include "app/core/views/bottom_sheet.h"

#include <QScrollArea>
#include <QVBoxLayout>

#include "app/core/views/theme.h"

BottomSheet::BottomSheet(QWidget* parent) : Popup(parent) {
  frame_ = new QWidget;
  frame_->setObjectName("sheetFrame");
  frame_->setAttribute(Qt::WA_StyledBackground);
  // The selector names the frame, so the body's widgets do not inherit its background and corners.
  frame_->setStyleSheet(
      QString("QWidget#sheetFrame { background: %1; border-top-left-radius: %2px;"
              " border-top-right-radius: %2px; }")
          .arg(theme::cssColor(QColor::fromRgba(theme::kSurfaceHigh)))
          .arg(theme::kSheetRadius));
  auto* layout = new QVBoxLayout(frame_);
  layout->setContentsMargins(0, 8, 0, 0);
  scroll_ = new QScrollArea;
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  layout->addWidget(scroll_);
  setContent(frame_);
}

void BottomSheet::setBody(QWidget* body) {
  // Must come before the fills are cleared, because QScrollArea turns on the widget's background
  // fill when it takes it. It also deletes the body set before.
  scroll_->setWidget(body);
  // The sheet's own colour shows through its content.
  body->setAutoFillBackground(false);
  scroll_->viewport()->setAutoFillBackground(false);
  relayout();
}

void BottomSheet::setHeightRange(double minFraction, double maxFraction) {
  minFraction_ = minFraction;
  maxFraction_ = maxFraction;
  relayout();
}

void BottomSheet::showEvent(QShowEvent* event) {
  // The range is taken from the window as it is when the sheet opens.
  if (openedHeight_ == 0 && parentWidget()) openedHeight_ = parentWidget()->height();
  Popup::showEvent(event);
  relayout();
}

QRect BottomSheet::contentRect(const QRect& area) const {
  const int windowHeight = openedHeight_ > 0 ? openedHeight_ : area.height();
  const int width = std::min(area.width(), 640);
  // Starts from the frame's top margin of 8.
  int wanted = 8;
  if (QWidget* body = scroll_->widget()) {
    wanted += body->hasHeightForWidth() ? body->heightForWidth(width) : body->sizeHint().height();
  }
  const int minHeight = static_cast<int>(windowHeight * minFraction_);
  const int maxHeight = static_cast<int>(windowHeight * maxFraction_);
  // With a window of 1000 and the default range, the limits are 480 and 820: a wanted 300 becomes
  // 480, and 900 becomes 820 with the rest scrolled. The inner max keeps the upper limit from
  // falling below the lower one, which std::clamp requires.
  const int height = std::clamp(wanted, minHeight, std::max(minHeight, maxHeight));
  // At progress 0.25 a sheet of 480 is pushed down by 360, leaving 120 in view. The 1 added below
  // is there because QRect's bottom is the last row inside the rectangle.
  const int hidden = static_cast<int>((1.0 - progress()) * height);
  return QRect((area.width() - width) / 2, area.bottom() + 1 - height + hidden, width, height);
}
