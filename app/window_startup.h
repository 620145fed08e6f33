// The window start-up of the app: the host's window is brought out of any full-screen,
// maximized or minimized state, sized to 490 x 800, centred on the display under the pointer,
// given its minimum size and title, shown and focused.
#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QPoint>
#include <QSize>

#include "toolkit/plugins/screen_info.h"

namespace toolkit {
class WindowManager;
}

inline constexpr QSize kStartupWindowSize{490, 800};
inline constexpr QSize kMinimumWindowSize{400, 650};

// The top-left corner that centres a window of this size on the first display whose rectangle
// (visible origin, full size) holds the pointer, else on the primary display; within the
// display's visible area (its full size at (0, 0) when the system gives none).
QPoint centredWindowPosition(QSize window, const toolkit::Display& primary,
                             const QList<toolkit::Display>& displays, QPoint pointer);

// The steps after the window is ready to show; either plug-in may be missing (nothing happens
// for it).
void applyStartupWindowOptions(toolkit::WindowManager* window, toolkit::ScreenInfo* screens);

// Waits until the window is ready to show, then applies the options.
QCoro::Task<void> configureDesktopWindow(toolkit::WindowManager* window,
                                         toolkit::ScreenInfo* screens);
