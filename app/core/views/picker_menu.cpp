/*
 * Shows a scrollable list of self-painted rows in a popup placed against an anchor widget.
 * setItems turns the items into PickerRow widgets and divider lines; rows_ holds only the rows, so
 * key movement steps over dividers. A mouse release on a row and Enter or Space on the current row
 * both end in choose, which emits the value and closes the menu. contentRect sizes the box from
 * the list's size hints and picks the side of the anchor.
 */
#include "app/core/views/picker_menu.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/core/views/navigator.h"
#include "app/core/views/theme.h"

PickerRow::PickerRow(const PickerItem& item, QWidget* parent) : QWidget(parent), item_(item) {
  setObjectName("pickerRow");
  setCursor(item.disabled ? Qt::ArrowCursor : Qt::PointingHandCursor);
  setMouseTracking(true);
}

void PickerRow::setCurrent(bool current) {
  current_ = current;
  update();
}

QSize PickerRow::sizeHint() const { return {200, item_.subtitle.isEmpty() ? 44 : 56}; }

void PickerRow::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  if (!item_.disabled && (hover_ || current_)) {
    p.fillRect(rect(), theme::withOpacity(theme::kOnSurface, 0.08));
  }
  const QColor dim = QColor::fromRgba(theme::kDisabled);
  int x = 16;
  if (item_.icon) {
    const QColor c = item_.disabled ? dim
                                    : item_.iconColor.value_or(QColor::fromRgba(theme::kMuted));
    icons::paint(p, *item_.icon, QRectF(x, (height() - 22) / 2.0, 22, 22), c);
    // With an icon the text starts at 16 + 22 + 12 = 50, so a 300 px row leaves 300 - 50 - 16 =
    // 234 for it.
    x += 22 + 12;
  }
  const int textWidth = width() - x - 16;
  QFont titleFont = theme::font(theme::kBodySize, QFont::Medium);
  p.setFont(titleFont);
  p.setPen(item_.disabled ? dim : QColor::fromRgba(theme::kOnSurface));
  const QFontMetrics tm(titleFont);
  if (item_.subtitle.isEmpty()) {
    p.drawText(QRect(x, 0, textWidth, height()), Qt::AlignVCenter | Qt::AlignLeft,
               tm.elidedText(item_.title, Qt::ElideRight, textWidth));
    return;
  }
  // The title takes 8 to 30 and the subtitle 30 to 48, which leaves 8 px below in the 56 px that
  // sizeHint asks for.
  p.drawText(QRect(x, 8, textWidth, 22), Qt::AlignVCenter | Qt::AlignLeft,
             tm.elidedText(item_.title, Qt::ElideRight, textWidth));
  const QFont subFont = theme::font(theme::kSmallSize);
  p.setFont(subFont);
  p.setPen(item_.disabled ? dim : QColor::fromRgba(theme::kMuted));
  p.drawText(QRect(x, 30, textWidth, 18), Qt::AlignVCenter | Qt::AlignLeft,
             QFontMetrics(subFont).elidedText(item_.subtitle, Qt::ElideRight, textWidth));
}

void PickerRow::mouseReleaseEvent(QMouseEvent* event) {
  event->accept();
  if (!item_.disabled && rect().contains(event->position().toPoint())) emit pressed(this);
}

void PickerRow::enterEvent(QEnterEvent*) {
  hover_ = true;
  update();
}

void PickerRow::leaveEvent(QEvent*) {
  hover_ = false;
  update();
}

PickerMenu::PickerMenu(QWidget* parent) : Popup(parent) {
  setScrimColor(Qt::transparent);
  box_ = new QWidget;
  box_->setObjectName("pickerBox");
  box_->setAttribute(Qt::WA_StyledBackground);
  box_->setStyleSheet(QString("QWidget#pickerBox { background: %1; border-radius: %2px;"
                              " border: 1px solid %3; }")
                          .arg(theme::cssColor(QColor::fromRgba(theme::kSurfaceHighest)))
                          .arg(theme::kFieldRadius)
                          .arg(theme::cssColor(QColor::fromRgba(theme::kOutlineVariant))));
  auto* outer = new QVBoxLayout(box_);
  outer->setContentsMargins(0, 6, 0, 6);
  auto* scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* inner = new QWidget;
  list_ = new QVBoxLayout(inner);
  list_->setContentsMargins(0, 0, 0, 0);
  list_->setSpacing(0);
  // QScrollArea wants the layout in place before this call, and the call turns on the widget's
  // background fill, so the fill is turned off after it.
  scroll->setWidget(inner);
  // The box's own colour shows through the list.
  inner->setAutoFillBackground(false);
  scroll->viewport()->setAutoFillBackground(false);
  outer->addWidget(scroll);
  setContent(box_);
}

