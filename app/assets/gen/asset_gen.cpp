// Draws the app's pictures at build time: the status logo template, the tray icons and the
// window icon. Usage: tbq_asset_gen <assets folder>.
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <cstdio>

#include "app/assets/gen/ico_writer.h"

namespace {

// Each picture is drawn from vector paths at the pixel size asked for, so no icon size is scaled
// from another. Shield and Wing give outlines on a fixed grid, DrawMark maps that grid into a box,
// and the picture functions lay a background beneath it where they have one. main passes finished
// images to WritePng, but passes the drawing function itself to WriteIco, which calls it once for
// each size in this list. The order here becomes the order of the entries in the icon file.
const QList<int> kIcoSizes = {16, 24, 32, 48, 64, 256};

// The mark on a 100 x 100 grid: a shield with a lark's wing sweeping across it.
QPainterPath Shield() {
  // The outline is symmetric about x = 50: a point at 90 on the right has its twin at 10 on the
  // left, control points included. A change on one side needs the mirrored change on the other.
  QPainterPath p;
  p.moveTo(50, 5);
  p.cubicTo(62, 12, 76, 16, 90, 17);
  p.lineTo(90, 46);
  p.cubicTo(90, 70, 72, 87, 50, 96);
  p.cubicTo(28, 87, 10, 70, 10, 46);
  p.lineTo(10, 17);
  p.cubicTo(24, 16, 38, 12, 50, 5);
  p.closeSubpath();
  return p;
}

QPainterPath Wing() {
  QPainterPath p;
  p.moveTo(24, 62);
  p.cubicTo(36, 44, 54, 33, 78, 30);
  p.cubicTo(66, 38, 58, 46, 54, 56);
  p.cubicTo(62, 52, 70, 51, 76, 52);
  p.cubicTo(62, 58, 46, 66, 34, 78);
  p.cubicTo(34, 70, 30, 65, 24, 62);
  p.closeSubpath();
  return p;
}

void DrawMark(QPainter& g, const QRectF& box, const QBrush& shield, const QColor& wing) {
  // The translation and scale must not leak into what the caller draws next. The caller's opacity
  // and antialiasing stay in force inside, so a dimmed icon dims its mark too.
  g.save();
  g.translate(box.topLeft());
  // After this, one path unit is a hundredth of the box. In a 64-pixel tray icon the box starts at
  // x = 12.8 and is 38.4 wide, so the scale is 0.384 and the centre line x = 50 lands on 12.8 +
  // 19.2 = 32.
  g.scale(box.width() / 100.0, box.height() / 100.0);
  g.setPen(Qt::NoPen);
  // A fully transparent wing colour selects the cut-out. Painting that colour over the shield
  // would change nothing, because source-over blending with alpha 0 leaves the pixels as they are.
  if (wing.alpha() == 0) {
    // The template: the wing is a hole, so a tint shows the shield with the wing cut out.
    g.setBrush(shield);
    g.drawPath(Shield().subtracted(Wing()));
  } else {
    g.setBrush(shield);
    g.drawPath(Shield());
    g.setBrush(wing);
    g.drawPath(Wing());
  }
  g.restore();
}

QImage Canvas(int size) {
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  // A new QImage has uninitialised pixels, so without the fill the area around the drawing would
  // show leftover memory.
  image.fill(Qt::transparent);
  return image;
}

QImage StatusLogoTemplate(int size) {
  QImage image = Canvas(size);
  QPainter g(&image);
  g.setRenderHint(QPainter::Antialiasing);
  DrawMark(g, QRectF(0, 0, size, size), Qt::white, Qt::transparent);
  return image;
}

// A round badge in `top`..`bottom` with the mark in white.
QImage TrayIcon(int size, QColor top, QColor bottom, qreal opacity) {
  QImage image = Canvas(size);
  QPainter g(&image);
  g.setRenderHint(QPainter::Antialiasing);
  // The opacity applies to each drawing call separately. At 0.75 the badge alone has alpha 0.75,
  // but under the shield the two layers add up to 1 - 0.25 * 0.25, about 0.94.
  g.setOpacity(opacity);
  QLinearGradient fill(0, 0, 0, size);
  fill.setColorAt(0, top);
  fill.setColorAt(1, bottom);
  g.setPen(Qt::NoPen);
  g.setBrush(fill);
  const qreal inset = size * 0.03;
  g.drawEllipse(QRectF(inset, inset, size - 2 * inset, size - 2 * inset));
  const qreal m = size * 0.2;
  // The wing takes the colour at the top of the badge's gradient, so it reads as an opening in the
  // white shield. The factor 0.95 lifts the mark slightly: at size 64 the box starts at y = 12.16,
  // not 12.8.
  DrawMark(g, QRectF(m, m * 0.95, size - 2 * m, size - 2 * m), Qt::white, top);
  return image;
}

QImage TrayConnected(int size) { return TrayIcon(size, QColor(0x5A, 0xA6, 0xFF), QColor(0x1E, 0x6F, 0xD9), 1.0); }
QImage TrayDimmed(int size) { return TrayIcon(size, QColor(0x9A, 0xA7, 0xB6), QColor(0x5F, 0x6B, 0x7A), 0.75); }
QImage TrayError(int size) { return TrayIcon(size, QColor(0xF2, 0x6B, 0x68), QColor(0xC6, 0x28, 0x28), 1.0); }

QImage WindowIcon(int size) {
  QImage image = Canvas(size);
  QPainter g(&image);
  g.setRenderHint(QPainter::Antialiasing);
  QLinearGradient fill(0, 0, size, size);
  fill.setColorAt(0, QColor(0x1F, 0x3A, 0x5C));
  fill.setColorAt(1, QColor(0x0F, 0x17, 0x22));
  g.setPen(Qt::NoPen);
  g.setBrush(fill);
  const qreal inset = size * 0.04;
  const QRectF body(inset, inset, size - 2 * inset, size - 2 * inset);
  g.drawRoundedRect(body, size * 0.22, size * 0.22);
  const qreal m = size * 0.18;
  // The gradient runs on the mark's own 100 x 100 grid.
  QLinearGradient mark(0, 0, 0, 100);
  mark.setColorAt(0, QColor(0x6C, 0xB4, 0xFF));
  mark.setColorAt(1, QColor(0x2F, 0x7F, 0xF0));
  DrawMark(g, QRectF(m, m, size - 2 * m, size - 2 * m), QBrush(mark), Qt::white);
  return image;
}

bool WritePng(const QString& path, const QImage& image) {
  if (image.save(path, "PNG")) return true;
  std::fprintf(stderr, "asset_gen: cannot write %s\n", qPrintable(path));
  return false;
}

bool WriteIco(const QString& path, QImage (*draw)(int)) {
  QList<QImage> images;
  for (int size : kIcoSizes) images << draw(size);
  QFile file(path);
  // The images are encoded only once the file is open, and opening it write-only empties an
  // existing file first.
  if (file.open(QIODevice::WriteOnly) && file.write(EncodeIco(images)) > 0) return true;
  std::fprintf(stderr, "asset_gen: cannot write %s\n", qPrintable(path));
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // The platform plugin is chosen while QGuiApplication is constructed, so the variable must be
  // set before that. "offscreen" lets the tool run without a display; a value already set wins.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <assets folder>\n", argv[0]);
    return 2;
  }
  const QDir dir(QString::fromLocal8Bit(argv[1]));
  // mkpath creates missing parents as well, so this one call also makes the assets folder that the
  // later files go into. It succeeds when the folders already exist.
  if (!dir.mkpath("brand")) return 1;
  bool ok = WritePng(dir.filePath("brand/status_logo_template.png"), StatusLogoTemplate(128));
  // The write stands to the left of "&& ok" so that it runs even after an earlier failure; with
  // the operands swapped, the first failure would skip the remaining files.
  ok = WritePng(dir.filePath("tray_icon.png"), TrayConnected(64)) && ok;
  ok = WriteIco(dir.filePath("tray_icon.ico"), TrayConnected) && ok;
  ok = WriteIco(dir.filePath("tray_icon_dimmed.ico"), TrayDimmed) && ok;
  ok = WriteIco(dir.filePath("tray_icon_error.ico"), TrayError) && ok;
  ok = WritePng(dir.filePath("app_icon.png"), WindowIcon(256)) && ok;
  ok = WriteIco(dir.filePath("app_icon.ico"), WindowIcon) && ok;
  return ok ? 0 : 1;
}
