// The displays and the mouse pointer, in logical pixels and screen coordinates.
#pragma once

#include <QList>
#include <QPoint>
#include <QSize>
#include <QString>
#include <optional>

#include "toolkit/plugin_registry.h"

namespace toolkit {

struct Display {
  QString id;
  QString name;
  QSize size;
  // The part not taken by panels and docks, when the system tells it.
  std::optional<QSize> visibleSize;
  std::optional<QPoint> visiblePosition;
  double scaleFactor = 1.0;
};

class ScreenInfo : public Plugin {
 public:
  static constexpr char kName[] = "screen_info";

  virtual Display PrimaryDisplay() const = 0;
  virtual QList<Display> AllDisplays() const = 0;
  virtual QPoint CursorScreenPoint() const = 0;
};

}  // namespace toolkit
