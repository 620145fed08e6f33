// The taskbar-button hint of an X11 window (_NET_WM_STATE_SKIP_TASKBAR); nothing elsewhere.
#pragma once

class QWidget;

namespace toolkit {

void SetX11SkipTaskbar(QWidget* window, bool skip);

}  // namespace toolkit
