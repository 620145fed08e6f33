/*
 * Builds a centred, faded plain-text label in its constructor alone; the minimum height includes
 * the caller's margins, so 4 above and 8 below give 4 + 8 + 13 = 25 px.
 */
#include "app/core/views/icp_footer.h"

#include "app/core/config/build_config.h"
#include "app/core/views/theme.h"

IcpFooter::IcpFooter(QMargins space, QWidget* parent)
    : QLabel(QString::fromUtf8(build_config::kFilingNumber), parent) {
  setObjectName("icpFooter");
  setTextFormat(Qt::PlainText);
  setAlignment(Qt::AlignCenter);
  setFont(theme::font(theme::kCaptionSize));
  setContentsMargins(space);
  // 11 px type at a line height of 1.2.
  setMinimumHeight(space.top() + space.bottom() + 13);
  setStyleSheet(
      QString("color: %1;").arg(theme::cssColor(theme::withOpacity(theme::kOnSurface, 0.45))));
}
