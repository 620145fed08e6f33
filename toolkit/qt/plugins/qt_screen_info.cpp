/*
 * Each call reads Qt's current screens or cursor afresh; nothing is cached, and both display
 * queries share one conversion.
 */
#include "toolkit/qt/plugins/qt_screen_info.h"

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>

namespace toolkit {
namespace {

Display FromScreen(const QScreen* screen) {
  Display display;
  // Qt has no primary screen when none is connected; the caller then gets a default Display.
  if (!screen) return display;
  display.id = screen->name();
  display.name = screen->model().isEmpty() ? screen->name() : screen->model();
  // Sizes are in device-independent pixels: 1920 wide at a scale factor of 2 is 3840 physical
  // pixels.
  display.size = screen->geometry().size();
  const QRect visible = screen->availableGeometry();
  if (visible.isValid()) {
    display.visibleSize = visible.size();
    display.visiblePosition = visible.topLeft();
  }
  display.scaleFactor = screen->devicePixelRatio();
  return display;
}

}  // namespace

Display QtScreenInfo::PrimaryDisplay() const { return FromScreen(QGuiApplication::primaryScreen()); }

QList<Display> QtScreenInfo::AllDisplays() const {
  QList<Display> displays;
  for (const QScreen* screen : QGuiApplication::screens()) displays.append(FromScreen(screen));
  return displays;
}

QPoint QtScreenInfo::CursorScreenPoint() const { return QCursor::pos(); }

}  // namespace toolkit
