/*
 * Creates push buttons and icon buttons with their cursor, icon and style hooks set, leaving the
 * look of each kind to the style sheet.
 */
#include "app/core/views/buttons.h"

#include "app/core/views/theme.h"

namespace {

// These strings become the value of the "kind" property, so a selector in the style sheet has to
// use the same spelling.
const char* KindName(ButtonKind kind) {
  switch (kind) {
    case ButtonKind::kFilled: return "filled";
    case ButtonKind::kText: return "text";
    case ButtonKind::kOutlined: return "outlined";
    case ButtonKind::kDanger: return "danger";
    case ButtonKind::kCompact: return "compact";
  }
  // Reached just for a value outside the enum, which is then styled as a text button.
  return "text";
}

}  // namespace

QPushButton* makeButton(const QString& text, ButtonKind kind, std::optional<Icon> icon,
                        QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  button->setProperty("kind", KindName(kind));
  button->setCursor(Qt::PointingHandCursor);
  if (icon) {
    // Filled and danger buttons get a white icon, the other kinds one in the primary colour. The
    // colour is baked into the pixmap, so a later style change does not recolour it.
    const bool onColour = kind == ButtonKind::kFilled || kind == ButtonKind::kDanger;
    button->setIcon(icons::icon(*icon, onColour ? QColor(Qt::white)
                                                : QColor::fromRgba(theme::kPrimary), 18));
    button->setIconSize(QSize(18, 18));
  }
  return button;
}

QToolButton* makeIconButton(Icon icon, const QString& toolTip, const QColor& colour,
                            QWidget* parent, int iconSize) {
  auto* button = new QToolButton(parent);
  button->setIcon(icons::icon(icon, colour, iconSize));
  button->setIconSize(QSize(iconSize, iconSize));
  button->setToolTip(toolTip);
  button->setCursor(Qt::PointingHandCursor);
  // Draws the raised frame just while the pointer is over the button, where the style has one.
  button->setAutoRaise(true);
  return button;
}
