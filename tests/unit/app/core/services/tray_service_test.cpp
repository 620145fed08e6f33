/*
 * Drives the tray service with a fake tray and window, a hand-moved clock and temporary folders,
 * so that nothing depends on a desktop or on real time. A test pushes a state, fires tray events
 * or advances the clock, then reads what the fakes recorded: calls, icon, tooltip, menu and chosen
 * actions. The painter's list of alphas tells when frames were asked for, and holding a frame lets
 * a test change the state while one is unfinished. The last two tests call the icon encoder and
 * the alpha curve directly, without a service.
 */
#include "app/core/services/tray_service.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <QtEndian>
#include <coroutine>
#include <vector>

#include "app/core/services/tray_frame_painter.h"
#include "tests/app_testing/fake_plugins.h"
#include "tests/app_testing/manual_scheduler.h"

namespace {

using Kind = toolkit::Tray::EventKind;

// Frames the test can hold in flight, to see what happens meanwhile.
class HeldFrames {
 public:
  // Suspends unconditionally and leaves the coroutine's handle with the holder, so the frame goes
  // on when releaseAll resumes it. The holder must outlive the wait.
  struct Awaiter {
    HeldFrames* held;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) { held->waiting_.push_back(h); }
    void await_resume() const noexcept {}
  };
  void releaseAll() {
    // The list is moved out first: a resumed coroutine may start another held frame, and that push
    // must not change the vector being walked.
    auto waiting = std::move(waiting_);
    for (auto h : waiting) h.resume();
  }
  int count() const { return static_cast<int>(waiting_.size()); }

 private:
  std::vector<std::coroutine_handle<>> waiting_;
};

// Records each frame's alpha and draws an opaque frame whose every byte is round(alpha * 255).
class RecordingPainter final : public TrayFramePainter {
 public:
  QList<double> alphas;
  // Read at the start of each frame, so switching it affects later frames and not those already
  // waiting.
  bool hold = false;
  HeldFrames held;

  // Checks that Qt can read the bytes as a picture and drops the pixels; rendering ignores its
  // base picture. The error text is written on failure alone.
  std::shared_ptr<const TrayBasePicture> decode(const QByteArray& bytes, QString* error) override {
    if (!QImage::fromData(bytes).isNull()) return std::make_shared<TrayBasePicture>();
    *error = "not a picture";
    return nullptr;
  }
  QCoro::Task<QByteArray> renderRgba32(std::shared_ptr<const TrayBasePicture>,
                                       double alpha) override {
    // Noted before the possible wait, so a held frame already counts in the list. The result is
    // 4096 bytes, 32 x 32 pixels of 4 bytes; alpha 0.65 gives 165.75, rounded to 166 in every
    // byte.
    alphas << alpha;
    if (hold) co_await HeldFrames::Awaiter{&held};
    co_return QByteArray(4096, char(qRound(alpha * 255)));
  }
};

// Writes one entry as text for comparison: "-" for a separator, "(label)" for an entry without a
// key, else "key:label" with " [off]" if disabled. A keyless entry shows no disabled mark.
QString Describe(const toolkit::TrayMenuItem& item) {
  if (item.kind == toolkit::TrayMenuItem::Kind::kSeparator) return "-";
  if (item.key.isEmpty()) return "(" + item.label + ")";
  return item.key + ":" + item.label + (item.disabled ? " [off]" : "");
}

QString Menu(const FakeTray& tray) {
  QStringList parts;
  for (const auto& item : tray.menu) parts << Describe(item);
  return parts.join(" | ");
}

int CountCalls(const QStringList& calls, const QString& prefix) {
  int n = 0;
  for (const auto& c : calls) n += c.startsWith(prefix);
  return n;
}

// The name keeps "none" and "empty" apart, as the service is tested with both. English is fixed so
// the expected labels don't vary with the machine, and canConnect keeps its default, which the
// menus show as "Connect [off]".
TrayState State(VpnStatus status, std::optional<QString> service = std::nullopt) {
  TrayState s;
  s.status = status;
  s.serviceName = std::move(service);
  s.locale = AppLocale::en;
  return s;
}

