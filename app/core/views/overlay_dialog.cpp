/*
 * Assembles a card with a column of title row, message, optional body and action row, and hands it
 * to Popup as the content. Title, icon and message start hidden and show once they are set.
 * Changes to the title, message, body or buttons call relayout, while contentRect works out the
 * card's place from the area and the height of the wrapped text. Buttons made with a result close
 * the dialog through done.
 */
#include "app/core/views/overlay_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "app/core/views/kit_strings.h"
#include "app/core/views/theme.h"

OverlayDialog::OverlayDialog(QWidget* parent) : Popup(parent) {
  card_ = new QWidget;
  card_->setObjectName("dialogCard");
  card_->setAttribute(Qt::WA_StyledBackground);
  setCardColor(QColor::fromRgba(theme::kSurfaceHigh));
  column_ = new QVBoxLayout(card_);
  column_->setContentsMargins(24, 24, 24, 16);
  column_->setSpacing(16);

  titleRow_ = new QHBoxLayout;
  titleRow_->setSpacing(10);
  titleIcon_ = new QLabel;
  titleIcon_->setTextFormat(Qt::PlainText);
  titleIcon_->hide();
  title_ = new QLabel;
  title_->setTextFormat(Qt::PlainText);
  title_->setObjectName("dialogTitle");
  title_->setFont(theme::font(theme::kLargeTitleSize, QFont::DemiBold));
  title_->setWordWrap(true);
  title_->hide();
  titleRow_->addWidget(titleIcon_);
  titleRow_->addWidget(title_, 1);
  column_->addLayout(titleRow_);

  message_ = new QLabel;
  message_->setTextFormat(Qt::PlainText);
  message_->setObjectName("dialogMessage");
  message_->setWordWrap(true);
  message_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  message_->setFont(theme::font(theme::kBodySize));
  message_->setStyleSheet(QString("color: %1;").arg(theme::cssColor(QColor::fromRgba(theme::kMuted))));
  message_->hide();
  column_->addWidget(message_);

  actions_ = new QHBoxLayout;
  actions_->setSpacing(8);
  actions_->addStretch();
  column_->addLayout(actions_);
  setContent(card_);
}

void OverlayDialog::setTitle(const QString& title, std::optional<Icon> icon) {
  title_->setText(title);
  title_->setVisible(!title.isEmpty());
  if (icon) {
    titleIcon_->setPixmap(icons::pixmap(*icon, QColor::fromRgba(theme::kPrimary), 24));
    titleIcon_->show();
  } else {
    titleIcon_->hide();
  }
  relayout();
}

QToolButton* OverlayDialog::setCloseButton(const QVariant& result) {
  auto* button = makeIconButton(Icon::kClose, KitStrings::close(),
                                QColor::fromRgba(theme::kMuted), card_, 20);
  button->setObjectName("dialogClose");
  // Copies result into the handler, as the caller's reference may be gone by the time of the
  // click.
  connect(button, &QToolButton::clicked, this, [this, result] { done(result); });
  // Top-aligned, so the button stays by the first line when a long title wraps.
  titleRow_->addWidget(button, 0, Qt::AlignTop);
  relayout();
  return button;
}

void OverlayDialog::setMessage(const QString& message) {
  message_->setText(message);
  message_->setVisible(!message.isEmpty());
  relayout();
}

void OverlayDialog::setBody(QWidget* body) {
  if (body_) body_->deleteLater();
  body_ = body;
  // With the title row at 0 and the message at 1, the body goes in at 2, above the actions. An old
  // body still waiting for its deletion is pushed below it.
  column_->insertWidget(column_->indexOf(message_) + 1, body);
  relayout();
}

QPushButton* OverlayDialog::addAction(const QString& text, ButtonKind kind,
                                      const QVariant& result) {
  return addAction(text, kind, [this, result] { done(result); });
}

QPushButton* OverlayDialog::addAction(const QString& text, ButtonKind kind,
                                      std::function<void()> pressed) {
  auto* button = makeButton(text, kind, std::nullopt, card_);
  connect(button, &QPushButton::clicked, this, std::move(pressed));
  actions_->addWidget(button);
  relayout();
  return button;
}

void OverlayDialog::setCardColor(const QColor& background) {
  // Selecting by object name keeps the background and radius off the card's children.
  card_->setStyleSheet(QString("QWidget#dialogCard { background: %1; border-radius: %2px; }")
                           .arg(theme::cssColor(background))
                           .arg(theme::kDialogRadius));
}

QRect OverlayDialog::contentRect(const QRect& area) const {
  // Leaves 24 px on each side but never goes under 200: with maxWidth_ at 420, an area of 1000
  // gives 420, one of 300 gives 252 and one of 230 gives 200.
  const int width = std::max(200, std::min(maxWidth_, area.width() - 48));
  // Wrapped labels grow taller as the card gets narrower, so the height is asked for at the chosen
  // width.
  int height = card_->layout()->hasHeightForWidth() ? card_->layout()->heightForWidth(width)
                                                    : card_->sizeHint().height();
  height = std::min(height, area.height() - 48);
  QRect r(0, 0, width, height);
  r.moveCenter(area.center());
  return r;
}
