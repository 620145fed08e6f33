/*
 * Runs a real host window inside the test process, with the test app as its app library and
 * recording dependencies for its plug-in, and checks when the window appears, how it fails and in
 * which order it is taken down. A test sets the app's mode in the environment, creates the window
 * and then pumps or runs the event loop until something has happened. App and dependencies write
 * to one record file, so order is checked by comparing line positions. The last tests talk to the
 * window's activation socket and, where an X server runs, save a screenshot.
 */
#include "host/ui/host_window.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLocalSocket>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "recording_deps.h"
#include "toolkit/qt/engine.h"
#include "ui_test_support.h"

namespace fs = std::filesystem;

namespace {

class HostWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeScratchFolder();
    ASSERT_FALSE(dir_.empty());
    record_ = dir_ + "/record";
    setenv("TBQ_TESTAPP_RECORD", record_.c_str(), 1);
    // The tests run in one process and the app reads its environment, so a mode set by one test
    // would steer the next.
    unsetenv("TBQ_TESTAPP_MODE");
    unsetenv("TBQ_TESTAPP_CLOSE_MS");
    unsetenv("TBQ_TESTAPP_INVOKE");
  }
  void TearDown() override {
    // The window goes first: its teardown still writes to the record in this folder.
    window_.reset();
    fs::remove_all(dir_);
  }

  toolkit::AppProject Project(const std::string& appCode = TBQ_TEST_APP) {
    toolkit::AppProject project;
    project.appCodePath = appCode;
    project.assetsPath = dir_ + "/assets";
    project.entrypointArguments = {"--connect", "larkspan://join?x=1"};
    return project;
  }

  // adjust may replace dependencies before they move into the window. The result is that of
  // Create, and window_ is set even when that fails, so a test can still look at the window.
  bool CreateWindow(const std::string& appCode = TBQ_TEST_APP,
                    std::function<void(HostWindow::Deps&)> adjust = nullptr) {
    HostWindow::Deps deps = RecordingDeps(record_);
    if (adjust) adjust(deps);
    // make_unique builds the new window before the assignment destroys an old one, so tests that
    // create several reset window_ in between.
    window_ = std::make_unique<HostWindow>(Project(appCode), std::move(deps));
    return window_->Create("Tobrelquin", {10, 10}, {1280, 720});
  }

  // False as well when no native window exists, as after a close.
  bool Visible() const { return window_->GetHandle() && window_->GetHandle()->isVisible(); }

  std::string dir_;
  std::string record_;
  std::unique_ptr<HostWindow> window_;
};

TEST_F(HostWindowTest, ShownOnlyOnceTheAppHasDrawnItsFirstFrame) {
  setenv("TBQ_TESTAPP_MODE", "late", 1);
  ASSERT_TRUE(CreateWindow());
  QWidget* handle = window_->GetHandle();
  ASSERT_NE(handle, nullptr);
  EXPECT_FALSE(handle->isVisible());
  // The app starts, but its root only comes 300 ms later.
  ASSERT_TRUE(WaitForLine(record_, "status disconnected"));
  // Checked again because a started app is not enough: the window waits for the first frame.
  EXPECT_FALSE(handle->isVisible());

  ASSERT_TRUE(PumpUntil([&] { return Visible(); }));
  const auto lines = ReadLines(record_);
  EXPECT_GE(IndexOf(lines, "painted 1280x720"), 0);
  EXPECT_EQ(handle->windowTitle(), "Tobrelquin");
  EXPECT_EQ(handle->size(), QSize(1280, 720));
  EXPECT_EQ(handle->pos(), QPoint(10, 10));
  EXPECT_EQ(handle->objectName(), NativeWindow::kWindowClassName);

  // What the app was started with.
  const int entry = IndexOf(lines, "entry 2");
  // The lines after the entry are read by position, so the order in which the app records its
  // start is part of what is tested.
  ASSERT_GE(entry, 0);
  EXPECT_EQ(lines[entry + 1], "arg 0 --connect");
  EXPECT_EQ(lines[entry + 2], "arg 1 larkspan://join?x=1");
  EXPECT_EQ(lines[entry + 3], "assets " + dir_ + "/assets");
  EXPECT_EQ(lines[entry + 4], "plugins yes");
}

TEST_F(HostWindowTest, ARootOnlyParentedToTheViewFillsIt) {
  setenv("TBQ_TESTAPP_MODE", "parented", 1);
  ASSERT_TRUE(CreateWindow());
  ASSERT_TRUE(PumpUntil([&] { return Visible(); }));
  EXPECT_TRUE(Contains(ReadLines(record_), "painted 1280x720"));
  // Direct children only: widgets inside the root would otherwise be counted as roots too.
  const auto roots =
      window_->engine()->view()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
  ASSERT_EQ(roots.size(), 1);
  EXPECT_TRUE(roots.first()->isVisible());
  EXPECT_EQ(roots.first()->size(), QSize(1280, 720));
}

