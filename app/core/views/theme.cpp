/*
 * Turns the theme's constants into what Qt takes in: a font, a palette and a style sheet.
 * applyToApplication installs them after choosing the widget style. The sheet is a template whose
 * %name marks are replaced by colours, and buttons, frames and labels pick a variant through a
 * dynamic property called kind. Small colour helpers derive the shades that are not constants.
 */
#include "app/core/views/theme.h"

#include <QApplication>
#include <QPalette>
#include <QStyleFactory>

namespace theme {

// Qt also turns to the later families for characters that an earlier face lacks.
QStringList fontFamilies() {
  return {"Microsoft YaHei UI", "Microsoft YaHei", "微软雅黑",       "Segoe UI",
          "WenQuanYi Micro Hei", "sans-serif"};
}

QFont font(int pixelSize, int weight) {
  QFont f;
  f.setFamilies(fontFamilies());
  // A pixel size, unlike a point size, does not change with the screen's logical DPI.
  f.setPixelSize(pixelSize);
  f.setWeight(static_cast<QFont::Weight>(weight));
  f.setStyleHint(QFont::SansSerif);
  return f;
}

QColor withOpacity(QRgb colour, double opacity) {
  QColor c = QColor::fromRgba(colour);
  // Multiplies the alpha instead of replacing it: a colour at 0.5 with an opacity of 0.4 ends at
  // 0.2, while an opaque one ends at the opacity itself.
  c.setAlphaF(c.alphaF() * opacity);
  return c;
}

QColor blend(const QColor& a, const QColor& b, double t) {
  // Each channel, alpha included, moves by itself: from 0.2 toward 0.6 at t = 0.25 gives 0.3. t is
  // not clamped, so callers keep it within 0 to 1.
  auto mix = [t](double x, double y) { return x + (y - x) * t; };
  QColor c;
  c.setRgbF(mix(a.redF(), b.redF()), mix(a.greenF(), b.greenF()), mix(a.blueF(), b.blueF()),
            mix(a.alphaF(), b.alphaF()));
  return c;
}

QString cssColor(const QColor& c) {
  // Alpha is written on the scale of 0 to 255, like the other channels: kScrim becomes rgba(0, 0,
  // 0, 153).
  return QString("rgba(%1, %2, %3, %4)")
      .arg(c.red())
      .arg(c.green())
      .arg(c.blue())
      .arg(c.alpha());
}

namespace {

// Covers what the style paints from the palette; where the style sheet has a rule, that rule wins.
QPalette MakePalette() {
  QPalette p;
  const QColor background = QColor::fromRgba(kBackground);
  const QColor surface = QColor::fromRgba(kSurface);
  const QColor text = QColor::fromRgba(kOnSurface);
  const QColor disabled = QColor::fromRgba(kDisabled);
  p.setColor(QPalette::Window, background);
  p.setColor(QPalette::WindowText, text);
  p.setColor(QPalette::Base, surface);
  p.setColor(QPalette::AlternateBase, QColor::fromRgba(kSurfaceHigh));
  p.setColor(QPalette::Text, text);
  p.setColor(QPalette::Button, QColor::fromRgba(kSurfaceHigh));
  p.setColor(QPalette::ButtonText, text);
  p.setColor(QPalette::BrightText, text);
  p.setColor(QPalette::Highlight, QColor::fromRgba(kPrimary));
  p.setColor(QPalette::HighlightedText, QColor::fromRgba(kOnPrimary));
  p.setColor(QPalette::Link, QColor::fromRgba(kPrimary));
  p.setColor(QPalette::ToolTipBase, QColor::fromRgba(kSurfaceHighest));
  p.setColor(QPalette::ToolTipText, text);
  p.setColor(QPalette::PlaceholderText, withOpacity(kOnSurface, 0.45));
  p.setColor(QPalette::Mid, QColor::fromRgba(kOutlineVariant));
  // setColor without a group writes the disabled group too, so these colours have to come after
  // the general ones above or they would be overwritten.
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
    p.setColor(QPalette::Disabled, role, disabled);
  }
  // Fusion etches disabled text with a copy in Light one pixel down; on this dark theme that
  // white copy made disabled entries (the tray menu's status rows) look enabled.
  p.setColor(QPalette::Disabled, QPalette::Light, Qt::transparent);
  return p;
}

}  // namespace

