// Pictures of the tray's breathing icon. The tray service stays on Qt Core; decoding the base
// picture and drawing its frames need Qt Gui, so that side lives with the screens
// (app/core/views/tray_breath_painter.h) and reaches the service through this interface.
#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>
#include <memory>

// A decoded picture, opaque to the service.
class TrayBasePicture {
 public:
  virtual ~TrayBasePicture() = default;
};

class TrayFramePainter {
 public:
  virtual ~TrayFramePainter() = default;

  // The first frame of the picture file's bytes; none, with *error set, when they are no picture.
  virtual std::shared_ptr<const TrayBasePicture> decode(const QByteArray& bytes,
                                                        QString* error) = 0;
  // `base` scaled onto a 32 x 32 canvas with its opacity multiplied by alpha (0..1): 4,096 bytes,
  // RGBA, rows from the top. Empty when no pixels could be read back.
  virtual QCoro::Task<QByteArray> renderRgba32(std::shared_ptr<const TrayBasePicture> base,
                                               double alpha) = 0;
};
