/*
 * Checks that the painter decodes a PNG, scales it to 32 by 32 and returns its RGBA bytes with the
 * opacity applied. The tests build pictures in memory, or read the app's own, and pass the bytes
 * on to the tray service's icon conversion. decode() comes first, and its result is handed to each
 * render.
 */
#include "app/core/views/tray_breath_painter.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QFile>
#include <QImage>

#include "app/core/services/tray_service.h"

namespace {

QByteArray Png(const QImage& image) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

TEST(TrayBreathPainterTest, FramesKeepTheColoursAndScaleTheOpacity) {
  TrayBreathPainter painter;
  QImage base(64, 64, QImage::Format_ARGB32);
  base.fill(QColor(200, 40, 10));
  QString error;
  auto picture = painter.decode(Png(base), &error);
  ASSERT_TRUE(picture) << error.toStdString();

  struct Case {
    double alpha;
    int byte;
  };
  // The expected byte is the opacity times 255, rounded: 0.30 gives 76.5 and so 77, 0.65 gives
  // 165.75 and so 166.
  for (const auto& c : {Case{1.0, 255}, Case{0.30, 77}, Case{0.65, 166}}) {
    const QByteArray rgba = QCoro::waitFor(painter.renderRgba32(picture, c.alpha));
    ASSERT_EQ(rgba.size(), 4096);
    const QByteArray ico = TrayService::_rgbaToIco32(rgba);
    // 62 bytes of icon headers, 4096 bytes of pixels (32 x 32 x 4) and a mask of 32 rows with 4
    // bytes each, 128, make 4286.
    ASSERT_EQ(ico.size(), 4286);
    for (int p = 0; p < 1024; ++p) {
      const int at = 62 + 4 * p;
      ASSERT_NEAR(quint8(ico[at + 3]), c.byte, 1) << "alpha " << c.alpha << " pixel " << p;
      // Blue, green, red as they were: the colours are not darkened by the opacity.
      ASSERT_NEAR(quint8(ico[at + 0]), 10, 2);
      ASSERT_NEAR(quint8(ico[at + 1]), 40, 2);
      ASSERT_NEAR(quint8(ico[at + 2]), 200, 2);
    }
  }
}

TEST(TrayBreathPainterTest, TheBaseIsScaledFromItsFullSizeAndRowsRunFromTheTop) {
  TrayBreathPainter painter;
  QImage base(128, 128, QImage::Format_ARGB32);
  base.fill(Qt::transparent);
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 128; ++x) base.setPixelColor(x, y, Qt::white);  // top half opaque
  QString error;
  auto picture = painter.decode(Png(base), &error);
  ASSERT_TRUE(picture);
  const QByteArray rgba = QCoro::waitFor(painter.renderRgba32(picture, 1.0));
  ASSERT_EQ(rgba.size(), 4096);
  // The byte index is (row * 32 + column) * 4, plus 3 for alpha. Rows 2 and 29 lie far from the
  // edge at row 16, where scaling may blend.
  EXPECT_EQ(quint8(rgba[(2 * 32 + 5) * 4 + 3]), 255);   // row 2: opaque
  EXPECT_EQ(quint8(rgba[(29 * 32 + 5) * 4 + 3]), 0);    // row 29: clear
}

TEST(TrayBreathPainterTest, TheAppsBasePictureDecodesAndRenders) {
  QFile file(TBQ_BINARY_DIR "/data/assets/tray_icon.png");
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  TrayBreathPainter painter;
  QString error;
  auto picture = painter.decode(file.readAll(), &error);
  ASSERT_TRUE(picture) << error.toStdString();
  // The picture's content is not fixed by the test, so only the size of the icon is checked.
  EXPECT_EQ(TrayService::_rgbaToIco32(QCoro::waitFor(painter.renderRgba32(picture, 0.5))).size(),
            4286);
}

TEST(TrayBreathPainterTest, BytesThatAreNoPictureFailToDecode) {
  TrayBreathPainter painter;
  QString error;
  // A failed decode gives a false result and fills in the error text.
  EXPECT_FALSE(painter.decode("not a picture", &error));
  EXPECT_FALSE(error.isEmpty());
}

}  // namespace
