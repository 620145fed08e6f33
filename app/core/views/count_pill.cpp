/*
 * Shows a count as text in a styled label and sizes itself to that text. Count and cap are both
 * kept, so changing either one rebuilds the text from the pair.
 */
#include "app/core/views/count_pill.h"

#include "app/core/views/theme.h"

CountPill::CountPill(QWidget* parent) : QLabel(parent) {
  setObjectName("countPill");
  setTextFormat(Qt::PlainText);
  setAlignment(Qt::AlignCenter);
  setFont(theme::font(theme::kCaptionSize, QFont::Bold));
  setStyleSheet(QString("QLabel#countPill { background: %1; color: white; border-radius: 8px;"
                        " padding: 0px 5px; min-width: 6px; min-height: 16px; max-height: 16px; }")
                    .arg(theme::cssColor(QColor::fromRgba(theme::kBadge))));
  // Clicks on the pill reach the widget beneath, such as a navigation destination.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  hide();
}

QString CountPill::textFor(int count, int cap) {
  // With a cap of 99, 99 reads "99" and 120 reads "99+".
  if (cap > 0 && count > cap) return QString::number(cap) + "+";
  return QString::number(count);
}

void CountPill::setCount(int count) {
  count_ = count;
  setText(textFor(count, cap_));
  // A negative count hides the pill too.
  setVisible(count > 0);
  adjustSize();
}

void CountPill::setCap(int cap) {
  cap_ = cap;
  setCount(count_);
}
