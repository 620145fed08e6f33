/*
 * Draws two widgets: a rounded box with a hover fill and a press ripple, and a status row with a
 * logo, a text and a transport pill. The box watches its content's mouse events through an event
 * filter; _onDown and _onUp drive the _press animation, and RippleLayer paints its value on top.
 * The status row keeps its inputs and renews its whole look in _redraw, which is called by
 * setInputs and, while connecting, by each step of the _breath animation.
 */
#include "app/features/connect/connect_chrome.h"

#include <QDir>
#include <QEnterEvent>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>
#include <cmath>
#include <numbers>

#include "app/core/i18n/app_strings.h"
#include "app/core/views/animations.h"
#include "app/core/views/elided_label.h"
#include "app/core/views/icons.h"
#include "app/core/views/theme.h"

namespace {

constexpr int kPressMs = 210;
constexpr int kHoverMs = 150;
constexpr int kBreathMs = 2500;
constexpr int kLogoSize = 28;

}  // namespace

// The circle is centred on the top right corner and its full radius is the diagonal, so at
// progress 1 it reaches the bottom left corner. A 400x300 area has a diagonal of 500, and half
// progress gives a radius of 250. Clipping is left to the caller.
void CornerExpandPainter::paint(QPainter& painter, const QSizeF& size) const {
  if (progress <= 0) return;
  const double radius = progress * std::hypot(size.width(), size.height());
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(colour);
  painter.drawEllipse(QPointF(size.width(), 0), radius, radius);
  painter.restore();
}

// The ripple sits in front of the content: a transparent layer over the box would take the
// pointer, so the box paints it through an overlay child that ignores the mouse.
namespace {
class RippleLayer : public QWidget {
 public:
  RippleLayer(ConnectFieldBox* box) : QWidget(box), box_(box) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(rect()), theme::kFieldRadius, theme::kFieldRadius);
    painter.setClipPath(clip);
    CornerExpandPainter(box_->pressProgress(), QColor::fromRgba(ConnectFieldBox::kRippleColor))
        .paint(painter, size());
  }

 private:
  ConnectFieldBox* box_;
};
}  // namespace

ConnectFieldBox::ConnectFieldBox(QWidget* content, bool enabled, QWidget* parent)
    : QWidget(parent), _enabled(enabled), _press(new QVariantAnimation(this)) {
  setObjectName("connectFieldBox");
  setAttribute(Qt::WA_Hover);
  _press->setStartValue(0.0);
  _press->setEndValue(1.0);
  _press->setDuration(kPressMs);
  _ripple = new RippleLayer(this);
  connect(_press, &QVariantAnimation::valueChanged, _ripple, [this] { _ripple->update(); });
  // Set directly, not through _syncBg, so the first paint already has the right colour and no fade
  // runs.
  _shownBg = _bg();
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(12, 12, 12, 12);
  if (content) {
    layout->addWidget(content);
    _watch(content);
  }
  // The content was added after the ripple and would otherwise be stacked above it.
  _ripple->raise();
}

void ConnectFieldBox::resizeEvent(QResizeEvent*) {
  // The ripple is in no layout, so it has to be sized by hand, and it is raised again above
  // children added since.
  _ripple->setGeometry(rect());
  _ripple->raise();
}

// Mouse events go to the innermost widget first, so a filter on the content alone would miss
// presses that its children accept; hence the walk down the whole tree.
void ConnectFieldBox::_watch(QObject* object) {
  // The box only observes the pointer; the pickers inside still get their presses.
  object->installEventFilter(this);
  for (QObject* child : object->children())
    if (child->isWidgetType()) _watch(child);
}

double ConnectFieldBox::pressProgress() const {
  const QVariant v = _press->currentValue();
  return v.isValid() ? v.toDouble() : 0.0;
}

QColor ConnectFieldBox::_bg() const {
  const QColor base(theme::kFieldBox);
  // Disabled wins over hover: such a box stays darkened by 12% whatever the pointer does.
  if (!_enabled) return theme::blend(base, Qt::black, 0.12);
  if (_hover) return theme::blend(base, Qt::white, 0.10);
  return base;
}

void ConnectFieldBox::setBackground(const QColor& colour) {
  _shownBg = colour;
  update();
}

void ConnectFieldBox::_syncBg() {
  Animations::animate(this, "background", _bg(), kHoverMs, QEasingCurve::OutCubic);
}

