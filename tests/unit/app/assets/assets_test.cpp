// The pictures the build draws into data/assets: every file the app and the tray ask for, the
// icons with all their sizes, and a contact sheet to look at.
#include <gtest/gtest.h>

#include <QDir>
#include <QImageReader>
#include <QPainter>

namespace {

const QString kAssets = QString(TBQ_BINARY_DIR) + "/data/assets/";

TEST(Assets, IconFilesHoldEverySizeWithTransparentCorners) {
  for (const char* name : {"tray_icon.ico", "tray_icon_dimmed.ico", "tray_icon_error.ico",
                           "app_icon.ico"}) {
    SCOPED_TRACE(name);
    QImageReader reader(kAssets + name);
    ASSERT_TRUE(reader.canRead()) << reader.errorString().toStdString();
    // The size list below has six entries, so another count ends the test here, before any image
    // is read.
    ASSERT_EQ(reader.imageCount(), 6);
    QList<int> sizes;
    for (int i = 0; i < reader.imageCount(); ++i) {
      ASSERT_TRUE(reader.jumpToImage(i));
      const QImage image = reader.read();
      ASSERT_FALSE(image.isNull());
      EXPECT_EQ(image.width(), image.height());
      // Sizes are kept in file order, because the order itself is checked: the smallest must come
      // first.
      sizes << image.width();
      // A clear corner together with a visible centre rules out both an empty image and one filled
      // to its edges.
      EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0);
      EXPECT_GT(qAlpha(image.pixel(image.width() / 2, image.height() / 2)), 0);
    }
    EXPECT_EQ(sizes, (QList<int>{16, 24, 32, 48, 64, 256}));
  }
}

TEST(Assets, TheStatusLogoIsAWhiteTemplateAndTheTrayBaseIsAPicture) {
  const QImage logo(kAssets + "brand/status_logo_template.png");
  ASSERT_FALSE(logo.isNull());
  int opaque = 0;
  for (int y = 0; y < logo.height(); ++y) {
    for (int x = 0; x < logo.width(); ++x) {
      const QRgb p = logo.pixel(x, y);
      if (qAlpha(p) == 255) {
        ++opaque;
        EXPECT_EQ(p, 0xFFFFFFFFu);  // a tint replaces the colour and keeps the shape
      }
    }
  }
  // Keeps the loop from passing on a picture with no opaque pixels. A logo of 64 by 64 would need
  // more than 1024 of them.
  EXPECT_GT(opaque, logo.width() * logo.height() / 4);
  EXPECT_EQ(qAlpha(logo.pixel(0, 0)), 0);

  const QImage tray(kAssets + "tray_icon.png");
  ASSERT_FALSE(tray.isNull());
  EXPECT_GE(tray.width(), 32);
  EXPECT_FALSE(QImage(kAssets + "app_icon.png").isNull());
}

TEST(Assets, ContactSheet) {
  const QStringList files = {"tray_icon.ico", "tray_icon_dimmed.ico", "tray_icon_error.ico",
                             "app_icon.ico", "brand/status_logo_template.png", "tray_icon.png"};
  // Six columns of 140 and two rows of 140 plus a strip of 40 make 840 by 320. The upper row and
  // the strip stay dark, the middle row is painted light.
  QImage sheet(6 * 140, 2 * 140 + 40, QImage::Format_ARGB32);
  sheet.fill(QColor(0x0F, 0x17, 0x22));
  QPainter p(&sheet);
  p.fillRect(QRect(0, 140, sheet.width(), 140), QColor(0xF0, 0xF0, 0xF0));
  for (int i = 0; i < files.size(); ++i) {
    const QImage image(kAssets + files[i]);  // an ICO reads as its first (smallest) size
    QImageReader reader(kAssets + files[i]);
    QImage large;
    // A format without several images, such as PNG, reports a count of 0, and `k == 0` still gives
    // it one pass. The strict comparison keeps the first of two equally wide images.
    for (int k = 0; k < reader.imageCount() || k == 0; ++k) {
      reader.jumpToImage(k);
      const QImage next = reader.read();
      if (next.width() > large.width()) large = next;
    }
    const QImage shown = large.scaled(112, 112, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    p.drawImage(i * 140 + 14, 14, shown);
    p.drawImage(i * 140 + 14, 154, shown);
    // The strip begins at y 280, so a 16 pixel icon drawn here ends at 306; taller pictures are
    // cut off at the sheet's edge.
    p.drawImage(i * 140 + 14, 290, image.isNull() ? QImage() : image);
  }
  // The painter has to let go of the sheet before it is saved.
  p.end();
  QDir().mkpath(QString(TBQ_BINARY_DIR) + "/test-artifacts");
  const QString out = QString(TBQ_BINARY_DIR) + "/test-artifacts/assets.png";
  ASSERT_TRUE(sheet.save(out));
  RecordProperty("screenshot", out.toStdString());
}

}  // namespace
