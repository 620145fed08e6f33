/*
 * Lays out a fixed-height bar: an optional back button, the title, then the actions. The title
 * takes the width the others leave. The back button is made on the first setBackButton() call and
 * afterwards only shown or hidden, while its handler is read at each click, so a later call can
 * change what it does.
 */
#include "app/core/views/app_bar.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QToolButton>

#include "app/core/views/buttons.h"
#include "app/core/views/kit_strings.h"
#include "app/core/views/navigator.h"
#include "app/core/views/plain_text.h"
#include "app/core/views/theme.h"

AppBar::AppBar(const QString& title, QWidget* parent) : QWidget(parent) {
  setObjectName("appBar");
  setFixedHeight(theme::kAppBarHeight);
  row_ = new QHBoxLayout(this);
  row_->setContentsMargins(8, 0, 8, 0);
  row_->setSpacing(4);
  title_ = new QLabel(title);
  title_->setTextFormat(Qt::PlainText);
  title_->setObjectName("appBarTitle");
  title_->setFont(theme::font(theme::kLargeTitleSize, QFont::DemiBold));
  title_->setMinimumWidth(0);
  // Ignored drops the label's text width from the layout, so a long title is cut instead of
  // widening the bar.
  title_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  row_->addSpacing(8);
  row_->addWidget(title_, 1);
  actions_ = new QHBoxLayout;
  actions_->setSpacing(0);
  row_->addLayout(actions_);
}

void AppBar::setTitle(const QString& title) {
  title_->setText(title);
  // Keeps the full text reachable when the bar is too narrow to show it.
  title_->setToolTip(plainToolTip(title));
}

QString AppBar::title() const { return title_->text(); }

QToolButton* AppBar::setBackButton(bool shown, std::function<void()> onBack) {
  onBack_ = std::move(onBack);
  if (!back_) {
    back_ = makeIconButton(Icon::kArrowBack, KitStrings::back(),
                           QColor::fromRgba(theme::kOnSurface), this);
    back_->setObjectName("appBarBack");
    connect(back_, &QToolButton::clicked, this, [this] {
      // An empty callback falls back to the navigator, looked up at click time; with neither, the
      // click does nothing.
      if (onBack_) {
        onBack_();
      } else if (Navigator* navigator = Navigator::of(this)) {
        navigator->maybePop();
      }
    });
    // Index 0 puts it ahead of the spacing and title laid out in the constructor.
    row_->insertWidget(0, back_);
  }
  back_->setVisible(shown);
  return back_;
}

void AppBar::addAction(QWidget* action) { actions_->addWidget(action); }

void AppBar::clearActions() {
  while (QLayoutItem* item = actions_->takeAt(0)) {
    // takeAt() hands over only the layout item, so the widget must go separately; deleteLater()
    // lets an action clear the bar from its own click handler.
    if (item->widget()) item->widget()->deleteLater();
    delete item;
  }
}

void AppBar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), QColor::fromRgba(theme::kBackground));
}
