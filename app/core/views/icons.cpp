/*
 * Draws each icon as vector shapes in one colour. The painting function maps the 24 unit grid onto
 * the target rectangle and then runs the drawing code for the chosen icon; pixmaps, QIcons and the
 * icon widget all go through it, so a shape is defined in one place. Disabled forms are the same
 * drawing with the colour's opacity multiplied by 0.38.
 */
#include "app/core/views/icons.h"

#include <QPainter>
#include <QPainterPath>
#include <cmath>

namespace {

// Everything is drawn on a 24 x 24 grid; strokes are 2 units wide unless said otherwise.
QPen Stroke(const QColor& c, qreal width = 2.0) {
  QPen pen(c, width);
  // Round caps and joins let separate strokes that share an end point meet without notches.
  pen.setCapStyle(Qt::RoundCap);
  pen.setJoinStyle(Qt::RoundJoin);
  return pen;
}

// A path rather than a direct ellipse, so that circles can be united, subtracted from and filled.
QPainterPath Circle(qreal cx, qreal cy, qreal r) {
  QPainterPath p;
  p.addEllipse(QPointF(cx, cy), r, r);
  return p;
}

// Leaves the path open; a caller that wants a closed shape calls closeSubpath itself. An empty
// list gives an empty path.
QPainterPath Polyline(std::initializer_list<QPointF> points) {
  QPainterPath p;
  bool first = true;
  for (const QPointF& pt : points) {
    if (first) {
      p.moveTo(pt);
      first = false;
    } else {
      p.lineTo(pt);
    }
  }
  return p;
}

// Expects a painter already moved and scaled so that one unit is one grid step. It changes pen and
// brush without putting the caller's back, which is why paint wraps it in save and restore.
void Draw(QPainter& g, Icon icon, const QColor& c) {
  const QPen pen = Stroke(c);
  g.setPen(pen);
  g.setBrush(Qt::NoBrush);
  // Fills without an outline, so the shape keeps its exact size, then returns to the standard pen
  // and no brush. Strokes drawn after a fill depend on that.
  auto fill = [&](const QPainterPath& path) {
    g.setPen(Qt::NoPen);
    g.setBrush(c);
    g.drawPath(path);
    g.setPen(pen);
    g.setBrush(Qt::NoBrush);
  };
  // There is no default branch: a new Icon value needs a case here, or it draws nothing.
  switch (icon) {
    case Icon::kVpnLock: {
      // A globe with a padlock at its top right.
      g.drawEllipse(QPointF(10, 13), 8, 8);
      g.drawLine(QPointF(2, 13), QPointF(18, 13));
      g.drawEllipse(QPointF(10, 13), 3.5, 8);
      QPainterPath shackle;
      shackle.moveTo(16.5, 6);
      shackle.lineTo(16.5, 4.5);
      // Qt measures angles counter-clockwise from three o'clock, so starting at 180 and sweeping
      // -180 goes from the left side over the top to the right.
      shackle.arcTo(QRectF(16.5, 1.5, 5, 5), 180, -180);
      shackle.lineTo(21.5, 6);
      g.setPen(Stroke(c, 1.6));
      g.drawPath(shackle);
      g.setPen(pen);
      QPainterPath body;
      body.addRoundedRect(QRectF(15, 6, 8, 6), 1.2, 1.2);
      fill(body);
      break;
    }
    case Icon::kWeb: {
      g.drawRoundedRect(QRectF(3, 4, 18, 16), 2, 2);
      g.drawLine(QPointF(3, 9), QPointF(21, 9));
      // Adding paths unites them, so both dots are filled in one call.
      fill(Circle(6, 6.5, 0.9) + Circle(8.8, 6.5, 0.9));
      g.drawLine(QPointF(7, 13), QPointF(17, 13));
      g.drawLine(QPointF(7, 16.5), QPointF(13, 16.5));
      break;
    }
    case Icon::kSettings: {
      // A gear: eight teeth around a ring.
      QPainterPath gear;
      const int teeth = 8;
      // Sixteen steps of 22.5 degrees alternate between the tooth radius 10 and the gap radius
      // 7.6. The start is shifted back by half a step, so step 0 runs from -11.25 to 11.25 degrees
      // and centres a tooth on the right. The line to each new p0 draws the flank between the two
      // radii.
      for (int i = 0; i < teeth * 2; ++i) {
        const double a0 = (i * M_PI) / teeth - M_PI / (teeth * 2.0);
        const double a1 = a0 + M_PI / teeth;
        const double r = (i % 2 == 0) ? 10.0 : 7.6;
        const QPointF p0(12 + r * std::cos(a0), 12 + r * std::sin(a0));
        const QPointF p1(12 + r * std::cos(a1), 12 + r * std::sin(a1));
        if (i == 0) gear.moveTo(p0); else gear.lineTo(p0);
        gear.lineTo(p1);
      }
      gear.closeSubpath();
      g.setPen(Stroke(c, 1.8));
      g.drawPath(gear);
      g.drawEllipse(QPointF(12, 12), 3.2, 3.2);
      break;
    }
    case Icon::kServer: {
      g.drawRoundedRect(QRectF(3, 4, 18, 7), 1.5, 1.5);
      g.drawRoundedRect(QRectF(3, 13, 18, 7), 1.5, 1.5);
      fill(Circle(7, 7.5, 1.1) + Circle(7, 16.5, 1.1));
      g.drawLine(QPointF(11, 7.5), QPointF(17, 7.5));
      g.drawLine(QPointF(11, 16.5), QPointF(17, 16.5));
      break;
    }
    case Icon::kPerson: {
      g.drawEllipse(QPointF(12, 8), 4, 4);
      QPainterPath body;
      body.moveTo(4, 21);
      body.cubicTo(4, 15.5, 8, 14, 12, 14);
      body.cubicTo(16, 14, 20, 15.5, 20, 21);
      g.drawPath(body);
      break;
    }
    case Icon::kHub: {
      g.drawEllipse(QPointF(12, 12), 3, 3);
      const QPointF ends[] = {{12, 3}, {20, 17}, {4, 17}};
      for (const QPointF& e : ends) {
        const QPointF d = e - QPointF(12, 12);
        const qreal len = std::hypot(d.x(), d.y());
        // The spoke is cut back by both radii so it runs from rim to rim. For the end at (12, 3)
        // the distance is 9, and the line goes from (12, 9) to (12, 5.2).
        g.drawLine(QPointF(12, 12) + d * (3 / len), e - d * (2.2 / len));
        g.drawEllipse(e, 2.2, 2.2);
      }
      break;
    }
    case Icon::kAdd:
      g.drawLine(QPointF(12, 5), QPointF(12, 19));
      g.drawLine(QPointF(5, 12), QPointF(19, 12));
      break;
    case Icon::kAddCircleOutline:
      g.drawEllipse(QPointF(12, 12), 9, 9);
      g.drawLine(QPointF(12, 7.5), QPointF(12, 16.5));
      g.drawLine(QPointF(7.5, 12), QPointF(16.5, 12));
      break;
    case Icon::kLink: {
      // A corner radius of half the height makes each link a capsule. The two overlap between x =
      // 11.5 and 12.5.
      g.drawRoundedRect(QRectF(2.5, 8.5, 10, 7), 3.5, 3.5);
      g.drawRoundedRect(QRectF(11.5, 8.5, 10, 7), 3.5, 3.5);
      g.drawLine(QPointF(8, 12), QPointF(16, 12));
      break;
    }
    case Icon::kForkRight: {
      g.drawPath(Polyline({{8, 21}, {8, 12}, {8, 3}}));
      QPainterPath branch;
      // The branch starts on the trunk and ends half a unit short of its arrow tip at (17.5, 8).
      branch.moveTo(8, 13);
      branch.cubicTo(8, 9, 12, 8, 17, 8);
      g.drawPath(branch);
      g.drawPath(Polyline({{14, 4.5}, {17.5, 8}, {14, 11.5}}));
      g.drawPath(Polyline({{4.5, 6.5}, {8, 3}, {11.5, 6.5}}));
      break;
    }
    case Icon::kRoute: {
      g.drawEllipse(QPointF(6, 19), 2.5, 2.5);
      g.drawEllipse(QPointF(18, 5), 2.5, 2.5);
      QPainterPath road;
      // Begins at the right edge of the lower circle, 6 + 2.5, and ends at the left edge of the
      // upper one, 18 - 2.5, so the road touches the rings without entering them.
      road.moveTo(8.5, 19);
      road.lineTo(15, 19);
      road.cubicTo(19, 19, 19, 12, 15, 12);
      road.lineTo(9, 12);
      road.cubicTo(5, 12, 5, 5, 9, 5);
      road.lineTo(15.5, 5);
      g.drawPath(road);
      break;
    }
    case Icon::kArrowBack:
      // The shaft stops half a unit before the tip at x = 4, so its round cap does not stick out
      // past the head.
      g.drawLine(QPointF(20, 12), QPointF(4.5, 12));
      g.drawPath(Polyline({{11, 5}, {4, 12}, {11, 19}}));
      break;
    case Icon::kArrowForward:
      g.drawLine(QPointF(4, 12), QPointF(19.5, 12));
      g.drawPath(Polyline({{13, 5}, {20, 12}, {13, 19}}));
      break;
    case Icon::kChevronRight:
      g.drawPath(Polyline({{9, 5.5}, {15.5, 12}, {9, 18.5}}));
      break;
    case Icon::kDropDown: {
      QPainterPath tri = Polyline({{7, 10}, {17, 10}, {12, 15}});
      tri.closeSubpath();
      fill(tri);
      break;
    }
    case Icon::kHome:
      g.drawPath(Polyline({{3, 11}, {12, 3.5}, {21, 11}}));
      g.drawPath(Polyline({{5.5, 9.5}, {5.5, 20}, {18.5, 20}, {18.5, 9.5}}));
      g.drawPath(Polyline({{10, 20}, {10, 14}, {14, 14}, {14, 20}}));
      break;
    case Icon::kRefresh: {
      QPainterPath arc;
      // Moving to the arc's own start angle first avoids a line from the path's origin. The sweep
      // of 300 degrees from 45 ends at 345, leaving a 60 degree gap on the right for the arrow
      // head.
      arc.arcMoveTo(QRectF(4, 4, 16, 16), 45);
      arc.arcTo(QRectF(4, 4, 16, 16), 45, 300);
      g.drawPath(arc);
      QPainterPath head = Polyline({{19.5, 3.5}, {19.5, 8.8}, {14.2, 8.8}});
      g.drawPath(head);
      break;
    }
    case Icon::kOpenInNew:
      g.drawPath(Polyline({{11, 4}, {4, 4}, {4, 20}, {20, 20}, {20, 13}}));
      g.drawLine(QPointF(10, 14), QPointF(20, 4));
      g.drawPath(Polyline({{14, 4}, {20, 4}, {20, 10}}));
      break;
    case Icon::kOpenInBrowser:
      g.drawPath(Polyline({{8, 20}, {4, 20}, {4, 4}, {20, 4}, {20, 20}, {16, 20}}));
      g.drawLine(QPointF(4, 8), QPointF(20, 8));
      g.drawLine(QPointF(12, 21), QPointF(12, 12));
      g.drawPath(Polyline({{8.5, 15}, {12, 11.5}, {15.5, 15}}));
      break;
    case Icon::kGlobe:
      g.drawEllipse(QPointF(12, 12), 9, 9);
      g.drawEllipse(QPointF(12, 12), 4, 9);
      g.drawLine(QPointF(3, 12), QPointF(21, 12));
      g.drawLine(QPointF(4.5, 7.5), QPointF(19.5, 7.5));
      g.drawLine(QPointF(4.5, 16.5), QPointF(19.5, 16.5));
      break;
    case Icon::kCloudOff: {
      QPainterPath cloud;
      cloud.moveTo(7, 19);
      cloud.cubicTo(3.5, 19, 2.5, 14, 6, 13);
      cloud.cubicTo(6, 8, 12, 6, 14.5, 9);
      cloud.cubicTo(18, 8.5, 20, 11, 19.5, 13.5);
      cloud.cubicTo(22, 14.5, 21.5, 19, 18, 19);
      // Closing joins (18, 19) back to (7, 19), which is the cloud's flat base.
      cloud.closeSubpath();
      g.drawPath(cloud);
      g.drawLine(QPointF(3, 3), QPointF(21, 21));
      break;
    }
    case Icon::kError:
      g.drawEllipse(QPointF(12, 12), 9, 9);
      g.drawLine(QPointF(12, 7), QPointF(12, 13));
      fill(Circle(12, 16.5, 1.2));
      break;
    case Icon::kWarning: {
      QPainterPath tri = Polyline({{12, 3.5}, {21.5, 20}, {2.5, 20}});
      tri.closeSubpath();
      g.drawPath(tri);
      g.drawLine(QPointF(12, 9.5), QPointF(12, 14));
      fill(Circle(12, 17, 1.1));
      break;
    }
    case Icon::kInfo:
      g.drawEllipse(QPointF(12, 12), 9, 9);
      g.drawLine(QPointF(12, 11), QPointF(12, 17));
      fill(Circle(12, 7.5, 1.2));
      break;
    case Icon::kCheck:
      g.drawPath(Polyline({{5, 12.5}, {10, 17.5}, {19.5, 7}}));
      break;
    case Icon::kCheckCircle: {
      // The check is cut out of the disc, so it shows whatever lies beneath.
      QPainterPathStroker stroker(Stroke(c, 2.2));
      // The check is an open line with no area to subtract, so the stroker first turns it into the
      // outline of a 2.2 wide stroke.
      const QPainterPath check = stroker.createStroke(Polyline({{7, 12.5}, {10.5, 16}, {17, 9}}));
      fill(Circle(12, 12, 10).subtracted(check));
      break;
    }
    case Icon::kRadioOn:
      g.drawEllipse(QPointF(12, 12), 9, 9);
      fill(Circle(12, 12, 5));
      break;
    case Icon::kRadioOff:
      g.drawEllipse(QPointF(12, 12), 9, 9);
      break;
    case Icon::kBlock:
      g.drawEllipse(QPointF(12, 12), 9, 9);
      // Each end is 6.4 from the centre on both axes, about 9.05 in a straight line, so the bar
      // meets the ring of radius 9.
      g.drawLine(QPointF(5.6, 5.6), QPointF(18.4, 18.4));
      break;
    case Icon::kShield: {
      QPainterPath shield;
      // The right side is drawn downwards and the left back up with coordinates mirrored about x =
      // 12; change both together.
      shield.moveTo(12, 2.5);
      shield.lineTo(20, 5.5);
      shield.lineTo(20, 11);
      shield.cubicTo(20, 16, 16.5, 19.8, 12, 21.5);
      shield.cubicTo(7.5, 19.8, 4, 16, 4, 11);
      shield.lineTo(4, 5.5);
      shield.closeSubpath();
      g.drawPath(shield);
      break;
    }
    case Icon::kLock: {
      QPainterPath shackle;
      shackle.moveTo(8, 10);
      shackle.lineTo(8, 7.5);
      // The arc's box is centred on y = 7.5, where the straight legs end, so the curve continues
      // them without a step.
      shackle.arcTo(QRectF(8, 3, 8, 9), 180, -180);
      shackle.lineTo(16, 10);
      g.drawPath(shackle);
      g.drawRoundedRect(QRectF(5, 10, 14, 11), 2, 2);
      fill(Circle(12, 15.5, 1.5));
      break;
    }
    case Icon::kMail:
      g.drawRoundedRect(QRectF(3, 5, 18, 14), 2, 2);
      g.drawPath(Polyline({{3.5, 6.5}, {12, 13}, {20.5, 6.5}}));
      break;
    case Icon::kFlag:
      g.drawLine(QPointF(5, 21), QPointF(5, 3.5));
      g.drawPath(Polyline({{5, 4}, {19, 4}, {16, 8.5}, {19, 13}, {5, 13}}));
      break;
    case Icon::kSliders:
      g.drawLine(QPointF(3, 6), QPointF(21, 6));
      g.drawLine(QPointF(3, 12), QPointF(21, 12));
      g.drawLine(QPointF(3, 18), QPointF(21, 18));
      // The knobs come after the lines so that they cover them.
      for (const QPointF& knob : {QPointF(8, 6), QPointF(16, 12), QPointF(10, 18)}) {
        fill(Circle(knob.x(), knob.y(), 2.6));
      }
      break;
    case Icon::kDocument:
      g.drawPath(Polyline({{14, 3}, {6, 3}, {6, 21}, {18, 21}, {18, 7}, {14, 3}}));
      g.drawPath(Polyline({{14, 3}, {14, 7}, {18, 7}}));
      g.drawLine(QPointF(9, 12), QPointF(15, 12));
      g.drawLine(QPointF(9, 16), QPointF(15, 16));
      break;
    case Icon::kBell: {
      QPainterPath bell;
      bell.moveTo(5, 17);
      bell.lineTo(19, 17);
      bell.lineTo(17.5, 15);
      bell.lineTo(17.5, 10.5);
      // Two curves meet at the top, (12, 4.5), and mirror each other about x = 12.
      bell.cubicTo(17.5, 7, 15, 4.5, 12, 4.5);
      bell.cubicTo(9, 4.5, 6.5, 7, 6.5, 10.5);
      bell.lineTo(6.5, 15);
      bell.closeSubpath();
      g.drawPath(bell);
      g.drawLine(QPointF(10, 20.5), QPointF(14, 20.5));
      break;
    }
    case Icon::kDelete:
      g.drawLine(QPointF(4, 6.5), QPointF(20, 6.5));
      g.drawPath(Polyline({{9, 6.5}, {9, 3.5}, {15, 3.5}, {15, 6.5}}));
      g.drawPath(Polyline({{6, 6.5}, {7, 20.5}, {17, 20.5}, {18, 6.5}}));
      g.drawLine(QPointF(10, 10.5), QPointF(10, 16.5));
      g.drawLine(QPointF(14, 10.5), QPointF(14, 16.5));
      break;
    case Icon::kEdit: {
      QPainterPath pencil = Polyline({{4, 20}, {4.8, 15.8}, {15.5, 5}, {19, 8.5}, {8.2, 19.2}});
      pencil.closeSubpath();
      g.drawPath(pencil);
      g.drawLine(QPointF(13, 7.5), QPointF(16.5, 11));
      break;
    }
    case Icon::kClose:
      g.drawLine(QPointF(6, 6), QPointF(18, 18));
      g.drawLine(QPointF(18, 6), QPointF(6, 18));
      break;
    case Icon::kUpload:
      g.drawLine(QPointF(12, 16), QPointF(12, 4));
      g.drawPath(Polyline({{7, 9}, {12, 4}, {17, 9}}));
      g.drawPath(Polyline({{4, 15}, {4, 20}, {20, 20}, {20, 15}}));
      break;
    case Icon::kVisibility: {
      QPainterPath eye;
      eye.moveTo(2, 12);
      // The curves bulge three quarters of the way to their control points, so the eye reaches
      // from y = 6.75 to 17.25 and leaves room for the pupil of radius 3. The struck-out form
      // below repeats these curves.
      eye.cubicTo(6, 5, 18, 5, 22, 12);
      eye.cubicTo(18, 19, 6, 19, 2, 12);
      g.drawPath(eye);
      g.drawEllipse(QPointF(12, 12), 3, 3);
      break;
    }
    case Icon::kVisibilityOff: {
      QPainterPath eye;
      eye.moveTo(2, 12);
      eye.cubicTo(6, 5, 18, 5, 22, 12);
      eye.cubicTo(18, 19, 6, 19, 2, 12);
      g.drawPath(eye);
      g.drawEllipse(QPointF(12, 12), 3, 3);
      g.drawLine(QPointF(4, 3.5), QPointF(20, 20.5));
      break;
    }
    case Icon::kUpdate: {
      QPainterPath arc;
      arc.arcMoveTo(QRectF(3.5, 3.5, 17, 17), 200);
      // A negative sweep runs clockwise: from 200 degrees at the left, over the top and down to
      // the bottom at -90. The open 70 degrees are at the lower left.
      arc.arcTo(QRectF(3.5, 3.5, 17, 17), 200, -290);
      g.drawPath(arc);
      g.drawPath(Polyline({{4.2, 4.5}, {4.2, 9.5}, {9.2, 9.5}}));
      g.drawPath(Polyline({{12, 8}, {12, 12.5}, {15, 14.5}}));
      break;
    }
  }
}

}  // namespace