// Services are locals of the tests, so they end before the fakes, painter, clock and folders here
// that they point to.
class TrayServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(assets.isValid() && temp.isValid());
    QImage base(64, 64, QImage::Format_ARGB32);
    base.fill(Qt::red);
    // The base picture for breathing. It must exist before a service starts; one test deletes it
    // to see breathing stay off.
    ASSERT_TRUE(base.save(assets.filePath("tray_icon.png")));
  }

  // Builds the service without init, for tests that push early or take the tray away first. Chosen
  // keys land in the actions list.
  std::unique_ptr<TrayService> Make() {
    TrayService::Deps deps;
    deps.tray = plugins.tray;
    deps.window = plugins.window;
    deps.painter = &painter;
    deps.assetsDir = assets.path();
    deps.tempDir = temp.path();
    deps.scheduler = &clock;
    return std::make_unique<TrayService>([this](const QString& key) { actions << key; }, deps);
  }

  std::unique_ptr<TrayService> Started() {
    auto service = Make();
    QCoro::waitFor(service->init());
    // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
    // returns a value.
    EXPECT_TRUE(service->initialized());
    return service;
  }

  void Push(TrayService& service, TrayState state) {
    QCoro::waitFor(service.updateState(std::move(state)));
  }

  // Fires the choice of the first entry with this label, even if it is disabled or has no key, so
  // filtering is left to the service. A label not in the menu fails the test instead of passing
  // silently.
  void Choose(const QString& label) {
    for (const auto& item : plugins.tray->menu)
      if (item.label == label) return plugins.tray->Fire({Kind::kMenuItemChosen, item.id});
    ADD_FAILURE() << "no item " << label.toStdString();
  }

  QStringList TempEntries() const {
    // Hidden entries are listed too, so a leftover dot file is noticed.
    return QDir(temp.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
  }

  FakePlugins plugins;
  RecordingPainter painter;
  ManualScheduler clock;
  QTemporaryDir assets;
  QTemporaryDir temp;
  QStringList actions;
};

TEST_F(TrayServiceTest, InitShowsTheRecordedStateWithTheEnglishStartLabels) {
  auto service = Started();
  // The order matters in this check: icon, then tooltip, then menu. The start menu says "Show
  // Window", while menus built from an English push say "Show Main Window".
  EXPECT_EQ(plugins.tray->calls.mid(0, 3),
            (QStringList{"SetIcon assets/tray_icon_dimmed.ico", "SetToolTip Tobrelquin",
                         "SetContextMenu [Add Service, Connect, -, Show Window, Quit Tobrelquin]"}));
  EXPECT_EQ(Menu(*plugins.tray), "addService:Add Service | connect:Connect [off] | - | "
                                 "showWindow:Show Window | quit:Quit Tobrelquin");
  EXPECT_EQ(plugins.tray->listeners.count(), 1);

  TrayState zh = State(VpnStatus::disconnected);
  zh.locale = AppLocale::zh;
  zh.canConnect = true;
  Push(*service, zh);
  EXPECT_EQ(Menu(*plugins.tray),
            "addService:" + AppStrings::zh().addServiceEntry() + " | connect:" +
                AppStrings::zh().connectButtonConnect() + " | - | showWindow:" +
                AppStrings::zh().trayShowWindow() + " | quit:" + AppStrings::zh().trayQuit());
}

TEST_F(TrayServiceTest, PushesBeforeInitAreRecordedAndShownByInit) {
  auto service = Make();
  auto connected = State(VpnStatus::connected, "Tokyo 1");
  connected.durationLabel = "Connected · 00:00:09";
  Push(*service, connected);
  // The push is recorded but must not touch the tray yet; init then shows the connected state
  // directly, without the dimmed icon first.
  EXPECT_TRUE(plugins.tray->calls.isEmpty());
  QCoro::waitFor(service->init());
  EXPECT_EQ(plugins.tray->calls.mid(0, 2),
            (QStringList{"SetIcon assets/tray_icon.ico", "SetToolTip Tobrelquin — Tokyo 1"}));
  EXPECT_EQ(Menu(*plugins.tray), "(Tokyo 1) | (Connected · 00:00:09) | - | disconnect:Disconnect | "
                                 "- | showWindow:Show Main Window | quit:Quit Tobrelquin");
  // A second init changes nothing.
  const int calls = plugins.tray->calls.size();
  QCoro::waitFor(service->init());
  EXPECT_EQ(plugins.tray->calls.size(), calls);
}

