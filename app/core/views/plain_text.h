// Texts that come from a service, a page or a notice are shown as they are, never as HTML. A
// label is set to plain text where it is made; a tool tip is rich text whenever its text looks
// like HTML, so such a text gets escaped in a paragraph of its own (others stay as they are).
#pragma once

#include <QString>
#include <QTextDocument>

inline QString plainToolTip(const QString& text) {
  return Qt::mightBeRichText(text) ? Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal) : text;
}