// Qt matches the kind property when it polishes a widget, so a kind changed after that shows only
// once the widget is polished again.
QString styleSheet() {
  const QString primary = cssColor(QColor::fromRgba(kPrimary));
  // Pressed moves 15 % toward black and hover 10 % toward white, so both follow a change of
  // kPrimary.
  const QString pressedPrimary = cssColor(blend(QColor::fromRgba(kPrimary), Qt::black, 0.15));
  const QString hoverPrimary = cssColor(blend(QColor::fromRgba(kPrimary), Qt::white, 0.1));
  const QString danger = cssColor(QColor::fromRgba(kDanger));
  const QString surface = cssColor(QColor::fromRgba(kSurface));
  const QString surfaceHigh = cssColor(QColor::fromRgba(kSurfaceHigh));
  const QString surfaceHighest = cssColor(QColor::fromRgba(kSurfaceHighest));
  const QString outline = cssColor(QColor::fromRgba(kOutline));
  const QString outlineVariant = cssColor(QColor::fromRgba(kOutlineVariant));
  const QString disabled = cssColor(QColor::fromRgba(kDisabled));
  // Also serves as the fill of pressed tool buttons and the border of disabled outlined buttons.
  const QString disabledFill = cssColor(withOpacity(kOnSurface, 0.12));
  const QString hover = cssColor(withOpacity(kOnSurface, 0.08));
  const QString muted = cssColor(QColor::fromRgba(kMuted));
  const QString error = cssColor(QColor::fromRgba(kError));
  // Some numbers depend on each other. A button's radius of 20 is half its least height, 24 + 2 *
  // 8 = 40, which makes the ends round. A focused field gains a pixel of border and loses one of
  // padding, 1 + 8 = 2 + 7, so its text does not jump. Rules of equal weight are settled by order:
  // a kind's own colour beats the earlier QPushButton:disabled, which is why filled and danger
  // carry disabled rules of their own.
  QString css = R"(
QToolTip { background: %surfaceHighest; color: white; border: 1px solid %outlineVariant;
  padding: 4px 8px; border-radius: 4px; }
QPushButton { border: none; border-radius: 20px; padding: 8px 20px; min-height: 24px;
  font-weight: 600; color: %primary; background: transparent; }
QPushButton:disabled { color: %disabled; }
QPushButton[kind="filled"] { background: %primary; color: white; }
QPushButton[kind="filled"]:hover { background: %hoverPrimary; }
QPushButton[kind="filled"]:pressed { background: %pressedPrimary; }
QPushButton[kind="filled"]:disabled { background: %disabledFill; color: %disabled; }
QPushButton[kind="danger"] { background: %danger; color: white; }
QPushButton[kind="danger"]:disabled { background: %disabledFill; color: %disabled; }
QPushButton[kind="outlined"] { border: 1px solid %outline; }
QPushButton[kind="outlined"]:hover, QPushButton[kind="text"]:hover { background: %hover; }
QPushButton[kind="outlined"]:disabled { border-color: %disabledFill; }
QPushButton[kind="text"] { padding: 8px 12px; }
QPushButton[kind="compact"] { padding: 2px 8px; min-height: 0px; border-radius: 12px; }
QPushButton[kind="compact"]:hover { background: %hover; }
QToolButton { border: none; border-radius: 20px; padding: 8px; background: transparent; }
QToolButton:hover { background: %hover; }
QToolButton:pressed { background: %disabledFill; }
QLineEdit, QPlainTextEdit, QTextEdit { background: %surfaceHigh; color: white;
  border: 1px solid %outlineVariant; border-radius: 8px; padding: 8px 10px;
  selection-background-color: %primary; }
QLineEdit:focus, QPlainTextEdit:focus, QTextEdit:focus { border: 2px solid %primary;
  padding: 7px 9px; }
QLineEdit:disabled { color: %disabled; }
QLineEdit[readOnly="true"] { color: %muted; }
QScrollArea { background: transparent; border: none; }
QAbstractScrollArea > QWidget#qt_scrollarea_viewport { background: transparent; }
QScrollBar:vertical { background: transparent; width: 8px; margin: 2px; }
QScrollBar::handle:vertical { background: %outlineVariant; border-radius: 3px; min-height: 24px; }
QScrollBar::add-line, QScrollBar::sub-line { height: 0px; width: 0px; }
QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }
QScrollBar:horizontal { height: 0px; }
QProgressBar { background: %surfaceHighest; border: none; border-radius: 2px; max-height: 4px;
  min-height: 4px; }
QProgressBar::chunk { background: %primary; border-radius: 2px; }
QFrame[kind="card"] { background: %surface; border-radius: 12px; }
QLabel[kind="muted"] { color: %muted; }
QLabel[kind="error"] { color: %error; }
)";
  // The order matters, because replacing a key also hits longer names that begin with it: %surface
  // ahead of %surfaceHigh would leave a colour followed by "High". So %disabledFill stands before
  // %disabled and %hoverPrimary before %hover, and a new name that extends an existing one has to
  // go above it.
  const std::pair<const char*, QString> values[] = {
      {"%surfaceHighest", surfaceHighest}, {"%surfaceHigh", surfaceHigh},
      {"%surface", surface},               {"%outlineVariant", outlineVariant},
      {"%outline", outline},               {"%hoverPrimary", hoverPrimary},
      {"%pressedPrimary", pressedPrimary}, {"%primary", primary},
      {"%danger", danger},                 {"%disabledFill", disabledFill},
      {"%disabled", disabled},             {"%hover", hover},
      {"%muted", muted},                   {"%error", error},
  };
  for (const auto& [key, value] : values) css.replace(key, value);
  return css;
}

// Needs a live QApplication, since the sheet is set through qApp. If Fusion cannot be created, the
// current style stays and the other settings still apply.
void applyToApplication() {
  // Fusion draws the same on every desktop, so screenshots and the look do not depend on the
  // desktop's own theme.
  if (QStyle* fusion = QStyleFactory::create("Fusion")) QApplication::setStyle(fusion);
  // Comes after setStyle, since a change of style can bring its own standard palette with it.
  QApplication::setPalette(MakePalette());
  QApplication::setFont(font());
  qApp->setStyleSheet(styleSheet());
}

}  // namespace theme