TEST_F(TrayServiceTest, MenuPerStatus) {
  struct Case {
    TrayState state;
    QString menu;
  };
  auto connected = State(VpnStatus::connected, "Tokyo 1");
  connected.durationLabel = "Connected · 01:02:05";
  connected.transportLabel = "Transport: UDP";
  // An empty service name with no duration or transport leaves no info line at all, so this menu
  // begins with the separator.
  auto connectedBare = State(VpnStatus::connected, "");
  auto errorNamed = State(VpnStatus::error, "Tokyo 1");
  errorNamed.canConnect = true;
  auto idle = State(VpnStatus::disconnected);
  idle.canConnect = true;
  const QString tail = " | showWindow:Show Main Window | quit:Quit Tobrelquin";
  const std::vector<Case> cases = {
      {State(VpnStatus::disconnected),
       "addService:Add Service | connect:Connect [off] | -" + tail},
      {idle, "addService:Add Service | connect:Connect | -" + tail},
      {State(VpnStatus::connecting, "Tokyo 1"), "(Tokyo 1) | (Connecting) | -" + tail},
      {State(VpnStatus::connecting), "(Connecting) | -" + tail},
      {connected, "(Tokyo 1) | (Connected · 01:02:05) | (Transport: UDP) | - | "
                  "disconnect:Disconnect | -" + tail},
      {connectedBare, "- | disconnect:Disconnect | -" + tail},
      {State(VpnStatus::disconnecting, "Tokyo 1"), "(Tokyo 1) | (Disconnecting) | -" + tail},
      {errorNamed, "(Tokyo 1) | (Error) | - | connect:Connect" + tail},
      // Without a service name the status text is on both info lines.
      {State(VpnStatus::error, ""), "(Error) | (Error) | - | connect:Connect [off]" + tail},
  };
  for (const auto& c : cases) {
    // A new service for each case, so no menu is left over from the previous state.
    auto service = Started();
    Push(*service, c.state);
    EXPECT_EQ(Menu(*plugins.tray), c.menu) << toText(c.state.status).toStdString();
  }
}

// Each case first returns to the same base and counts from there, so a change made by an earlier
// case can't hide or add a rebuild. "Can connect" rebuilds even though the connected menu has no
// Connect entry, while a tooltip alone doesn't.
TEST_F(TrayServiceTest, TheMenuIsHandedOverOnlyWhenItsFingerprintChanged) {
  auto service = Started();
  auto base = State(VpnStatus::connected, "Tokyo 1");
  base.durationLabel = "Connected · 00:00:01";
  base.transportLabel = "Transport: TCP";
  Push(*service, base);

  struct Case {
    const char* what;
    std::function<void(TrayState&)> change;
    bool rebuilds;
  };
  const std::vector<Case> cases = {
      {"nothing", [](TrayState&) {}, false},
      {"tooltip only", [](TrayState& s) { s.tooltip = "Tobrelquin — other"; }, false},
      {"duration", [](TrayState& s) { s.durationLabel = "Connected · 00:00:02"; }, true},
      {"transport", [](TrayState& s) { s.transportLabel = "Transport: UDP"; }, true},
      {"service", [](TrayState& s) { s.serviceName = "Osaka"; }, true},
      {"can connect", [](TrayState& s) { s.canConnect = true; }, true},
      {"language", [](TrayState& s) { s.locale = AppLocale::es; }, true},
      {"status", [](TrayState& s) { s.status = VpnStatus::disconnecting; }, true},
  };
  for (const auto& c : cases) {
    Push(*service, base);
    const int before = CountCalls(plugins.tray->calls, "SetContextMenu");
    TrayState next = base;
    c.change(next);
    Push(*service, next);
    EXPECT_EQ(CountCalls(plugins.tray->calls, "SetContextMenu") - before, c.rebuilds ? 1 : 0)
        << c.what;
  }
}

