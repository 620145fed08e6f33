// Screen information from Qt's screens and cursor.
#pragma once

#include "toolkit/plugins/screen_info.h"

namespace toolkit {

class QtScreenInfo final : public ScreenInfo {
 public:
  Display PrimaryDisplay() const override;
  QList<Display> AllDisplays() const override;
  QPoint CursorScreenPoint() const override;
};

}  // namespace toolkit
