/*
 * Draws a row out of child widgets and turns mouse and key input into one clicked signal. The
 * constructor builds the parts and hides the optional ones; the setters then fill and show them.
 * Pointer enter and leave only keep hover_ and ask for a repaint, and paintEvent decides from it,
 * the focus and clickable_ whether to draw the highlight.
 */
#include "app/core/views/list_tile.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

#include "app/core/views/theme.h"

ListTile::ListTile(QWidget* parent) : QWidget(parent) {
  setObjectName("listTile");
  // Tab focus only: a mouse click does not take the focus, so a highlight that came from hovering
  // goes when the pointer leaves.
  setFocusPolicy(Qt::TabFocus);
  setCursor(Qt::PointingHandCursor);
  setMinimumHeight(56);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(16, 8, 12, 8);
  row->setSpacing(14);
  icon_ = new IconView(Icon::kInfo, QColor::fromRgba(theme::kMuted), 24);
  icon_->hide();
  row->addWidget(icon_);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  title_ = new QLabel;
  title_->setTextFormat(Qt::PlainText);
  title_->setObjectName("listTileTitle");
  title_->setFont(theme::font(theme::kBodySize, QFont::Medium));
  title_->setWordWrap(true);
  subtitle_ = new QLabel;
  subtitle_->setTextFormat(Qt::PlainText);
  subtitle_->setObjectName("listTileSubtitle");
  subtitle_->setFont(theme::font(theme::kSmallSize));
  subtitle_->setWordWrap(true);
  subtitle_->setStyleSheet(
      QString("color: %1;").arg(theme::cssColor(QColor::fromRgba(theme::kMuted))));
  subtitle_->hide();
  texts->addWidget(title_);
  texts->addWidget(subtitle_);
  row->addLayout(texts, 1);
  trailing_ = new QHBoxLayout;
  trailing_->setSpacing(8);
  // Added before the chevron, so widgets from later addTrailing calls still land ahead of it.
  row->addLayout(trailing_);
  chevron_ = new IconView(Icon::kChevronRight, QColor::fromRgba(theme::kMuted), 20);
  chevron_->hide();
  row->addWidget(chevron_);
}

void ListTile::setIcon(std::optional<Icon> icon, const QColor& colour) {
  icon_->setVisible(icon.has_value());
  if (icon) icon_->setIcon(*icon);
  // An invalid colour, the default argument, keeps the colour set before.
  if (colour.isValid()) icon_->setColor(colour);
}

void ListTile::setTitle(const QString& title) { title_->setText(title); }

void ListTile::setSubtitle(const QString& subtitle) {
  subtitle_->setText(subtitle);
  subtitle_->setVisible(!subtitle.isEmpty());
}

void ListTile::addTrailing(QWidget* widget) { trailing_->addWidget(widget); }

void ListTile::setChevron(bool shown) { chevron_->setVisible(shown); }

void ListTile::setClickable(bool clickable) {
  clickable_ = clickable;
  setCursor(clickable ? Qt::PointingHandCursor : Qt::ArrowCursor);
  setFocusPolicy(clickable ? Qt::TabFocus : Qt::NoFocus);
}

void ListTile::paintEvent(QPaintEvent*) {
  if (!(clickable_ && isEnabled() && (hover_ || hasFocus()))) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(theme::withOpacity(theme::kOnSurface, 0.06));
  p.drawRoundedRect(QRectF(rect()), theme::kCardRadius, theme::kCardRadius);
}

void ListTile::mouseReleaseEvent(QMouseEvent* event) {
  event->accept();
  // A press released outside the row is dropped, so dragging off cancels the click.
  if (clickable_ && isEnabled() && rect().contains(event->position().toPoint())) emit clicked();
}

void ListTile::keyPressEvent(QKeyEvent* event) {
  const int key = event->key();
  if (clickable_ && (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space)) {
    emit clicked();
    return;
  }
  // Other keys, and all keys on a row that is not clickable, go to the base class, which lets them
  // reach the parent.
  QWidget::keyPressEvent(event);
}

void ListTile::enterEvent(QEnterEvent*) {
  hover_ = true;
  update();
}

void ListTile::leaveEvent(QEvent*) {
  hover_ = false;
  update();
}