void ConnectFieldBox::_onDown() {
  if (!_enabled) return;
  // A new press starts from nothing even if the last ripple is still running back. Without
  // animations the ripple jumps to its full size and stays there until the release.
  _press->stop();
  _press->setDirection(QAbstractAnimation::Forward);
  _press->setCurrentTime(0);
  if (!Animations::enabled()) {
    _press->setCurrentTime(kPressMs);
    _ripple->update();
    return;
  }
  _press->start();
}

void ConnectFieldBox::_onUp() {
  const double at = pressProgress();
  _press->stop();
  if (at <= 0) return;
  if (!Animations::enabled()) {
    _press->setCurrentTime(0);
    _ripple->update();
    return;
  }
  _press->setDirection(QAbstractAnimation::Backward);
  _press->setCurrentTime(static_cast<int>(at * kPressMs));
  _press->start();
}

bool ConnectFieldBox::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::MouseButtonPress: _onDown(); break;
    case QEvent::MouseButtonRelease: _onUp(); break;
    // Widgets the content gains later are watched too, or presses on them would show no ripple.
    case QEvent::ChildAdded:
      if (auto* child = static_cast<QChildEvent*>(event)->child(); child && child->isWidgetType())
        _watch(child);
      break;
    default: break;
  }
  return QWidget::eventFilter(watched, event);
}

void ConnectFieldBox::enterEvent(QEnterEvent*) {
  _hover = _enabled;
  _syncBg();
}

void ConnectFieldBox::leaveEvent(QEvent*) {
  _hover = false;
  _syncBg();
  // A press released elsewhere (a menu grabbed the pointer) still runs the ripple back.
}

void ConnectFieldBox::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath clip;
  clip.addRoundedRect(QRectF(rect()), theme::kFieldRadius, theme::kFieldRadius);
  painter.setClipPath(clip);
  // Fills with the colour the fade has reached, not with _bg(), which is only its target.
  painter.fillRect(rect(), _shownBg);
}

// ---- status logo ----

ConnectStatusLogo::ConnectStatusLogo(VpnStatus status, std::optional<QString> transport,
                                     VpnProtocol protocol, const AppStrings& texts,
                                     const QString& assetsDir, QWidget* parent)
    : QWidget(parent),
      _status(status),
      _transport(std::move(transport)),
      _protocol(protocol),
      _texts(&texts),
      _breath(new QVariantAnimation(this)) {
  // Loaded once and kept untinted. A null image, from an empty directory or a file that cannot be
  // read, makes _redraw draw the shield icon.
  if (!assetsDir.isEmpty()) _template = QImage(_logoPath(assetsDir));
  setObjectName("connectStatusLogo");
  _breath->setStartValue(0.0);
  _breath->setEndValue(1.0);
  _breath->setDuration(kBreathMs);
  _breath->setLoopCount(-1);
  connect(_breath, &QVariantAnimation::valueChanged, this, [this] { _redraw(); });
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  _logo = new QLabel;
  _logo->setTextFormat(Qt::PlainText);
  _logo->setObjectName("statusLogoImage");
  _logo->setFixedSize(kLogoSize, kLogoSize);
  row->addWidget(_logo);
  row->addSpacing(10);
  // Its whole width when the row has it, else cut with an ellipsis.
  _text = new ElidedLabel(QString(), Qt::white, theme::kTitleSize, 700);
  _text->setObjectName("statusText");
  _text->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  row->addWidget(_text);
  row->addSpacing(8);
  _pill = new QLabel;
  _pill->setTextFormat(Qt::PlainText);
  _pill->setObjectName("transportPill");
  QFont pillFont = theme::font(theme::kCaptionSize, QFont::Bold);
  pillFont.setLetterSpacing(QFont::AbsoluteSpacing, 0.3);
  _pill->setFont(pillFont);
  _pill->setFixedHeight(18);
  row->addWidget(_pill, 0, Qt::AlignVCenter);
  row->addStretch(1);
  _syncBreath();
  _redraw();
}

void ConnectStatusLogo::setInputs(VpnStatus status, std::optional<QString> transport,
                                  VpnProtocol protocol, const AppStrings& texts) {
  const bool statusChanged = status != _status;
  _status = status;
  _transport = std::move(transport);
  _protocol = protocol;
  // Only the address is kept, so the strings must stay alive until the next call or the widget's
  // end.
  _texts = &texts;
  if (statusChanged) _syncBreath();
  _redraw();
}

QString ConnectStatusLogo::_logoPath(const QString& assetsDir) {
  return QDir(assetsDir).filePath(QStringLiteral("brand/status_logo_template.png"));
}

bool ConnectStatusLogo::isBreathing() const {
  return _breath->state() == QAbstractAnimation::Running;
}

