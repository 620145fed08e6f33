/*
 * Checks how the startup window is centred and the order in which it is prepared and shown. The
 * first test feeds displays and pointer positions straight to the position function; the second
 * runs the whole coroutine on fakes and compares the recorded window calls.
 */
#include "app/window_startup.h"

#include <gtest/gtest.h>

#include <QCoro/QCoroTask>

#include "tests/app_testing/fake_plugins.h"

namespace {

using toolkit::Display;

// Centring uses the visible area: on the second display x = 1980 + (1220 - 490) / 2 = 2345 and y =
// (1024 - 800) / 2 = 112. The pointer test uses the visible origin with the full size, so that
// display ends at x = 1980 + 1280, exclusive.
TEST(WindowStartup, CentresOnTheDisplayUnderThePointerElseOnThePrimary) {
  // Two displays side by side; the first has a panel on top, the second on the left.
  Display first = FakeScreenInfo::MakeDisplay("a", QPoint(0, 0), QSize(1920, 1080));
  first.visiblePosition = QPoint(0, 40);
  first.visibleSize = QSize(1920, 1040);
  Display second = FakeScreenInfo::MakeDisplay("b", QPoint(1920, 0), QSize(1280, 1024));
  second.visiblePosition = QPoint(1980, 0);
  second.visibleSize = QSize(1220, 1024);
  Display bare;  // no visible area known
  bare.size = QSize(1600, 900);
  const QSize window(490, 800);
  const struct {
    const char* name;
    QList<Display> displays;
    int primary;
    QPoint pointer;
    QPoint expected;
  } cases[] = {
      {"on the first", {first, second}, 0, {100, 100}, {715, 160}},
      {"on the second", {first, second}, 0, {2500, 500}, {2345, 112}},
      {"on no display: the primary", {first, second}, 1, {-50, -50}, {2345, 112}},
      // The first display's rectangle starts at its visible origin (y = 40): the pointer at its
      // very top is outside it.
      {"above the visible origin", {first, second}, 1, {100, 10}, {2345, 112}},
      {"the right edge is outside", {first, second}, 0, {1980 + 1280, 5}, {715, 160}},
      {"just inside the right edge", {first, second}, 0, {1980 + 1279, 5}, {2345, 112}},
      {"no visible area: full size at 0,0", {bare}, 0, {10, 10}, {555, 50}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(centredWindowPosition(window, c.displays[c.primary], c.displays, c.pointer),
              c.expected)
        << c.name;
  }
}

TEST(WindowStartup, RestoresSizesCentresTitlesShowsAndFocusesInThisOrder) {
  FakePlugins fakes;
  // All three states start set, so the list must show each one being undone before the size and
  // position are applied.
  fakes.window->maximized = true;
  fakes.window->minimized = true;
  fakes.window->fullScreen = true;
  fakes.screens->displays = {FakeScreenInfo::MakeDisplay("a", QPoint(0, 0), QSize(1920, 1080))};
  fakes.screens->cursor = QPoint(10, 10);
  QCoro::waitFor(configureDesktopWindow(fakes.window, fakes.screens));
  EXPECT_EQ(fakes.window->calls,
            (QStringList{"WaitUntilReadyToShow", "SetFullScreen false", "Unmaximize", "Restore",
                         "SetSize 490x800", "SetPosition 715,140", "SetMinimumSize 400x650",
                         "SetTitle Tobrelquin", "Show", "Focus"}));
}

}  // namespace
