/*
 * Encoding takes two passes, because the directory at the front must give the length and position
 * of bitmaps that come after it. EncodeIco first turns each image into bytes through Bitmap, then
 * writes header, directory and bitmaps. All multi-byte numbers go through Put16 and Put32, which
 * fix little-endian order on any host.
 */
#include "app/assets/gen/ico_writer.h"

#include <QtEndian>

namespace {

void Put16(QByteArray& out, quint16 v) {
  char b[2];
  qToLittleEndian(v, b);
  out.append(b, 2);
}

void Put32(QByteArray& out, quint32 v) {
  char b[4];
  qToLittleEndian(v, b);
  out.append(b, 4);
}

// BITMAPINFOHEADER, the pixels bottom row first as B, G, R, A, then an all-zero AND mask
// (transparency comes from the alpha).
QByteArray Bitmap(const QImage& source) {
  // The conversion undoes premultiplied alpha: half-transparent white stored as 128, 128, 128, 128
  // becomes 255, 255, 255 with alpha 128. It also guarantees the 32-bit layout that the cast to
  // QRgb below relies on.
  const QImage image = source.convertToFormat(QImage::Format_ARGB32);
  const int w = image.width();
  const int h = image.height();
  // The mask has one bit per pixel, with rows padded to whole 4-byte units: 16 pixels take 4
  // bytes, and 48 pixels take 8 although 6 would hold the bits.
  const int maskStride = ((w + 31) / 32) * 4;
  QByteArray out;
  Put32(out, 40);
  Put32(out, static_cast<quint32>(w));
  // In an icon the header's height counts the colour rows and the mask rows together, hence twice
  // the image height.
  Put32(out, static_cast<quint32>(h * 2));
  Put16(out, 1);
  Put16(out, 32);
  Put32(out, 0);
  // For a 16 x 16 image this is 1024 + 4 * 16 = 1088 bytes; with the 40-byte header the bitmap
  // takes 1128.
  Put32(out, static_cast<quint32>(w * h * 4 + maskStride * h));
  Put32(out, 0);
  Put32(out, 0);
  Put32(out, 0);
  Put32(out, 0);
  for (int y = h - 1; y >= 0; --y) {
    const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    for (int x = 0; x < w; ++x) {
      const QRgb p = row[x];
      out.append(static_cast<char>(qBlue(p)));
      out.append(static_cast<char>(qGreen(p)));
      out.append(static_cast<char>(qRed(p)));
      out.append(static_cast<char>(qAlpha(p)));
    }
  }
  out.append(QByteArray(maskStride * h, '\0'));
  return out;
}

}  // namespace

QByteArray EncodeIco(const QList<QImage>& images) {
  QList<QByteArray> bitmaps;
  for (const QImage& image : images) bitmaps << Bitmap(image);
  QByteArray out;
  Put16(out, 0);
  Put16(out, 1);
  Put16(out, static_cast<quint16>(images.size()));
  // The first bitmap follows the 6-byte header and one 16-byte entry per image. With six images it
  // starts at 6 + 96 = 102, and if it is the 16 x 16 one, the second starts at 102 + 1128 = 1230.
  quint32 offset = 6 + 16 * static_cast<quint32>(images.size());
  for (qsizetype i = 0; i < images.size(); ++i) {
    const int w = images[i].width();
    const int h = images[i].height();
    out.append(static_cast<char>(w >= 256 ? 0 : w));  // 0 stands for 256
    out.append(static_cast<char>(h >= 256 ? 0 : h));
    out.append('\0');  // no palette
    out.append('\0');
    Put16(out, 1);
    Put16(out, 32);
    Put32(out, static_cast<quint32>(bitmaps[i].size()));
    Put32(out, offset);
    offset += static_cast<quint32>(bitmaps[i].size());
  }
  // The bitmaps must follow in the order of the directory entries, since the offsets were summed
  // in that order.
  for (const QByteArray& bitmap : bitmaps) out.append(bitmap);
  return out;
}