TEST_F(TrayServiceTest, APushWhileTheMenuIsOpenShowsOnceItHasClosed) {
  auto service = Started();
  Push(*service, State(VpnStatus::disconnected));
  // A right click opens the menu. From here until it closes, the entries must stay as the user
  // sees them.
  plugins.tray->Fire({Kind::kRightButtonDown});
  ASSERT_TRUE(plugins.tray->menuOpen);
  const QString shown = Menu(*plugins.tray);

  Push(*service, State(VpnStatus::connecting, "Tokyo 1"));
  EXPECT_EQ(Menu(*plugins.tray), shown);
  // The tooltip isn't held back by the open menu; the new entries wait for the close.
  EXPECT_EQ(plugins.tray->toolTip, "Tobrelquin — Connecting");

  plugins.tray->CloseMenu();
  EXPECT_EQ(Menu(*plugins.tray),
            "(Tokyo 1) | (Connecting) | - | showWindow:Show Main Window | quit:Quit Tobrelquin");
}

TEST_F(TrayServiceTest, OnlyEnabledEntriesWithAKeyReachTheAction) {
  auto service = Started();
  Push(*service, State(VpnStatus::disconnected));
  // The fake reports the choice although the entry is disabled, so it is the service that must
  // drop it. The same goes for the unknown id 9999 and the info line further down, and none of the
  // three appears in the final list.
  Choose("Connect");  // disabled without nodes
  Choose("Add Service");
  Choose("Show Main Window");
  Choose("Quit Tobrelquin");
  plugins.tray->Fire({Kind::kMenuItemChosen, 9999});

  Push(*service, State(VpnStatus::connected, "Tokyo 1"));
  Choose("Tokyo 1");  // info line
  Choose("Disconnect");
  auto idle = State(VpnStatus::disconnected);
  idle.canConnect = true;
  Push(*service, idle);
  Choose("Connect");
  EXPECT_EQ(actions, (QStringList{"addService", "showWindow", "quit", "disconnect", "connect"}));
}

TEST_F(TrayServiceTest, ClicksAndWindowActions) {
  auto service = Started();
  plugins.window->visible = true;
  plugins.window->skipTaskbar = true;
  plugins.tray->Fire({Kind::kLeftButtonDown});
  // The taskbar entry comes back before the window is shown and focused, even though the window
  // already counts as visible. Hiding runs the other way: hide first, then leave the taskbar.
  EXPECT_EQ(plugins.window->calls, (QStringList{"SetSkipTaskbar false", "Show", "Focus"}));

  plugins.window->calls.clear();
  QCoro::waitFor(service->hideToTray());
  EXPECT_EQ(plugins.window->calls, (QStringList{"Hide", "SetSkipTaskbar true"}));
}

TEST_F(TrayServiceTest, WithoutATrayOnTheDesktopTheServiceStaysUninitialized) {
  plugins.tray->available = false;
  auto service = Make();
  QCoro::waitFor(service->init());
  EXPECT_FALSE(service->initialized());
  EXPECT_TRUE(plugins.tray->calls.isEmpty());
  EXPECT_EQ(plugins.tray->listeners.count(), 0);

  // Without a tray, pushes still update the icon path and tooltip the service reports, but make no
  // tray call and start no timer.
  Push(*service, State(VpnStatus::connected, "Tokyo 1"));
  EXPECT_EQ(service->iconPath(), "assets/tray_icon.ico");
  EXPECT_EQ(service->tooltip(), "Tobrelquin — Tokyo 1");
  EXPECT_TRUE(plugins.tray->calls.isEmpty());
  EXPECT_EQ(clock.activeTimers(), 0);

  QCoro::waitFor(service->hideToTray());
  // With no icon to bring the window back, hiding becomes minimizing, which keeps the window
  // reachable.
  EXPECT_EQ(plugins.window->calls, (QStringList{"Minimize"}));
  QCoro::waitFor(service->dispose());
  EXPECT_TRUE(plugins.tray->calls.isEmpty());

  // Showing works without the tray.
  QCoro::waitFor(service->showMainWindow());
  // Skips the earlier "Minimize", which is still first in the call list.
  EXPECT_EQ(plugins.window->calls.mid(1), (QStringList{"SetSkipTaskbar false", "Show", "Focus"}));
}

