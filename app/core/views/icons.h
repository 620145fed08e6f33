// The app's icons, drawn with QPainter paths on a 24 x 24 grid (no image files).
#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QWidget>

class QPainter;

enum class Icon {
  kVpnLock,
  kWeb,
  kSettings,
  kServer,
  kPerson,
  kHub,
  kAdd,
  kAddCircleOutline,
  kLink,
  kForkRight,
  kRoute,
  kArrowBack,
  kArrowForward,
  kChevronRight,
  kDropDown,
  kHome,
  kRefresh,
  kOpenInNew,
  kOpenInBrowser,
  kGlobe,
  kCloudOff,
  kError,
  kWarning,
  kInfo,
  kCheck,
  kCheckCircle,
  kRadioOn,
  kRadioOff,
  kBlock,
  kShield,
  kLock,
  kMail,
  kFlag,
  kSliders,
  kDocument,
  kBell,
  kDelete,
  kEdit,
  kClose,
  kUpload,
  kVisibility,
  kVisibilityOff,
  kUpdate,
};

namespace icons {

// Draws the icon into rect (square), in colour.
void paint(QPainter& painter, Icon icon, const QRectF& rect, const QColor& colour);
QPixmap pixmap(Icon icon, const QColor& colour, int size, qreal devicePixelRatio = 2.0);
// Normal and disabled forms.
QIcon icon(Icon icon, const QColor& colour, int size = 24);

}  // namespace icons

// An icon as a widget of its own size, for layouts.
class IconView : public QWidget {
  Q_OBJECT
 public:
  IconView(Icon icon, const QColor& colour, int size = 24, QWidget* parent = nullptr);
  void setIcon(Icon icon);
  void setColor(const QColor& colour);
  Icon icon() const { return icon_; }
  QColor color() const { return colour_; }
  QSize sizeHint() const override { return {size_, size_}; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  Icon icon_;
  QColor colour_;
  int size_;
};