TEST_F(HostWindowTest, AnAppThatNeverDrawsLeavesTheWindowHidden) {
  setenv("TBQ_TESTAPP_MODE", "noframe", 1);
  ASSERT_TRUE(CreateWindow());
  ASSERT_TRUE(WaitForLine(record_, "status disconnected"));
  // The condition cannot come true, so this just runs the event loop for 500 ms, time in which a
  // window shown by mistake would appear.
  PumpUntil([] { return false; }, std::chrono::milliseconds(500));
  EXPECT_FALSE(window_->GetHandle()->isVisible());
}

TEST_F(HostWindowTest, AMissingOrBrokenAppFailsTheWindow) {
  const std::string garbage = dir_ + "/garbage.so";
  std::ofstream(garbage) << "not a library";
  for (const std::string& app :
       {dir_ + "/missing/app.so", garbage, std::string("libm.so.6") /* loads, no entry */}) {
    EXPECT_FALSE(CreateWindow(app)) << app;
    EXPECT_FALSE(Visible()) << app;
    // Each failed window is destroyed before the count below, which must then be back at 0.
    window_.reset();
  }
  EXPECT_EQ(NativeWindow::LiveWindowCount(), 0);
}

TEST_F(HostWindowTest, AnAppWhoseEntryFailsEndsTheLoopWithOne) {
  setenv("TBQ_TESTAPP_MODE", "fail", 1);
  // A failing entry does not fail Create; it shows only as exit code 1 of the event loop.
  ASSERT_TRUE(CreateWindow());
  EXPECT_EQ(ExecWithLimit(), 1);
  EXPECT_FALSE(Visible());
}

// Closing the window (the app lets a close through) and destroying the window object (the end
// of an elevated restart) both take the plug-in down, with its tunnels, before the app's view.
TEST_F(HostWindowTest, TeardownDeletesThePluginBeforeTheEngine) {
  for (const bool closeWindow : {true, false}) {
    // Otherwise the second pass would find the lines of the first and compare those.
    fs::remove(record_);
    ASSERT_TRUE(CreateWindow());
    ASSERT_TRUE(PumpUntil([&] { return Visible(); }));
    if (closeWindow) {
      window_->SetQuitOnClose(true);
      // Posted, so that the close happens inside the running loop; a quit asked for before exec
      // would have no effect. The handle as context drops the call if the window goes first.
      QTimer::singleShot(0, window_->GetHandle(), [w = window_->GetHandle()] { w->close(); });
      EXPECT_EQ(ExecWithLimit(), 0);
      // The close alone has taken down the native window, the plug-in and the engine, while the
      // HostWindow object still exists.
      EXPECT_EQ(window_->GetHandle(), nullptr);
      EXPECT_EQ(window_->plugin(), nullptr);
      EXPECT_EQ(window_->engine(), nullptr);
    }
    // Without a close this is what runs the teardown; after one it destroys an object that holds
    // no window any more.
    window_.reset();
    const auto lines = ReadLines(record_);
    const int ssl = IndexOf(lines, "ssl disconnect");
    const int wg = IndexOf(lines, "wg disconnect");
    const int view = IndexOf(lines, "view destroyed");
    ASSERT_GE(ssl, 0) << closeWindow;
    ASSERT_GE(wg, 0) << closeWindow;
    ASSERT_GE(view, 0) << closeWindow;
    EXPECT_LT(ssl, view) << closeWindow;
    EXPECT_LT(wg, view) << closeWindow;
    EXPECT_LT(IndexOf(lines, "ssl deleted"), view) << closeWindow;
  }
}

// After restartElevated the loop ends with the window hidden but alive; the window object's
// destruction then runs the same teardown.
TEST_F(HostWindowTest, RestartElevatedHidesTheWindowAndEndsTheLoop) {
  setenv("TBQ_TESTAPP_INVOKE", "restartElevated", 1);
  int terminations = 0;
  ASSERT_TRUE(CreateWindow(TBQ_TEST_APP, [&](HostWindow::Deps& deps) {
    // The relaunch reports success without starting anything and the termination is only counted,
    // so the test process goes on.
    deps.plugin.relaunchElevated = [] { return true; };
    deps.plugin.terminateSoon = [&] { ++terminations; };
  }));
  window_->SetQuitOnClose(true);
  EXPECT_EQ(ExecWithLimit(), 0);
  EXPECT_TRUE(Contains(ReadLines(record_), "invoking restartElevated"));
  ASSERT_NE(window_->GetHandle(), nullptr);
  EXPECT_FALSE(window_->GetHandle()->isVisible());
  EXPECT_NE(window_->plugin(), nullptr);
  EXPECT_EQ(terminations, 1);
  // The record is read only after this, as the destruction writes the lines compared below.
  window_.reset();
  const auto lines = ReadLines(record_);
  EXPECT_LT(IndexOf(lines, "wg disconnect"), IndexOf(lines, "view destroyed"));
  EXPECT_GE(IndexOf(lines, "wg disconnect"), 0);
}