TEST_F(TrayServiceTest, DefaultTooltipsWhenThePushCarriesNone) {
  auto service = Started();
  const std::vector<std::pair<TrayState, QString>> cases = {
      {State(VpnStatus::disconnected), "Tobrelquin"},
      {State(VpnStatus::connected, "Tokyo 1"), "Tobrelquin — Tokyo 1"},
      {State(VpnStatus::connected, ""), "Tobrelquin — Tobrelquin"},
      {State(VpnStatus::connecting, "Tokyo 1"), "Tobrelquin — Connecting"},
      {State(VpnStatus::disconnecting), "Tobrelquin — Disconnecting"},
      {State(VpnStatus::error), "Tobrelquin — Error"},
  };
  for (const auto& [state, tooltip] : cases) {
    Push(*service, state);
    EXPECT_EQ(plugins.tray->toolTip, tooltip);
  }
  auto given = State(VpnStatus::connected, "Tokyo 1");
  // A tooltip carried by the push wins over the one derived from status and service name.
  given.tooltip = "Tobrelquin — Osaka";
  Push(*service, given);
  EXPECT_EQ(plugins.tray->toolTip, "Tobrelquin — Osaka");
}

TEST_F(TrayServiceTest, BreathingAlphaFollowsTheClockAndStopsOnTheFinalIcon) {
  struct Case {
    VpnStatus final;
    QString icon;
  };
  for (const auto& c : {Case{VpnStatus::connected, "assets/tray_icon.ico"},
                        Case{VpnStatus::error, "assets/tray_icon_error.ico"},
                        Case{VpnStatus::disconnected, "assets/tray_icon_dimmed.ico"}}) {
    // The painter and clock are shared by the three cases, so the alphas are cleared but the time
    // runs on. The second case starts at 3000 ms, not a multiple of the 2500 ms period, and must
    // still begin at alpha 1.0: breathing is timed from its own start.
    painter.alphas.clear();
    auto service = Started();
    Push(*service, State(VpnStatus::connecting));
    ASSERT_FALSE(service->breathIcoPath().isEmpty());
    EXPECT_EQ(plugins.tray->icon, service->breathIcoPath());
    EXPECT_EQ(QFileInfo(service->breathIcoPath()).size(), 4286);

    clock.advance(625);
    clock.advance(625);
    clock.advance(1250);
    // A frame at once, then one every 50 ms, each at its own time into the breathing.
    ASSERT_EQ(painter.alphas.size(), 51);
    for (int k = 0; k < painter.alphas.size(); ++k)
      EXPECT_DOUBLE_EQ(painter.alphas[k], TrayService::breathAlpha(50 * k)) << k;
    EXPECT_DOUBLE_EQ(painter.alphas[0], 1.0);
    EXPECT_NEAR(painter.alphas[25], 0.30, 1e-9);
    EXPECT_DOUBLE_EQ(painter.alphas[50], 1.0);

    // Connecting after connecting changes nothing.
    Push(*service, State(VpnStatus::connecting));
    // A second timer would double the frame rate, and the final state might then stop just one of
    // them.
    EXPECT_EQ(clock.activeTimers(), 1);

    Push(*service, State(c.final));
    EXPECT_EQ(plugins.tray->icon, c.icon);
    EXPECT_EQ(clock.activeTimers(), 0);
    // Long enough for ten more ticks, none of which may ask for a frame.
    clock.advance(500);
    EXPECT_EQ(painter.alphas.size(), 51);
  }
}