void PickerMenu::setItems(const QList<PickerItem>& items) {
  // Deferred deletion, as a row may still be sending its pressed signal. The loop below meets the
  // same rows again, and a second deleteLater does no harm.
  for (PickerRow* row : rows_) row->deleteLater();
  rows_.clear();
  while (QLayoutItem* item = list_->takeAt(0)) {
    if (item->widget()) item->widget()->deleteLater();
    delete item;
  }
  for (const PickerItem& item : items) {
    if (item.divider) {
      auto* line = new QWidget;
      line->setFixedHeight(1);
      line->setAttribute(Qt::WA_StyledBackground);
      line->setStyleSheet(QString("background: %1; margin: 0px;")
                              .arg(theme::cssColor(QColor::fromRgba(theme::kOutlineVariant))));
      list_->addSpacing(4);
      list_->addWidget(line);
      list_->addSpacing(4);
      continue;
    }
    auto* row = new PickerRow(item);
    connect(row, &PickerRow::pressed, this, &PickerMenu::choose);
    list_->addWidget(row);
    rows_ << row;
  }
  relayout();
}

bool PickerMenu::openBelow(QWidget* anchor) {
  anchor_ = anchor;
  return open(anchor);
}

QRect PickerMenu::contentRect(const QRect& area) const {
  // Starts with the box's top and bottom margins, 6 + 6; three rows of 44 give 12 + 132 = 144.
  int listHeight = 12;
  for (int i = 0; i < list_->count(); ++i) listHeight += list_->itemAt(i)->sizeHint().height();
  if (!anchor_ || !parentWidget()) {
    QRect r(0, 0, std::min(area.width() - 32, 360), std::min(listHeight, area.height() - 32));
    r.moveCenter(area.center());
    return r;
  }
  // mapTo needs the popup's parent to be an ancestor of the anchor.
  const QRect at(anchor_->mapTo(parentWidget(), QPoint(0, 0)), anchor_->size());
  const int below = area.bottom() - at.bottom() - 8;
  const int above = at.top() - area.top() - 8;
  const int height = std::min(listHeight, std::max(below, above));
  if (listHeight <= below || below >= above) {
    return QRect(at.left(), at.bottom() + 4, at.width(), std::min(height, below));
  }
  // Take an anchor from 500 to 547 in an area 600 high: below is 599 - 547 - 8 = 44 and above is
  // 492, so a 300 px list opens above at 500 - 4 - 300 = 196.
  return QRect(at.left(), at.top() - 4 - height, at.width(), height);
}

void PickerMenu::choose(PickerRow* row) {
  if (!row || row->isDisabled() || !isOpen()) return;
  const QVariant value = row->item().value;
  emit chosen(value);
  done(value);
}

void PickerMenu::moveCurrent(int step) {
  const int n = static_cast<int>(rows_.size());
  // Starting just outside the list makes the first Down try row 0 and the first Up the last row:
  // with 4 rows, -1 + 1 = 0 and 4 - 1 = 3.
  int at = current_ < 0 ? (step > 0 ? -1 : n) : current_;
  // At most n tries, so a list of disabled rows ends with no change, and an empty one never
  // reaches the division by n.
  for (int tries = 0; tries < n; ++tries) {
    // Adding n keeps the index from going negative: Up from row 0 of 4 gives (-1 + 4) % 4 = 3.
    at = ((at + step) % n + n) % n;
    if (rows_[at]->isDisabled()) continue;
    if (current_ >= 0 && current_ < n) rows_[current_]->setCurrent(false);
    current_ = at;
    rows_[at]->setCurrent(true);
    return;
  }
}

void PickerMenu::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Down:
      moveCurrent(1);
      break;
    case Qt::Key_Up:
      moveCurrent(-1);
      break;
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
      if (current_ >= 0 && current_ < rows_.size()) choose(rows_[current_]);
      break;
    default:
      Popup::keyPressEvent(event);
      return;
  }
  event->accept();
}