// The activation socket takes one short line per connection: a caller that floods it or says
// nothing is cut off, and "activate" still restores the window.
TEST_F(HostWindowTest, ActivationSocketTakesOneShortRequest) {
  const std::string endpoint = dir_ + "/activation";
  HostWindow::Deps deps = RecordingDeps(record_);
  window_ = std::make_unique<HostWindow>(Project(), std::move(deps));
  // Set between construction and Create, which is why this test does not use CreateWindow.
  window_->SetActivationEndpoint(endpoint);
  ASSERT_TRUE(window_->Create("Tobrelquin", {10, 10}, {1280, 720}));
  ASSERT_TRUE(PumpUntil([&] { return Visible(); }));

  QLocalSocket flood, silent;
  for (QLocalSocket* s : {&flood, &silent}) {
    s->connectToServer(QString::fromStdString(endpoint));
    ASSERT_TRUE(s->waitForConnected(1000));
  }
  // 256 KiB without a line end, far more than one short request.
  flood.write(QByteArray(256 * 1024, 'x'));
  // The test closes neither socket itself, so both states can only come from the host's side.
  EXPECT_TRUE(PumpUntil([&] {
    return flood.state() == QLocalSocket::UnconnectedState &&
           silent.state() == QLocalSocket::UnconnectedState;
  }, std::chrono::seconds(5)));

  // Minimized first, so that the request below has something to restore.
  window_->GetHandle()->showMinimized();
  ASSERT_TRUE(PumpUntil([&] { return window_->GetHandle()->isMinimized(); }));
  QLocalSocket ask;
  ask.connectToServer(QString::fromStdString(endpoint));
  ASSERT_TRUE(ask.waitForConnected(1000));
  ask.write("activate\n");
  EXPECT_TRUE(PumpUntil([&] { return !window_->GetHandle()->isMinimized(); }));
  EXPECT_TRUE(PumpUntil([&] { return ask.state() == QLocalSocket::UnconnectedState; }));
}

// A few callers are served at a time; the rest are closed as they arrive, and once the
// silent ones have been cut off an "activate" gets through again.
TEST_F(HostWindowTest, ActivationSocketServesAFewClientsAtATime) {
  const std::string endpoint = dir_ + "/activation";
  HostWindow::Deps deps = RecordingDeps(record_);
  window_ = std::make_unique<HostWindow>(Project(), std::move(deps));
  window_->SetActivationEndpoint(endpoint);
  ASSERT_TRUE(window_->Create("Tobrelquin", {10, 10}, {1280, 720}));
  ASSERT_TRUE(PumpUntil([&] { return Visible(); }));

  std::vector<std::unique_ptr<QLocalSocket>> silent;
  // Of these twelve, four are served and eight are closed on arrival. All twelve still connect,
  // since the refusal comes as a close after the connection stands.
  for (int i = 0; i < 12; ++i) {
    silent.push_back(std::make_unique<QLocalSocket>());
    silent.back()->connectToServer(QString::fromStdString(endpoint));
    ASSERT_TRUE(silent.back()->waitForConnected(1000));
  }
  auto closed = [&] {
    int n = 0;
    for (auto& s : silent) n += s->state() == QLocalSocket::UnconnectedState;
    return n;
  };
  // Well before the 2 s limit of a silent caller, all but the served few are gone.
  EXPECT_TRUE(PumpUntil([&] { return closed() == 8; }, std::chrono::milliseconds(1500)));
  // 12 - 4 = 8: the served callers must still be connected, so this has to hold before their limit
  // runs out.
  EXPECT_EQ(closed(), 8);
  // The remaining four are cut off for saying nothing, which frees their places for the request
  // below.
  EXPECT_TRUE(PumpUntil([&] { return closed() == 12; }, std::chrono::seconds(5)));

  window_->GetHandle()->showMinimized();
  ASSERT_TRUE(PumpUntil([&] { return window_->GetHandle()->isMinimized(); }));
  QLocalSocket ask;
  ask.connectToServer(QString::fromStdString(endpoint));
  ASSERT_TRUE(ask.waitForConnected(1000));
  ask.write("activate\n");
  EXPECT_TRUE(PumpUntil([&] { return !window_->GetHandle()->isMinimized(); }));
}

// Under a real X server (the ui_host_window_screenshot test), keeps a picture of the window.
TEST_F(HostWindowTest, Screenshot) {
  const char* out = std::getenv("TBQ_SCREENSHOT");
  // On other platforms, such as offscreen, there is no real screen to take a picture of.
  if (!out || QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "no X server";
  ASSERT_TRUE(CreateWindow());
  ASSERT_TRUE(PumpUntil([&] { return Visible(); }));
  // Visible to Qt does not yet mean drawn by the X server, hence 700 ms more of the event loop
  // before the picture.
  PumpUntil([] { return false; }, std::chrono::milliseconds(700));
  QScreen* screen = window_->GetHandle()->screen();
  // Window 0 stands for the whole screen, so the picture also holds whatever else is on it.
  const QPixmap shot = screen->grabWindow(0);
  ASSERT_FALSE(shot.isNull());
  EXPECT_TRUE(shot.save(QString::fromUtf8(out)));
  RecordProperty("screenshot", out);
  std::printf("screenshot of the window: %s\n", out);
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  // With Qt's default, closing the last window would end the loop by itself, and an exit code of 0
  // would say nothing about the host's own quit on close.
  QApplication::setQuitOnLastWindowClosed(false);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
