/*
 * Builds a column of icon, heading, optional address, optional failure text and a button row, in
 * one of two styles. The constructor lays out everything but the buttons; addButton appends those
 * to the row it leaves empty, styled by the kept _style. TwoLineText shortens the failure text
 * itself: each resize starts again from the full text and measures candidates with QLabel's own
 * height, so a wider view shows more words again.
 */
#include "app/core/views/load_error_view.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTextLayout>
#include <algorithm>
#include <QVBoxLayout>

#include "app/core/views/buttons.h"
#include "app/core/views/elided_label.h"
#include "app/core/views/plain_text.h"
#include "app/core/views/theme.h"

namespace {

QString textColour(QRgb colour) {
  return QStringLiteral("color: %1; background: transparent;")
      .arg(theme::cssColor(QColor::fromRgba(colour)));
}

// Wrapped text cut to two lines, the second ending in an ellipsis when the text is longer; the
// whole text in the tooltip. A fixed height alone would cut lines through the middle.
class TwoLineText : public QLabel {
 public:
  explicit TwoLineText(QString text) : full_(std::move(text)) {
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
    setText(full_);
    setToolTip(plainToolTip(full_));
  }
  // Caps the height that the layout is told at two lines, whatever text is set at the moment.
  int heightForWidth(int width) const override {
    return std::min(QLabel::heightForWidth(width), limit());
  }

 protected:
  void resizeEvent(QResizeEvent* e) override {
    QLabel::resizeEvent(e);
    fit(width());
  }

 private:
  // Two lines plus 2 px of slack: a line spacing of 16 gives 34.
  int limit() const { return fontMetrics().lineSpacing() * 2 + 2; }
  // Changes the shown text as a side effect, since QLabel measures the text it holds. It asks
  // QLabel's version, as the capped override above would make every text seem to fit.
  bool fits(const QString& text, int width) {
    setText(text);
    return QLabel::heightForWidth(width) <= limit();
  }
  void fit(int width) {
    // Tries the full text first; when that fits, the call has already set it and nothing is left
    // to do.
    if (width <= 0 || fits(full_, width)) return;
    // The end of the second line as the engine wraps it, then shorter until the ellipsis fits.
    QTextLayout layout(full_, font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    int end = 0;
    for (int i = 0; i < 2; ++i) {
      QTextLine line = layout.createLine();
      if (!line.isValid()) break;
      line.setLineWidth(width);
      // If the lines hold 30 and 28 characters, end is 58 after the second pass.
      end = line.textStart() + line.textLength();
    }
    layout.endLayout();
    QString head = full_.left(end).trimmed();
    while (!head.isEmpty() && !fits(head + QChar(0x2026), width)) head.chop(1);
    // Needed when head runs out: only the ellipsis is shown then. Otherwise the last fits call has
    // set this same text.
    setText(head + QChar(0x2026));
  }

  QString full_;
};

}  // namespace

LoadErrorView::LoadErrorView(Style style, const QString& name, const QString& title,
                             const std::optional<QString>& errorText,
                             const std::optional<QString>& address, QWidget* parent)
    : QFrame(parent), _style(style) {
  setObjectName(name + "Error");
  const bool card = style == Style::kCard;
  auto* column = new QVBoxLayout(this);
  if (card) {
    // The id selector keeps the card's background off the child widgets. It uses objectName(), so
    // the name has to be set first.
    setStyleSheet(QStringLiteral("#%1 { background: %2; border-radius: 12px; }")
                      .arg(objectName(), theme::cssColor(QColor::fromRgba(theme::kSurfaceHigh))));
    column->addWidget(new IconView(Icon::kCloudOff, QColor::fromRgba(theme::kMuted), 36), 0,
                      Qt::AlignHCenter);
  } else {
    column->setAlignment(Qt::AlignCenter);
    column->setSpacing(12);
    column->addWidget(new IconView(Icon::kError, QColor::fromRgba(theme::kError), 48), 0,
                      Qt::AlignHCenter);
  }

  auto* heading = new QLabel(title);
  heading->setTextFormat(Qt::PlainText);
  heading->setAlignment(Qt::AlignCenter);
  if (card) {
    heading->setFont(theme::font(theme::kBodySize));
    heading->setStyleSheet(textColour(theme::kOnSurface));
  } else {
    heading->setFont(theme::font(theme::kTitleSize, QFont::DemiBold));
  }
  column->addWidget(heading);

  if (address) {
    column->addWidget(
        new ElidedLabel(*address, QColor::fromRgba(theme::kMuted), theme::kSmallSize));
  }

  if (errorText && !errorText->isEmpty()) {
    auto* error = new TwoLineText(*errorText);
    error->setObjectName(name + "ErrorText");
    if (card) {
      error->setFont(theme::font(theme::kSmallSize));
      error->setStyleSheet(textColour(theme::kError));
    } else {
      error->setAlignment(Qt::AlignCenter);
      error->setStyleSheet(textColour(theme::kOutline));
    }
    column->addWidget(error);
  }

  _buttons = new QHBoxLayout;
  if (!card) _buttons->setAlignment(Qt::AlignHCenter);
  column->addLayout(_buttons);
}

QPushButton* LoadErrorView::addButton(const QString& text, Icon icon, const QString& objectName) {
  QPushButton* button = makeButton(
      text, _style == Style::kCard ? ButtonKind::kOutlined : ButtonKind::kFilled, icon);
  button->setObjectName(objectName);
  _buttons->addWidget(button);
  return button;
}