namespace icons {

void paint(QPainter& painter, Icon icon, const QRectF& rect, const QColor& colour) {
  // Saves the transform, pen, brush and render hint, so an icon can be drawn in the middle of a
  // widget's own painting.
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.translate(rect.topLeft());
  // The shorter side sets the scale, so an icon keeps its proportions; in a rectangle that is not
  // square it sits at the top left. Line widths scale too: at 18 pixels the factor is 0.75 and a 2
  // unit stroke is 1.5 wide.
  const qreal scale = std::min(rect.width(), rect.height()) / 24.0;
  painter.scale(scale, scale);
  Draw(painter, icon, colour);
  painter.restore();
}

QPixmap pixmap(Icon icon, const QColor& colour, int size, qreal devicePixelRatio) {
  // The size is in logical pixels: 24 at a ratio of 2 gives a 48 x 48 image. The ratio is set
  // before the painter opens, so the drawing below still uses 0 to 24.
  QPixmap pm(QSize(size, size) * devicePixelRatio);
  pm.setDevicePixelRatio(devicePixelRatio);
  // A new pixmap's contents are undefined, so it has to be cleared before drawing.
  pm.fill(Qt::transparent);
  QPainter painter(&pm);
  paint(painter, icon, QRectF(0, 0, size, size), colour);
  return pm;
}

QIcon icon(Icon which, const QColor& colour, int size) {
  QIcon result;
  result.addPixmap(pixmap(which, colour, size), QIcon::Normal);
  QColor disabled = colour;
  // Multiplies rather than replaces the alpha, so a colour at half opacity goes to 0.19 and stays
  // fainter than an opaque one at 0.38.
  disabled.setAlphaF(colour.alphaF() * 0.38);
  // Supplying this form keeps Qt from deriving its own greyed version from the normal one.
  result.addPixmap(pixmap(which, disabled, size), QIcon::Disabled);
  return result;
}

}  // namespace icons

IconView::IconView(Icon icon, const QColor& colour, int size, QWidget* parent)
    : QWidget(parent), icon_(icon), colour_(colour), size_(size) {
  // Fixed at construction; a later change of icon or colour needs a repaint but no new layout.
  setFixedSize(size, size);
}

void IconView::setIcon(Icon icon) {
  icon_ = icon;
  update();
}

void IconView::setColor(const QColor& colour) {
  colour_ = colour;
  update();
}

void IconView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  QColor c = colour_;
  // Works on a copy, so the full colour is back once the widget is enabled again.
  if (!isEnabled()) c.setAlphaF(c.alphaF() * 0.38);
  icons::paint(painter, icon_, QRectF(rect()), c);
}