TEST_F(TrayServiceTest, ATickWhileAFrameIsInFlightIsSkippedAndTheFinalIconStays) {
  auto service = Started();
  painter.hold = true;
  // The push returns although the first frame is held, so an update doesn't wait for drawing to
  // finish.
  Push(*service, State(VpnStatus::connecting));
  // Four ticks pass while the frame is held. They are dropped rather than queued, so one frame is
  // asked for and one is waiting.
  clock.advance(200);
  EXPECT_EQ(painter.alphas.size(), 1);
  EXPECT_EQ(painter.held.count(), 1);
  painter.held.releaseAll();
  EXPECT_EQ(plugins.tray->icon, service->breathIcoPath());
  // After the release the next tick draws again, and this second frame stays held for the check
  // below.
  clock.advance(50);
  EXPECT_EQ(painter.alphas.size(), 2);

  // The frame in flight ends after the connection is up: it writes, but leaves the icon alone.
  Push(*service, State(VpnStatus::connected, "Tokyo 1"));
  // The order is the point: the connected icon is set first, and the late frame must not put the
  // breathing icon back over it.
  painter.held.releaseAll();
  EXPECT_EQ(plugins.tray->icon, "assets/tray_icon.ico");
  EXPECT_EQ(service->iconPath(), "assets/tray_icon.ico");
}

TEST_F(TrayServiceTest, FramesReplaceTheFileWholeAndTheFolderGoesAtTheEnd) {
  auto service = Started();
  Push(*service, State(VpnStatus::connecting));
  const QString path = service->breathIcoPath();
  ASSERT_TRUE(QFileInfo(path).fileName() == "breath.ico");
  const QString folder = QFileInfo(path).absolutePath();
  EXPECT_TRUE(QFileInfo(folder).fileName().startsWith("tobrelquin_tray_"));

  // A reader of the file (the tray) keeps the whole frame it opened while the next is written.
  QFile reader(path);
  ASSERT_TRUE(reader.open(QIODevice::ReadOnly));
  // The reader opened the first frame but hasn't read it yet. If frames were written into the same
  // file, the bytes read next would be those of a later one.
  clock.advance(600);
  const QByteArray first = reader.readAll();
  ASSERT_EQ(first.size(), 4286);
  // Pixels start at byte 62, after headers of 6 + 16 + 40 bytes, and alpha is the fourth byte of a
  // pixel.
  EXPECT_EQ(quint8(first[62 + 3]), 255);  // the frame at alpha 1.0
  QFile now(path);
  ASSERT_TRUE(now.open(QIODevice::ReadOnly));
  const QByteArray later = now.readAll();
  ASSERT_EQ(later.size(), 4286);
  EXPECT_NE(later, first);
  // No temporary file may remain beside the icon after a frame has replaced it.
  EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList{"breath.ico"});

  QCoro::waitFor(service->dispose());
  EXPECT_FALSE(service->initialized());
  // Destroy must be the last call the tray gets; a later icon or menu call would reach a tray that
  // is gone.
  EXPECT_TRUE(plugins.tray->calls.endsWith("Destroy"));
  EXPECT_EQ(plugins.tray->listeners.count(), 0);
  EXPECT_EQ(clock.activeTimers(), 0);
  EXPECT_TRUE(TempEntries().isEmpty());

  // Ended without dispose: the folder goes with the service.
  auto other = Started();
  Push(*other, State(VpnStatus::connecting));
  EXPECT_EQ(TempEntries().size(), 1);
  // The destructor has to remove the folder by itself, since dispose isn't called on this path.
  other.reset();
  EXPECT_TRUE(TempEntries().isEmpty());
}

TEST_F(TrayServiceTest, ABasePictureThatCannotBeLoadedLeavesBreathingOff) {
  // Removed before the service starts, so it never gets a picture to decode. Connecting then keeps
  // the dimmed icon of the start state, makes no folder, and later states still set their own
  // icons.
  QFile::remove(assets.filePath("tray_icon.png"));
  auto service = Started();
  Push(*service, State(VpnStatus::connecting));
  clock.advance(500);
  EXPECT_TRUE(painter.alphas.isEmpty());
  EXPECT_EQ(plugins.tray->icon, "assets/tray_icon_dimmed.ico");
  EXPECT_TRUE(TempEntries().isEmpty());
  Push(*service, State(VpnStatus::connected));
  EXPECT_EQ(plugins.tray->icon, "assets/tray_icon.ico");
}

// Reads a little-endian number at a byte offset, whatever the machine's byte order. The caller
// must keep the offset and width within the array.
quint32 U32(const QByteArray& b, int at) { return qFromLittleEndian<quint32>(b.constData() + at); }
quint16 U16(const QByteArray& b, int at) { return qFromLittleEndian<quint16>(b.constData() + at); }

