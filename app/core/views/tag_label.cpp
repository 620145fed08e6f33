/*
 * Styles a plain-text label through a small style sheet, built from two colours and the corner
 * radius kept from construction, so setColors can recolour it later without being given the radius
 * again.
 */
#include "app/core/views/tag_label.h"

#include "app/core/views/theme.h"

TagLabel::TagLabel(const QString& text, const QColor& background, const QColor& foreground,
                   int radius, QWidget* parent)
    : QLabel(text, parent), radius_(radius) {
  setObjectName("tagLabel");
  setTextFormat(Qt::PlainText);
  setFont(theme::font(theme::kCaptionSize, QFont::Bold));
  // Maximum makes the size hint the upper limit, so a layout cannot stretch the tag beyond its
  // text and margins.
  setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
  setContentsMargins(6, 1, 6, 1);
  setColors(background, foreground);
}

void TagLabel::setColors(const QColor& background, const QColor& foreground) {
  // By type, not by object name: callers rename their tags.
  setStyleSheet(QString("TagLabel { background: %1; color: %2; border-radius: %3px; }")
                    .arg(theme::cssColor(background))
                    .arg(theme::cssColor(foreground))
                    .arg(radius_));
}