double ConnectStatusLogo::breath() const {
  const QVariant v = _breath->currentValue();
  return isBreathing() && v.isValid() ? v.toDouble() : 0.0;
}

QColor ConnectStatusLogo::_baseColor(VpnStatus status) {
  switch (status) {
    case VpnStatus::connected: return QColor(theme::kSuccess);
    case VpnStatus::disconnecting: return QColor(theme::kWarning);
    case VpnStatus::error: return QColor(theme::kError);
    default: return QColor(Qt::white);
  }
}

double ConnectStatusLogo::_opacity(VpnStatus status, double t) {
  switch (status) {
    // One full cosine per cycle: 0.7 at t = 0, 0.3 at t = 0.5 and 0.7 again at t = 1, so the loop
    // has no jump. It also starts at the 0.7 of the disconnected state, and both are white, so
    // going from one to the other shows no step.
    case VpnStatus::connecting: return 0.5 + 0.2 * std::cos(2 * std::numbers::pi * t);
    case VpnStatus::disconnected: return 0.7;
    default: return 1.0;
  }
}

std::optional<QString> ConnectStatusLogo::_transportLabel(VpnStatus status,
                                                          const std::optional<QString>& transport,
                                                          VpnProtocol protocol,
                                                          const AppStrings& texts) {
  // In the other states there is no link to describe, so a transport value left from before is
  // ignored.
  if (status != VpnStatus::connected && status != VpnStatus::connecting) return std::nullopt;
  if (transport == QStringLiteral("tcp")) return texts[u"transport_tcp"];
  if (transport == QStringLiteral("udp")) return texts[u"transport_udp"];
  // An absent or unknown transport matches neither name above. A connected WireGuard tunnel is
  // then still labelled UDP, the transport that protocol runs on, while one that is still
  // connecting gets no pill.
  if (status == VpnStatus::connected && protocol == VpnProtocol::wireguard)
    return texts[u"transport_udp"];
  return std::nullopt;
}

QColor ConnectStatusLogo::drawingColor() const {
  return theme::withOpacity(_baseColor(_status).rgba(), _opacity(_status, breath()));
}

std::optional<QString> ConnectStatusLogo::pillText() const {
  return _transportLabel(_status, _transport, _protocol, *_texts);
}

void ConnectStatusLogo::_syncBreath() {
  if (_status == VpnStatus::connecting) {
    // Screenshots hold the breath still at its start.
    if (!isBreathing() && Animations::enabled()) _breath->start();
  } else {
    _breath->stop();
    _breath->setCurrentTime(0);
  }
}

// Runs on each step of the breath, so it starts from the untouched template: tinting an already
// tinted picture would multiply its opacity down step by step.
void ConnectStatusLogo::_redraw() {
  const QColor colour = drawingColor();
  const qreal dpr = devicePixelRatioF();
  if (!_template.isNull()) {
    // The colour replaces the image's own; its transparency stays.
    QImage tinted = _template.scaled(QSize(kLogoSize, kLogoSize) * dpr, Qt::KeepAspectRatio,
                                     Qt::SmoothTransformation)
                        .convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QPainter p(&tinted);
    // SourceIn multiplies the two opacities: a half transparent pixel under a colour at 0.7 ends
    // at 0.35.
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(tinted.rect(), colour);
    p.end();
    QPixmap pixmap = QPixmap::fromImage(tinted);
    // The picture was scaled to device pixels, at most 42 a side for a logo of 28 at a ratio of
    // 1.5; setting the ratio makes it take up 28 again.
    pixmap.setDevicePixelRatio(dpr);
    _logo->setPixmap(pixmap);
  } else {
    _logo->setPixmap(icons::pixmap(Icon::kShield, colour, kLogoSize, dpr));
  }
  _text->setFullText(VpnStatusLabel::label(_status, _texts->locale()));
  _text->setColor(colour);
  const std::optional<QString> pill = pillText();
  _pill->setVisible(pill.has_value());
  if (pill) {
    // The pill uses the plain status colour, so it does not fade in and out with the breath; its
    // fill and border are the same colour at 12% and 35%.
    const QColor base = _baseColor(_status);
    _pill->setText(*pill);
    _pill->setStyleSheet(
        QStringLiteral("color: %1; background: %2; border: 1px solid %3; border-radius: 9px;"
                       " padding: 1px 8px;")
            .arg(theme::cssColor(base), theme::cssColor(theme::withOpacity(base.rgba(), 0.12)),
                 theme::cssColor(theme::withOpacity(base.rgba(), 0.35))));
  }
}
