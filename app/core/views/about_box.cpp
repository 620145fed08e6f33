/*
 * Builds the collapsible box and runs its opening and closing. expanded_ holds the wanted state
 * and changes at once, while the body's visibility and opacity catch up over the fade. A click and
 * a direct call both go through setExpanded(), but only the click emits toggled(). The body starts
 * hidden and fully transparent, matching the initial expanded_ of false.
 */
#include "app/core/views/about_box.h"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/core/views/animations.h"
#include "app/core/views/buttons.h"
#include "app/core/views/icons.h"
#include "app/core/views/theme.h"

AboutBox::AboutBox(QWidget* parent) : QWidget(parent) {
  setObjectName("aboutBox");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);

  auto* header = new QHBoxLayout;
  header->setSpacing(8);
  header->addWidget(new IconView(Icon::kInfo, QColor::fromRgba(theme::kPrimary), 20));
  title_ = new QLabel;
  title_->setTextFormat(Qt::PlainText);
  title_->setObjectName("aboutTitle");
  title_->setFont(theme::font(theme::kBodySize, QFont::DemiBold));
  title_->setStyleSheet(
      QString("color: %1;").arg(theme::cssColor(QColor::fromRgba(theme::kPrimary))));
  title_->setWordWrap(true);
  // The stretch gives the title the spare width and keeps the button at the far edge.
  header->addWidget(title_, 1);
  toggle_ = makeButton(QString(), ButtonKind::kCompact);
  toggle_->setObjectName("aboutToggle");
  header->addWidget(toggle_);
  column->addLayout(header);

  bodyBox_ = new QWidget;
  bodyBox_->setObjectName("aboutBody");
  bodyBox_->setAttribute(Qt::WA_StyledBackground);
  // The name in the selector keeps the tint and rounding off the label inside.
  bodyBox_->setStyleSheet(QString("QWidget#aboutBody { background: %1; border-radius: 8px; }")
                              .arg(theme::cssColor(theme::withOpacity(theme::kPrimary, 0.10))));
  auto* bodyLayout = new QVBoxLayout(bodyBox_);
  bodyLayout->setContentsMargins(12, 10, 12, 10);
  body_ = new QLabel;
  body_->setTextFormat(Qt::PlainText);
  body_->setWordWrap(true);
  body_->setStyleSheet(
      QString("color: %1;").arg(theme::cssColor(QColor::fromRgba(theme::kMuted))));
  bodyLayout->addWidget(body_);
  fade_ = new QGraphicsOpacityEffect(bodyBox_);
  fade_->setOpacity(0.0);
  bodyBox_->setGraphicsEffect(fade_);
  bodyBox_->hide();
  column->addWidget(bodyBox_);
  setBodySizeOffset(0);

  connect(toggle_, &QPushButton::clicked, this, [this] {
    setExpanded(!expanded_);
    // expanded_ already has its new value here.
    emit toggled(expanded_);
  });
  syncLabels();
}

void AboutBox::setTexts(const QString& title, const QString& body, const QString& expandLabel,
                        const QString& collapseLabel) {
  title_->setText(title);
  body_->setText(body);
  expandLabel_ = expandLabel;
  collapseLabel_ = collapseLabel;
  syncLabels();
}

void AboutBox::setBodySizeOffset(int pixels) {
  body_->setFont(theme::font(theme::kSmallSize + pixels));
}

void AboutBox::setExpanded(bool expanded) {
  if (expanded_ == expanded) return;
  expanded_ = expanded;
  syncLabels();
  // A box that is not visible, or motion switched off, gives 0, and the change then happens at
  // once.
  const int ms = isVisible() ? Animations::duration(200) : 0;
  if (expanded) {
    // Shown before the fade starts, since a hidden body would leave nothing to see of it.
    bodyBox_->show();
    Animations::animate(fade_, "opacity", 1.0, ms, QEasingCurve::Linear);
  } else if (ms == 0) {
    fade_->setOpacity(0.0);
    bodyBox_->hide();
  } else {
    // Takes over a fade-in still running, from the opacity reached so far: closed at 0.4, it fades
    // from 0.4 to 0.
    Animations::animate(fade_, "opacity", 0.0, ms, QEasingCurve::Linear);
    // Hidden once faded out, unless it was opened again meanwhile.
    auto* later = new QPropertyAnimation(this);
    later->setDuration(ms);
    connect(later, &QAbstractAnimation::finished, this, [this] {
      if (!expanded_) bodyBox_->hide();
    });
    later->start(QAbstractAnimation::DeleteWhenStopped);
  }
}

// The button names what the next click does, so an open box shows the collapse label.
void AboutBox::syncLabels() { toggle_->setText(expanded_ ? collapseLabel_ : expandLabel_); }
