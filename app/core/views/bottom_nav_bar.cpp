/*
 * Draws the row of destinations and turns input on one of them into a selection. A release inside
 * a destination, or Space, Return or Enter on it, emits pressed; the bar then moves the highlight
 * before it emits destinationSelected, so a listener that asks for currentIndex gets the new
 * value. Setting the index from code takes the same path but emits nothing. The bar lays
 * destinations out in the order they are added, and that order is their index.
 */
#include "app/core/views/bottom_nav_bar.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

#include "app/core/views/count_pill.h"
#include "app/core/views/theme.h"

namespace {
constexpr int kIndicatorWidth = 56;
constexpr int kIndicatorHeight = 30;
constexpr int kIconTop = 8;
}  // namespace

NavDestination::NavDestination(Icon icon, const QString& label, QWidget* parent)
    : QWidget(parent), icon_(icon), label_(label), badge_(new CountPill(this)) {
  setObjectName("navDestination");
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::TabFocus);
  setAccessibleName(label);
}

void NavDestination::setLabel(const QString& label) {
  label_ = label;
  setAccessibleName(label);
  update();
}

void NavDestination::setSelected(bool selected) {
  selected_ = selected;
  update();
}

// The icon is 24 wide and centred, so its right edge is 12 past the middle. At the hinted width of
// 96 that is x = 60, and the badge starts at (54, 6).
void NavDestination::placeBadge() {
  // At the icon's top right, overlapping it a little.
  const int iconRight = width() / 2 + 12;
  badge_->adjustSize();
  badge_->move(iconRight - 6, kIconTop - 2);
  badge_->raise();
}

void NavDestination::resizeEvent(QResizeEvent*) { placeBadge(); }

void NavDestination::paintEvent(QPaintEvent*) {
  // Repeated here because a new count can change the pill's size while the destination keeps its
  // own, in which case no resize event comes.
  placeBadge();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor accent = QColor::fromRgba(theme::kPrimary);
  const QColor muted = QColor::fromRgba(theme::kMuted);
  const QColor colour = selected_ ? accent : muted;
  // Starting 3 above the icon centres the 30 high shape on the 24 high icon: 5 to 35 around 8 to
  // 32.
  const QRectF indicator((width() - kIndicatorWidth) / 2.0, kIconTop - 3, kIndicatorWidth,
                         kIndicatorHeight);
  if (selected_) {
    p.setPen(Qt::NoPen);
    p.setBrush(theme::withOpacity(theme::kPrimary, 0.18));
    p.drawRoundedRect(indicator, kIndicatorHeight / 2.0, kIndicatorHeight / 2.0);
  }
  icons::paint(p, icon_, QRectF((width() - 24) / 2.0, kIconTop, 24, 24), colour);
  const QFont f = theme::font(theme::kSmallSize, selected_ ? QFont::DemiBold : QFont::Normal);
  p.setFont(f);
  p.setPen(colour);
  const QRect labelRect(2, kIconTop + 30, width() - 4, 18);
  p.drawText(labelRect, Qt::AlignCenter,
             QFontMetrics(f).elidedText(label_, Qt::ElideRight, labelRect.width()));
  if (hasFocus()) {
    p.setPen(QPen(accent, 1.5));
    p.setBrush(Qt::NoBrush);
    // The radius grows by the same 2 as the rectangle, which keeps the focus ring parallel to the
    // indicator.
    p.drawRoundedRect(indicator.adjusted(-2, -2, 2, 2), kIndicatorHeight / 2.0 + 2,
                      kIndicatorHeight / 2.0 + 2);
  }
}

void NavDestination::mouseReleaseEvent(QMouseEvent* event) {
  event->accept();
  // Dragging off before the release cancels the press.
  if (rect().contains(event->position().toPoint())) emit pressed();
}

void NavDestination::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Space || event->key() == Qt::Key_Return ||
      event->key() == Qt::Key_Enter) {
    emit pressed();
    return;
  }
  QWidget::keyPressEvent(event);
}

BottomNavBar::BottomNavBar(QWidget* parent) : QWidget(parent) {
  setObjectName("bottomNavBar");
  setFixedHeight(theme::kNavBarHeight);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(8, 0, 8, 4);
  layout->setSpacing(0);
}

int BottomNavBar::addDestination(Icon icon, const QString& label) {
  auto* destination = new NavDestination(icon, label, this);
  // Taken before the append, so it equals the position in the list. The lambda below can hold it
  // by value because the list is only ever appended to.
  const int index = static_cast<int>(destinations_.size());
  destination->setProperty("index", index);
  // The current index starts at 0, so the first destination added is highlighted without a call.
  destination->setSelected(index == current_);
  connect(destination, &NavDestination::pressed, this, [this, index] {
    setCurrentIndex(index);
    emit destinationSelected(index);
  });
  destinations_ << destination;
  layout()->addWidget(destination);
  return index;
}

void BottomNavBar::setLabel(int index, const QString& label) {
  if (NavDestination* d = destination(index)) d->setLabel(label);
}

void BottomNavBar::setBadge(int index, int count) {
  if (NavDestination* d = destination(index)) d->badge()->setCount(count);
}

void BottomNavBar::setCurrentIndex(int index) {
  // Stored without a range check: an index beyond the end highlights nothing until a destination
  // with that index is added.
  current_ = index;
  for (int i = 0; i < destinations_.size(); ++i) destinations_[i]->setSelected(i == index);
}

NavDestination* BottomNavBar::destination(int index) const {
  // Null for an index out of range, which turns setLabel and setBadge into no-ops there.
  return index >= 0 && index < destinations_.size() ? destinations_[index] : nullptr;
}

void BottomNavBar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), QColor::fromRgba(theme::kSurface));
  p.fillRect(QRect(0, 0, width(), 1), QColor::fromRgba(theme::kOutlineVariant));
}
