#include "app/core/views/tray_breath_painter.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <algorithm>
#include <cstring>

namespace {

constexpr int kSide = 32;

class Picture final : public TrayBasePicture {
 public:
  explicit Picture(QImage image) : image(std::move(image)) {}
  QImage image;
};

}  // namespace

std::shared_ptr<const TrayBasePicture> TrayBreathPainter::decode(const QByteArray& bytes,
                                                                 QString* error) {
  QBuffer buffer;
  buffer.setData(bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  QImage image = reader.read();
  if (image.isNull()) {
    if (error) *error = reader.errorString();
    return nullptr;
  }
  return std::make_shared<Picture>(std::move(image));
}

QCoro::Task<QByteArray> TrayBreathPainter::renderRgba32(std::shared_ptr<const TrayBasePicture> base,
                                                        double alpha) {
  const auto* picture = dynamic_cast<const Picture*>(base.get());
  if (!picture) co_return QByteArray();
  QImage canvas(kSide, kSide, QImage::Format_ARGB32_Premultiplied);
  canvas.fill(Qt::transparent);
  {
    QPainter painter(&canvas);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(QRect(0, 0, kSide, kSide), picture->image);
  }
  // Straight (not premultiplied) colours, as a 32-bit icon stores them.
  const QImage pixels = canvas.convertToFormat(QImage::Format_RGBA8888);
  if (pixels.isNull()) co_return QByteArray();
  QByteArray out(kSide * kSide * 4, '\0');
  for (int y = 0; y < kSide; ++y)
    std::memcpy(out.data() + y * kSide * 4, pixels.constScanLine(y), kSide * 4);
  // Multiplied with white at alpha: the colours stay, the opacity scales. Done on the bytes, since
  // the painter's own opacity is coarser than a byte.
  const double a = std::clamp(alpha, 0.0, 1.0);
  for (int i = 3; i < out.size(); i += 4) out[i] = char(qRound(quint8(out[i]) * a));
  co_return out;
}
