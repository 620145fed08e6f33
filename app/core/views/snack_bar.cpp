/*
 * Shows a message as a direct child of the navigator. show removes an earlier bar, places the new
 * one and starts a timer that hides and deletes it. An event filter on the navigator keeps the bar
 * at the bottom after a resize and on top when children are added.
 */
#include "app/core/views/snack_bar.h"

#include <QEvent>

#include "app/core/utils/scheduler.h"
#include "app/core/views/navigator.h"
#include "app/core/views/theme.h"

SnackBar::SnackBar(QWidget* navigator) : QLabel(navigator) {
  setObjectName("snackBar");
  setTextFormat(Qt::PlainText);
  setWordWrap(true);
  setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  setFont(theme::font(theme::kBodySize));
  // Clicks pass through to whatever lies under the message.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  // Margins, not style-sheet padding, so heightForWidth counts them.
  setContentsMargins(16, 12, 16, 12);
  setStyleSheet(QString("QLabel#snackBar { background: %1; color: %2; border-radius: 6px; }")
                    .arg(theme::cssColor(QColor(0xE6, 0xEB, 0xF0)))
                    .arg(theme::cssColor(QColor(0x1A, 0x22, 0x2C))));
  navigator->installEventFilter(this);
}

// Defined here because the header only declares AppTimer, and unique_ptr needs the full type to
// delete it.
SnackBar::~SnackBar() = default;

SnackBar* SnackBar::show(QWidget* anywhere, const QString& text) {
  return show(anywhere, text, Scheduler::system());
}

SnackBar* SnackBar::show(QWidget* anywhere, const QString& text, Scheduler& scheduler) {
  Navigator* navigator = Navigator::of(anywhere);
  if (!navigator) return nullptr;
  for (SnackBar* old : navigator->findChildren<SnackBar*>(Qt::FindDirectChildrenOnly)) {
    // Hidden at once, since deleteLater keeps the old bar alive until the event loop runs.
    old->hide();
    old->deleteLater();
  }
  auto* bar = new SnackBar(navigator);
  bar->setText(text);
  bar->place();
  // Qualified because the static show overloads hide the inherited one.
  bar->QLabel::show();
  bar->raise();
  bar->timer_ = scheduler.createTimer();
  bar->timer_->start(kShowMs, true, [bar] {
    bar->hide();
    bar->deleteLater();
  });
  return bar;
}

void SnackBar::place() {
  QWidget* area = parentWidget();
  // Leaves 16 pixels on each side up to a width of 480: an area of 360 gives 328 at x = 16.
  const int width = std::min(area->width() - 32, 480);
  const int height = heightForWidth(width);
  setGeometry((area->width() - width) / 2, area->height() - height - 16, width, height);
}

bool SnackBar::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget()) {
    if (event->type() == QEvent::Resize) place();
    // Popups opened after the message stay under it.
    if (event->type() == QEvent::ChildAdded) raise();
  }
  return QLabel::eventFilter(watched, event);
}