TEST(TrayIcoTest, HeaderRowOrderAndBgra) {
  // Pixel (row r, column c) = r, c, 100 + r, 200 + c as red, green, blue, alpha.
  QByteArray rgba(4096, '\0');
  for (int r = 0; r < 32; ++r)
    for (int c = 0; c < 32; ++c) {
      char* p = rgba.data() + (r * 32 + c) * 4;
      // The four channels have separate ranges, 0-31, 0-31, 100-131 and 200-231, so most mix-ups
      // of channel, row or column change a checked value. All of them fit in one byte.
      p[0] = char(r), p[1] = char(c), p[2] = char(100 + r), p[3] = char(200 + c);
    }
  const QByteArray ico = TrayService::_rgbaToIco32(rgba);
  ASSERT_EQ(ico.size(), 4286);
  // Offset, width in bytes and expected value. The image size 4264 is 40 + 4096 + 128, and it
  // begins at 22 = 6 + 16. The height at offset 30 is 64 because it counts 32 colour rows and 32
  // mask rows.
  const std::vector<std::tuple<int, int, quint32>> fields = {
      {0, 2, 0},   {2, 2, 1},     {4, 2, 1},    {6, 1, 32},  {7, 1, 32}, {8, 1, 0},
      {9, 1, 0},   {10, 2, 1},    {12, 2, 32},  {14, 4, 4264}, {18, 4, 22}, {22, 4, 40},
      {26, 4, 32}, {30, 4, 64},   {34, 2, 1},   {36, 2, 32}, {38, 4, 0}, {42, 4, 4096},
      {46, 4, 0},  {50, 4, 0},    {54, 4, 0},   {58, 4, 0}};
  for (const auto& [at, size, value] : fields) {
    const quint32 got = size == 1 ? quint8(ico[at]) : size == 2 ? U16(ico, at) : U32(ico, at);
    EXPECT_EQ(got, value) << "offset " << at;
  }
  for (int i = 0; i < 32; ++i)
    for (int j = 0; j < 32; ++j) {
      const int at = 62 + (32 * i + j) * 4;
      // Rows are stored bottom up: the first stored row, i = 0, is source row 31, so its first
      // pixel reads blue 131, green 0, red 31, alpha 200.
      const int row = 31 - i;
      ASSERT_EQ(quint8(ico[at + 0]), 100 + row) << i << "," << j;  // blue
      ASSERT_EQ(quint8(ico[at + 1]), j);                            // green
      ASSERT_EQ(quint8(ico[at + 2]), row);                          // red
      ASSERT_EQ(quint8(ico[at + 3]), 200 + j);                      // alpha
    }
  // The mask follows the pixels at 62 + 4096 = 4158, with 32 rows of 4 bytes, all zero.
  EXPECT_EQ(ico.mid(4158), QByteArray(128, '\0'));

  // Input that isn't exactly 4096 bytes gives an empty result instead of a broken icon; one byte
  // short is enough.
  EXPECT_TRUE(TrayService::_rgbaToIco32(QByteArray(4095, '\0')).isEmpty());
  EXPECT_TRUE(TrayService::_rgbaToIco32(QByteArray()).isEmpty());
}

TEST(TrayIcoTest, BreathAlphaIsClampedPeriodic) {
  // The curve starts at full, reaches 0.30 after half of its 2500 ms period and crosses the
  // middle, (1.0 + 0.30) / 2 = 0.65, at a quarter. Whole periods change nothing: 8750 ms is three
  // periods plus 1250 and gives 0.30 again.
  EXPECT_DOUBLE_EQ(TrayService::breathAlpha(0), 1.0);
  EXPECT_NEAR(TrayService::breathAlpha(1250), 0.30, 1e-12);
  EXPECT_NEAR(TrayService::breathAlpha(625), 0.65, 1e-12);
  EXPECT_DOUBLE_EQ(TrayService::breathAlpha(2500 * 7), 1.0);
  EXPECT_NEAR(TrayService::breathAlpha(2500 * 3 + 1250), 0.30, 1e-12);
}

}  // namespace
