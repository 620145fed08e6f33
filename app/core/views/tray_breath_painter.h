// The breathing icon's pictures drawn with Qt Gui: the tray service's TrayFramePainter.
#pragma once

#include "app/core/services/tray_frame_painter.h"

class TrayBreathPainter final : public TrayFramePainter {
 public:
  std::shared_ptr<const TrayBasePicture> decode(const QByteArray& bytes, QString* error) override;
  QCoro::Task<QByteArray> renderRgba32(std::shared_ptr<const TrayBasePicture> base,
                                       double alpha) override;
};
