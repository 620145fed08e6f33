/*
 * Brings the host's window into its starting state. configureDesktopWindow() suspends until the
 * window reports that it is ready, then hands over to applyStartupWindowOptions(), which sets
 * size, place and limits before showing it. The place comes from centredWindowPosition(), a pure
 * calculation on the displays and the pointer. Without a window the wait is skipped and nothing is
 * applied.
 */
#include "app/window_startup.h"

#include <QCoro/QCoroSignal>
#include <QObject>
#include <QRect>

#include "toolkit/plugins/window_manager.h"

namespace {

// Tells the awaiting start-up that the window is ready.
class ReadySignal : public QObject {
  Q_OBJECT
 signals:
  void ready();
};

}  // namespace

QPoint centredWindowPosition(QSize window, const toolkit::Display& primary,
                             const QList<toolkit::Display>& displays, QPoint pointer) {
  const toolkit::Display* target = &primary;
  for (const toolkit::Display& display : displays) {
    // Left and top inclusive, right and bottom exclusive.
    const QRect rect(display.visiblePosition.value_or(QPoint(0, 0)), display.size);
    if (rect.contains(pointer)) {
      target = &display;
      break;
    }
  }
  const QSize area = target->visibleSize.value_or(target->size);
  const QPoint origin = target->visiblePosition.value_or(QPoint(0, 0));
  // With a visible area of 1920 x 1040 at (0, 0), a 490 x 800 window goes to ((1920 - 490) / 2,
  // (1040 - 800) / 2) = (715, 120).
  return {origin.x() + (area.width() - window.width()) / 2,
          origin.y() + (area.height() - window.height()) / 2};
}

void applyStartupWindowOptions(toolkit::WindowManager* window, toolkit::ScreenInfo* screens) {
  if (!window) return;
  if (window->IsFullScreen()) window->SetFullScreen(false);
  if (window->IsMaximized()) window->Unmaximize();
  if (window->IsMinimized()) window->Restore();
  window->SetSize(kStartupWindowSize);
  if (screens) {
    // Centred by the size the window reports after SetSize(), so the resize has to come first.
    window->SetPosition(centredWindowPosition(window->Size(), screens->PrimaryDisplay(),
                                              screens->AllDisplays(),
                                              screens->CursorScreenPoint()));
  }
  window->SetMinimumSize(kMinimumWindowSize);
  window->SetTitle("Tobrelquin");
  window->Show();
  window->Focus();
}

QCoro::Task<void> configureDesktopWindow(toolkit::WindowManager* window,
                                         toolkit::ScreenInfo* screens) {
  if (window) {
    ReadySignal signal;
    window->WaitUntilReadyToShow([&signal] { emit signal.ready(); });
    co_await qCoro(&signal, &ReadySignal::ready);
  }
  applyStartupWindowOptions(window, screens);
}

#include "window_startup.moc"
