/*
 * Takes a floating widget from opening to a single report of its end. open puts the popup on its
 * navigator's stack, moves the focus into it and starts the fade. A call to done, a scrim tap or
 * Esc leads to finish, which undoes those steps and then emits closed; deletion reports from the
 * destructor instead. The flag done_ is shared by both ways and keeps the report from being sent
 * twice.
 */
#include "app/core/views/popup.h"

#include <QApplication>
#include <QCoro/QCoroSignal>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

#include "app/core/views/animations.h"
#include "app/core/views/navigator.h"
#include "app/core/views/theme.h"

namespace {

// Outlives the popup, so the waiter's wake-up is not dropped with it.
class PopupEnd : public QObject {
  Q_OBJECT
 signals:
  void ended(const QVariant& result);
};

}  // namespace

QCoro::Task<QVariant> Popup::waitClosed(QPointer<Popup> popup) {
  if (!popup) co_return QVariant();
  // closed has already been emitted here and will not come again, so the stored result is returned
  // instead of waiting.
  if (popup->done_) co_return popup->result_;
  PopupEnd end;
  QObject::connect(popup, &Popup::closed, &end, &PopupEnd::ended);
  // A timeout of -1 waits without limit; the timed form yields an optional, and an empty one
  // becomes an invalid QVariant.
  const std::optional<QVariant> result =
      co_await qCoro(&end, &PopupEnd::ended, std::chrono::milliseconds{-1});
  co_return result.value_or(QVariant());
}

Popup::Popup(QWidget* parent) : QWidget(parent), scrim_(QColor::fromRgba(theme::kScrim)) {
  setFocusPolicy(Qt::StrongFocus);
  // Without a system background the pages beneath show through the half-clear scrim.
  setAttribute(Qt::WA_NoSystemBackground);
  hide();
}

Popup::~Popup() {
  if (!done_) {
    // Set before the signal, so a handler that calls done gets an immediate return.
    done_ = true;
    if (navigator_) navigator_->detachPopup(this);
    emit closed(QVariant());
  }
}

void Popup::setScrimColor(const QColor& colour) {
  scrim_ = colour;
  update();
}

bool Popup::open(QWidget* anywhere) {
  Navigator* navigator = Navigator::of(anywhere);
  // A popup opens once. A second call, or one after done, returns false but leaves the popup
  // alone; only a missing navigator deletes it.
  if (!navigator || open_ || done_) {
    if (!navigator) deleteLater();
    return false;
  }
  navigator_ = navigator;
  // Read before the popup takes the focus, so that finish can give it back.
  previousFocus_ = QApplication::focusWidget();
  open_ = true;
  navigator->attachPopup(this);
  relayout();
  show();
  raise();
  // The first field or button of the content takes the keys; else the popup itself (for Esc).
  QWidget* first = nullptr;
  if (content_) {
    for (QWidget* w : content_->findChildren<QWidget*>()) {
      if (w->focusPolicy() & Qt::TabFocus && w->isVisibleTo(this) && w->isEnabled()) {
        first = w;
        break;
      }
    }
  }
  (first ? first : this)->setFocus(Qt::PopupFocusReason);
  // The animation writes the progress property, and so runs setProgress at each step; with
  // animations off the end value is set directly.
  progress_ = 0.0;
  Animations::animate(this, "progress", 1.0, Animations::duration(openDurationMs()));
  if (!Animations::enabled()) setProgress(1.0);
  return true;
}

void Popup::done(const QVariant& result) {
  if (done_) return;
  finish(result);
}

void Popup::finish(const QVariant& result) {
  // Marked first, so neither a nested done nor the later destructor reports a second end.
  done_ = true;
  result_ = result;
  open_ = false;
  hide();
  if (navigator_) navigator_->detachPopup(this);
  // A widget inside this popup is about to be deleted with it, so the navigator takes the focus
  // then, as it does when the earlier widget no longer exists.
  if (previousFocus_ && !isAncestorOf(previousFocus_)) {
    previousFocus_->setFocus(Qt::PopupFocusReason);
  } else if (navigator_) {
    navigator_->setFocus(Qt::PopupFocusReason);
  }
  // Handlers may open the next popup at once; this one is gone from the stack by then.
  emit closed(result);
  deleteLater();
}

void Popup::setProgress(double progress) {
  progress_ = progress;
  // Placed again at each step, so a contentRect override may depend on the progress.
  relayout();
  update();
}

void Popup::setContent(QWidget* content) {
  if (content_) content_->deleteLater();
  content_ = content;
  if (content_) {
    content_->setParent(this);
    content_->show();
  }
  relayout();
}

// Centres the preferred size, cut to the area: a hint of 500 x 300 in an area of 400 x 600 gives
// 400 x 300.
QRect Popup::contentRect(const QRect& area) const {
  if (!content_) return {};
  QSize size = content_->sizeHint().boundedTo(area.size());
  QRect r(QPoint(0, 0), size);
  r.moveCenter(area.center());
  return r;
}

void Popup::relayout() {
  if (content_) content_->setGeometry(contentRect(rect()));
}

void Popup::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  QColor c = scrim_;
  // Scales the scrim's own alpha: 0.6 at half progress is painted as 0.3.
  c.setAlphaF(c.alphaF() * progress_);
  painter.fillRect(rect(), c);
}

void Popup::mousePressEvent(QMouseEvent* event) {
  // Accepted in every case, so a press does not fall through to the pages below.
  event->accept();
  if (content_ && content_->geometry().contains(event->position().toPoint())) return;
  if (barrierDismissible_) done();
}

void Popup::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    if (escapeDismissible_) done();
    event->accept();
    return;
  }
  // Keys stop here: the pages under a popup do not see them.
  event->accept();
}

void Popup::resizeEvent(QResizeEvent*) { relayout(); }

bool Popup::focusNextPrevChild(bool next) {
  // Tab stays inside the popup, as it would in a modal window.
  QList<QWidget*> chain;
  for (QWidget* w : findChildren<QWidget*>()) {
    if ((w->focusPolicy() & Qt::TabFocus) && w->isVisibleTo(this) && w->isEnabled()) chain << w;
  }
  // True tells Qt that the move was handled, so the focus stays here even with nothing to move to.
  if (chain.isEmpty()) return true;
  const qsizetype at = chain.indexOf(QApplication::focusWidget());
  const qsizetype n = chain.size();
  // Wraps at both ends. With 3 widgets, Tab from index 2 gives (2 + 1) % 3 = 0, and Shift+Tab from
  // index 0 gives (0 + 2) % 3 = 2. A focus outside the chain goes to its first widget.
  const qsizetype to = at < 0 ? 0 : (at + (next ? 1 : n - 1)) % n;
  chain[to]->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
  return true;
}

#include "popup.moc"
