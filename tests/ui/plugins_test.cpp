// The host's plug-ins as the app finds them: registered by the real host window (with the test
// app), driven against that window offscreen; and the rules of the links, the launcher, the
// web view's request headers and which of its loads it loads again.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QScreen>
#include <QTimer>
#include <filesystem>
#include <utility>
#include <vector>

#include "recording_deps.h"
#include "host/ui/host_window.h"
#include "toolkit/plugins/deep_links.h"
#include "toolkit/plugins/screen_info.h"
#include "toolkit/plugins/tray.h"
#include "toolkit/plugins/url_launcher.h"
#include "toolkit/plugins/web_view.h"
#include "toolkit/plugins/window_manager.h"
#include "toolkit/qt/engine.h"
#include "toolkit/qt/plugins/header_scope.h"
#include "toolkit/qt/plugins/network_change_retry.h"
#include "toolkit/qt/plugins/qt_deep_links.h"
#include "toolkit/qt/plugins/qt_url_launcher.h"
#include "toolkit/qt/plugins/qt_window_manager.h"
#include "ui_test_support.h"

namespace fs = std::filesystem;
using toolkit::WindowManager;

namespace {

// Each test gets a real host window with the test app, already shown, and the window manager
// plug-in looked up in the registry as an app would do it. wm_ is borrowed and lives no longer
// than the window's engine, so a test that ends the window must not use it afterwards.
class HostPluginsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeScratchFolder();
    ASSERT_FALSE(dir_.empty());
    setenv("TBQ_TESTAPP_RECORD", (dir_ + "/record").c_str(), 1);
    unsetenv("TBQ_TESTAPP_MODE");
    toolkit::AppProject project;
    project.appCodePath = TBQ_TEST_APP;
    project.assetsPath = dir_ + "/assets";
    // The second argument is the link that the deep link plug-in must report as the initial one.
    project.entrypointArguments = {"--auto-connect", "larkspan://import?zu_url=a.example"};
    window_ = std::make_unique<HostWindow>(project, RecordingDeps(dir_ + "/record"));
    ASSERT_TRUE(window_->Create("Tobrelquin", {10, 10}, {1280, 720}));
    // The host shows the window only after the app's first frame, so tests that start from a
    // visible window have to wait for it here.
    ASSERT_TRUE(PumpUntil([&] { return window_->GetHandle()->isVisible(); }));
    wm_ = window_->engine()->plugins()->Find<WindowManager>(WindowManager::kName);
    ASSERT_NE(wm_, nullptr);
    // Events before this point, such as those of the first show, are not in events_.
    wm_->AddListener([this](WindowManager::Event e) { events_.push_back(e); });
  }
  void TearDown() override {
    // The window goes while events_ still exists, as the listener writes to it, and while the
    // folder of the record does.
    window_.reset();
    fs::remove_all(dir_);
  }
  // Null once the window has closed, so tests that close it keep a QPointer to the widget instead.
  QWidget* handle() const { return window_->GetHandle(); }

  std::string dir_;
  std::unique_ptr<HostWindow> window_;
  WindowManager* wm_ = nullptr;
  std::vector<WindowManager::Event> events_;
};

TEST_F(HostPluginsTest, TheAppFindsEveryPluginByItsInterfaceInTheRegistrationOrder) {
  toolkit::PluginRegistry& plugins = *window_->engine()->plugins();
  // The whole list is compared in order, so registering another plug-in or moving one needs a
  // change here.
  EXPECT_EQ(plugins.Names(), (std::vector<std::string>{"deep_links", "screen_info", "tray",
                                                       "url_launcher", "web_view",
                                                       "window_manager"}));
  EXPECT_NE(plugins.Find<toolkit::Tray>(toolkit::Tray::kName), nullptr);
  EXPECT_NE(plugins.Find<toolkit::DeepLinks>(toolkit::DeepLinks::kName), nullptr);
  EXPECT_NE(plugins.Find<toolkit::ScreenInfo>(toolkit::ScreenInfo::kName), nullptr);
  EXPECT_NE(plugins.Find<toolkit::Tray>(toolkit::Tray::kName), nullptr);
  EXPECT_NE(plugins.Find<toolkit::UrlLauncher>(toolkit::UrlLauncher::kName), nullptr);
  EXPECT_NE(plugins.Find<toolkit::WebViewFactory>(toolkit::WebViewFactory::kName), nullptr);
  // A name with the wrong interface gives nothing rather than a bad cast.
  EXPECT_EQ(plugins.Find<toolkit::ScreenInfo>(WindowManager::kName), nullptr);

  auto* links = plugins.Find<toolkit::DeepLinks>(toolkit::DeepLinks::kName);
  // The link has to be there before it is read; the "--auto-connect" in front of it is passed
  // over.
  ASSERT_TRUE(links->InitialLink());
  EXPECT_EQ(links->InitialLink()->toString(), "larkspan://import?zu_url=a.example");
}

TEST_F(HostPluginsTest, SizesPlacesAndTitlesTheHostWindow) {
  bool ready = false;
  wm_->WaitUntilReadyToShow([&] { ready = true; });
  EXPECT_FALSE(ready);  // from the event loop, not from inside the call
  ASSERT_TRUE(PumpUntil([&] { return ready; }));

  wm_->SetSize(QSize(490, 800));
  wm_->SetMinimumSize(QSize(400, 650));
  wm_->SetPosition(QPoint(120, 40));
  wm_->SetTitle("Tobrelquin");
  // Lets pending move and resize events arrive before the widget is asked.
  QCoreApplication::processEvents();
  EXPECT_EQ(handle()->size(), QSize(490, 800));
  EXPECT_EQ(wm_->Size(), QSize(490, 800));
  EXPECT_EQ(handle()->minimumSize(), QSize(400, 650));
  EXPECT_EQ(wm_->Position(), QPoint(120, 40));
  EXPECT_EQ(handle()->windowTitle(), "Tobrelquin");

  wm_->SetSize(QSize(300, 300));  // below the minimum
  // Both sides are raised to the minimum of 400 x 650 at once, with no turn of the event loop in
  // between.
  EXPECT_EQ(handle()->size(), QSize(400, 650));

  wm_->Center();
  // What is centred is the whole frame, decorations included, in the part of the screen that
  // panels and the like leave free.
  const QRect screen = handle()->screen()->availableGeometry();
  EXPECT_EQ(handle()->frameGeometry().center(), screen.center());
}

TEST_F(HostPluginsTest, PreventedCloseOnlyReportsTheCloseAndAllowedCloseEndsTheWindow) {
  wm_->SetPreventClose(true);
  EXPECT_TRUE(wm_->IsPreventClose());
  handle()->close();
  QCoreApplication::processEvents();
  // Exactly one event, and of this kind: a prevented close must not also report a hide or a loss
  // of focus.
  ASSERT_EQ(events_, std::vector<WindowManager::Event>{WindowManager::Event::kClose});
  ASSERT_NE(window_->GetHandle(), nullptr);
  EXPECT_TRUE(handle()->isVisible());

  wm_->SetPreventClose(false);
  // The QPointer turns null by itself when the widget is deleted, so the test can watch for the
  // deletion without touching a dead widget.
  QPointer<QWidget> frame = handle();
  frame->close();
  ASSERT_TRUE(PumpUntil([&] { return frame.isNull(); }));
  EXPECT_EQ(window_->GetHandle(), nullptr);
}

TEST_F(HostPluginsTest, HideShowMinimizeRestoreAndFocusEvents) {
  // Another window takes the focus first, so focusing ours is a change.
  QWidget other;
  other.show();
  other.activateWindow();
  ASSERT_TRUE(PumpUntil([&] { return other.isActiveWindow(); }));
  // Drops what the other window's activation caused, so that the focus event counted below is a
  // new one.
  events_.clear();
  wm_->Hide();
  EXPECT_FALSE(wm_->IsVisible());
  wm_->Show();
  wm_->Focus();
  EXPECT_TRUE(wm_->IsVisible());
  ASSERT_TRUE(PumpUntil([&] {
    // One focus event or more will do here, whereas the restore below is expected exactly once.
    return std::count(events_.begin(), events_.end(), WindowManager::Event::kFocus) > 0;
  }));

  wm_->Minimize();
  ASSERT_TRUE(PumpUntil([&] { return wm_->IsMinimized(); }));
  wm_->Restore();
  ASSERT_TRUE(PumpUntil([&] {
    return std::count(events_.begin(), events_.end(), WindowManager::Event::kRestore) == 1;
  }));
  EXPECT_FALSE(wm_->IsMinimized());

  wm_->SetSkipTaskbar(true);
  // The cast relies on the host registering the Qt implementation, which is where the flag can be
  // read.
  EXPECT_TRUE(static_cast<toolkit::QtWindowManager*>(wm_)->skipTaskbar());
}

TEST_F(HostPluginsTest, DestroyEndsTheWindowOnlyOnceBackInTheEventLoop) {
  // Destroy must end the window even while closes are prevented.
  wm_->SetPreventClose(true);
  QPointer<QWidget> frame = handle();
  bool aliveAfterCall = false;
  // As the app calls it: from a task of the event loop.
  QTimer::singleShot(0, [&] {
    wm_->Destroy();
    // The plug-in and its caller are still there when Destroy returns.
    aliveAfterCall = !frame.isNull();
  });
  // The flag is set inside the task, so this also shows that the task ran. The deletion may come
  // in a later turn, hence the second wait.
  ASSERT_TRUE(PumpUntil([&] { return aliveAfterCall; }));
  ASSERT_TRUE(PumpUntil([&] { return frame.isNull(); }));
  EXPECT_EQ(window_->engine(), nullptr);
}

TEST_F(HostPluginsTest, ScreenInformationMatchesQtsScreens) {
  auto* screens = window_->engine()->plugins()->Find<toolkit::ScreenInfo>("screen_info");
  ASSERT_NE(screens, nullptr);
  const QList<toolkit::Display> all = screens->AllDisplays();
  ASSERT_EQ(all.size(), QGuiApplication::screens().size());
  const toolkit::Display primary = screens->PrimaryDisplay();
  const QScreen* qtPrimary = QGuiApplication::primaryScreen();
  EXPECT_EQ(primary.id, qtPrimary->name());
  EXPECT_EQ(primary.size, qtPrimary->geometry().size());
  // Both are optional and are dereferenced below, so they have to be present here.
  ASSERT_TRUE(primary.visibleSize && primary.visiblePosition);
  EXPECT_EQ(*primary.visibleSize, qtPrimary->availableGeometry().size());
  EXPECT_EQ(*primary.visiblePosition, qtPrimary->availableGeometry().topLeft());

  QCursor::setPos(QPoint(33, 44));
  QCoreApplication::processEvents();
  // Compared with what Qt reports rather than with (33, 44), so the test holds even where the
  // platform does not move the cursor.
  EXPECT_EQ(screens->CursorScreenPoint(), QCursor::pos());
}

TEST(UrlLauncher, HandsOnlyWebAddressesToTheDesktop) {
  QList<QUrl> opened;
  // Takes the place of the desktop: keeps each address it is handed and reports success.
  toolkit::QtUrlLauncher launcher([&](const QUrl& url) {
    opened << url;
    return true;
  });
  const struct {
    const char* address;
    bool opens;
  } cases[] = {
      {"https://portal.example/x?y=1", true},
      {"http://portal.example", true},
      {"HTTPS://PORTAL.EXAMPLE/", true},
      {"file:///etc/passwd", false},
      {"mailto:ops@portal.example", false},
      {"larkspan://import?zu_url=x", false},
      {"javascript:alert(1)", false},
      {"ftp://portal.example/", false},
      {"https:", false},
      {"portal.example", false},
      {"", false},
  };
  for (const auto& c : cases) {
    opened.clear();
    const QUrl url(QString::fromUtf8(c.address));
    EXPECT_EQ(launcher.Launch(url), c.opens) << c.address;
    // Checks that the opener was not called at all for a refused address, which the result alone
    // would not show. "https:", for example, has the right scheme but no host, so opened must stay
    // at 0.
    EXPECT_EQ(opened.size(), c.opens ? 1 : 0) << c.address;
  }
  // An opener that fails makes Launch fail, even for an address that passes the rule.
  toolkit::QtUrlLauncher refusing([](const QUrl&) { return false; });
  EXPECT_FALSE(refusing.Launch(QUrl("https://portal.example")));
}

TEST(DeepLinks, TheInitialLinkIsTheFirstArgumentOfOurScheme) {
  using Args = std::vector<std::string>;
  EXPECT_FALSE(toolkit::QtDeepLinks::FindLink({}));
  EXPECT_FALSE(toolkit::QtDeepLinks::FindLink(Args{"--auto-connect", "https://a.example"}));
  const auto link = toolkit::QtDeepLinks::FindLink(
      Args{"--elevated-relaunch", "LARKSPAN://import?zu_url=a", "larkspan://import?zu_url=b"});
  ASSERT_TRUE(link);
  // The argument was in upper case; QUrl gives its scheme in lower case. The query below shows
  // that the first match, a, wins over b.
  EXPECT_EQ(link->scheme(), "larkspan");
  EXPECT_EQ(link->query(), "zu_url=a");

  // Of the three deliveries below one is seen: the https address is not of our scheme, and d comes
  // after Unsubscribe.
  toolkit::QtDeepLinks links(Args{});
  QList<QUrl> seen;
  const int id = links.Subscribe([&](const QUrl& url) { seen << url; });
  links.Deliver(QUrl("https://a.example"));
  links.Deliver(QUrl("larkspan://import?zu_url=c"));
  links.Unsubscribe(id);
  links.Deliver(QUrl("larkspan://import?zu_url=d"));
  ASSERT_EQ(seen.size(), 1);
  EXPECT_EQ(seen[0].query(), "zu_url=c");
}

TEST(HeaderScope, TheBearerGoesOnlyToTopLevelHttpsLoadsOfThePagesOrigin) {
  const toolkit::HeaderScope::Headers bearer{{"Authorization", "Bearer t0ken"}};
  using Decision = toolkit::HeaderScope::Decision;
  // A decision holds the headers to add and whether to stop the request.
  const Decision token{bearer, false};
  const Decision none{};
  const Decision stop{{}, true};
  toolkit::HeaderScope scope;
  // Pending headers take effect only with the next BeginLoad, which binds them to the origin of
  // its address.
  scope.SetPending(bearer);
  scope.BeginLoad(QUrl("https://portal.example/home"));
  // Requests in the order the engine sees them.
  const struct {
    const char* request;
    bool mainFrame;
    Decision gets;
  } cases[] = {
      {"https://portal.example/home", true, token},
      {"https://portal.example/app.js", false, none},  // sub-resources get nothing
      {"https://cdn.example/lib.js", false, none},
      // Leaving the origin right after a request with the token: it may be that request's
      // redirect, which the engine sends on with the token, so it is stopped.
      {"https://other.example/", true, stop},
      {"https://other.example/next", true, none},
      {"https://PORTAL.example:443/other?x", true, token},  // back within the origin
      {"https://portal.example:8443/", true, stop},
      {"http://portal.example/home", true, none},  // never in the clear
  };
  // One scope runs through the rows, so their order matters. A main-frame row depends on the
  // main-frame row before it: other.example follows a request with the token and is stopped, while
  // /next follows one without and passes with nothing. Sub-resources do not count, as two of them
  // stand between /home and that stop. Port 443 is the https default and the host's case is
  // ignored, so PORTAL.example:443 is the same origin, while 8443 is another.
  for (const auto& c : cases) {
    EXPECT_EQ(scope.ForRequest(QUrl(c.request), c.mainFrame), c.gets) << c.request;
  }

  // A later load without new headers keeps them bound to the first origin.
  scope.BeginLoad(QUrl("https://other.example/"));
  EXPECT_EQ(scope.ForRequest(QUrl("https://other.example/"), true), none);
  EXPECT_EQ(scope.ForRequest(QUrl("https://portal.example/"), true), token);

  // An empty map removes them; the next load starts clean.
  scope.SetPending({});
  scope.BeginLoad(QUrl("https://portal.example/"));
  EXPECT_EQ(scope.ForRequest(QUrl("https://portal.example/"), true), none);

  // Headers set for an http page go nowhere, not even to its https twin.
  scope.SetPending(bearer);
  scope.BeginLoad(QUrl("http://portal.example/"));
  EXPECT_EQ(scope.ForRequest(QUrl("http://portal.example/"), true), none);
  EXPECT_EQ(scope.ForRequest(QUrl("https://portal.example/"), true), none);

  // A load again carries the headers of the load it repeats. Another origin's headers, set
  // meanwhile for the next load, wait for that load.
  const toolkit::HeaderScope::Headers other{{"Authorization", "Bearer 0ther"}};
  scope.SetPending(bearer);
  scope.BeginLoad(QUrl("https://portal.example/home"));
  // Set between a load and its repetition: BeginLoadAgain has to leave these pending and keep the
  // bearer that is already bound.
  scope.SetPending(other);
  scope.BeginLoadAgain();
  EXPECT_EQ(scope.ForRequest(QUrl("https://portal.example/home"), true), token);
  scope.BeginLoad(QUrl("https://other.example/"));
  // Not a stop, although the request before it carried a token to another origin: BeginLoad starts
  // a new load, and its own headers are the ones that were waiting.
  EXPECT_EQ(scope.ForRequest(QUrl("https://other.example/"), true), (Decision{other, false}));
}

// The view as it runs the rule, on its event loop: the engine posts the end of each load, and
// the view posts its own mark as it asks for a load and each load again it decides on; a turn
// delivers, in order, what was posted before it. Navigations come at once, as the engine asks.
class RetryLoop {
 public:
  using Retry = toolkit::NetworkChangeRetry;
  // The view asks for a load, the engine accepts a navigation, a load ends badly or well, or the
  // event loop takes a turn.
  enum Kind { kAsked, kNavigates, kFails, kLoads, kTurn };
  struct Step {
    Kind kind;
    QString url = {};
    int value = 0;  // a failure's code, a navigation's type
  };

  void Run(const std::vector<Step>& steps) {
    for (const Step& step : steps) {
      switch (step.kind) {
        // The mark is queued behind the ends already posted. With asked, fails, asked, turn the
        // queue is mark 1, failure, mark 2, so the failure arrives when only load 1 has been
        // delivered and counts as an earlier load's.
        case kAsked: posted_.push_back({Posted::kDelivers, retry_.Asked(QUrl(step.url))}); break;
        case kNavigates:
          // Told to the rule at once, ahead of whatever is still queued.
          retry_.Navigates(QUrl(step.url), QWebEnginePage::NavigationType(step.value));
          break;
        case kFails:
        case kLoads:
          // The load stays 0, as an end comes with only an address and a result; finding the load
          // it belongs to is the rule's work.
          posted_.push_back({Posted::kFinish, 0, step.url, step.kind == kLoads, step.value});
          break;
        case kTurn: Turn(); break;
      }
    }
  }

  QStringList again;     // addresses loaded again
  QStringList reported;  // what the view reports as finished

 private:
  struct Posted {
    enum { kDelivers, kFinish, kAgain } what;
    // The number, not the address, tells loads apart: the same address asked for twice makes two
    // loads.
    Retry::Load load = 0;
    QString url = {};
    bool ok = false;
    int code = 0;
  };

  void Turn() {
    // Takes the whole queue first. What is posted during this turn, such as a kAgain, waits for
    // the next one, which is why the cases need two turns from a failure to the repeated load. It
    // also keeps the loop from walking a vector that grows under it.
    const std::vector<Posted> now = std::exchange(posted_, {});
    for (const Posted& p : now) {
      switch (p.what) {
        case Posted::kDelivers: retry_.Delivers(p.load); break;
        case Posted::kAgain:
          // Empty when something newer came between the decision and this turn, such as another
          // load asked for or a reload; then nothing is loaded again.
          if (const auto url = retry_.Again(p.load)) again << url->toString();
          break;
        case Posted::kFinish: {
          const Retry::Finish finish = retry_.Finished(QUrl(p.url), p.ok, p.code);
          // Nothing is reported for such an end. The repetition is only queued here, so that newer
          // steps can still overtake it.
          if (finish.kind == Retry::Finish::kLoadAgain) {
            posted_.push_back({Posted::kAgain, finish.load});
          } else {
            // The failure of an earlier load reads as stopped, not as failed. A good end reads as
            // loaded whatever its kind.
            const bool stopped = !p.ok && finish.kind == Retry::Finish::kEarlier;
            reported << (p.ok ? "loaded " : stopped ? "stopped " : "failed ") + p.url;
          }
          break;
        }
      }
    }
  }

  Retry retry_;
  std::vector<Posted> posted_;
};

TEST(NetworkChangeRetry, OnlyTheLoadTheViewStillWaitsForIsLoadedAgain) {
  using Loop = RetryLoop;
  using Page = QWebEnginePage;
  constexpr int kChanged = Loop::Retry::kNetworkChanged;
  constexpr int kRefused = -102;  // net::ERR_CONNECTION_REFUSED
  const QString a = "https://portal.example/home", b = "https://portal.example/zelmo";
  const Loop::Step turn{Loop::kTurn};
  const auto asked = [](const QString& url) { return Loop::Step{Loop::kAsked, url}; };
  // The engine accepts a load the view started: a load asked for, or a load again.
  const auto typed = [](const QString& url) {
    return Loop::Step{Loop::kNavigates, url, Page::NavigationTypeTyped};
  };
  // The same address, but a navigation that the view did not start. The failure after it can no
  // longer be taken for that of the view's load, and a repetition already decided on is dropped,
  // so the cases that use this expect nothing to be loaded again.
  const auto navigates = [&](Page::NavigationType type) {
    return Loop::Step{Loop::kNavigates, a, type};
  };
  const auto fails = [](const QString& url, int code) {
    return Loop::Step{Loop::kFails, url, code};
  };
  const auto loads = [](const QString& url) { return Loop::Step{Loop::kLoads, url}; };
  const struct {
    const char* name;
    // In the first case, turn one delivers the mark of the load and then its failure, which queues
    // a load again. Turn two performs it, the engine accepts it, and turn three delivers its good
    // end, so the only report is "loaded".
    std::vector<Loop::Step> steps;
    // Repetitions are limited: when the network changes under four loads in a row, this list holds
    // the address three times and the fourth failure is reported.
    QStringList again;
    // An end that leads to a load again leaves no entry, even if that repetition is then dropped
    // for something newer.
    QStringList reported;
  } cases[] = {
      {"the network changed under the load",
       {asked(a), typed(a), fails(a, kChanged), turn, turn, typed(a), loads(a), turn},
       {a},
       {"loaded " + a}},
      {"a newer load asked for before the turn comes",
       {asked(a), typed(a), fails(a, kChanged), turn, asked(b), typed(b), turn,
        fails(b, kChanged), turn, turn, typed(b), loads(b), turn},
       {b},
       {"loaded " + b}},
      {"the same address asked for again before the turn comes",
       {asked(a), typed(a), fails(a, kChanged), turn, asked(a), typed(a), turn, loads(a), turn},
       {},
       {"loaded " + a}},
      // The engine posts a load's end: it may come after the view was asked for a newer load.
      {"an earlier load's end that comes after a newer load of its address was asked for",
       {asked(a), typed(a), fails(a, kChanged), asked(a), typed(a), turn, loads(a), turn},
       {},
       {"stopped " + a, "loaded " + a}},
      {"an earlier load's failure, and the newer load's own network change",
       {asked(a), typed(a), fails(a, kRefused), asked(a), typed(a), turn, fails(a, kChanged),
        turn, turn, typed(a), loads(a), turn},
       {a},
       {"stopped " + a, "loaded " + a}},
      {"an earlier load's end that comes after a load of another address was asked for",
       {asked(a), typed(a), fails(a, kChanged), asked(b), typed(b), fails(b, kChanged), turn,
        turn},
       {b},
       {"stopped " + a}},
      {"the page posts a form to its own address",
       {asked(a), typed(a), navigates(Page::NavigationTypeFormSubmitted), fails(a, kChanged),
        turn, turn},
       {},
       {"failed " + a}},
      {"the page follows a link to its own address",
       {asked(a), typed(a), navigates(Page::NavigationTypeLinkClicked), fails(a, kChanged), turn,
        turn},
       {},
       {"failed " + a}},
      // A script's navigation while the page loads comes as a redirect.
      {"the page's script navigates to its own address",
       {asked(a), typed(a), navigates(Page::NavigationTypeRedirect), fails(a, kChanged), turn,
        turn},
       {},
       {"failed " + a}},
      {"a reload takes the place of the load",
       {asked(a), navigates(Page::NavigationTypeReload), fails(a, kChanged), turn, turn},
       {},
       {"failed " + a}},
      {"a reload before the turn comes",
       {asked(a), typed(a), fails(a, kChanged), turn, navigates(Page::NavigationTypeReload), turn,
        fails(a, kChanged), turn},
       {},
       {"failed " + a}},
      {"back or forward before the turn comes",
       {asked(a), typed(a), fails(a, kChanged), turn, navigates(Page::NavigationTypeBackForward),
        turn},
       {},
       {}},
      {"the network changes under every load",
       {asked(a), typed(a), fails(a, kChanged), turn, turn, typed(a), fails(a, kChanged), turn,
        turn, typed(a), fails(a, kChanged), turn, turn, typed(a), fails(a, kChanged), turn, turn},
       {a, a, a},
       {"failed " + a}},
      {"after the address has loaded once",
       {asked(a), typed(a), loads(a), turn, fails(a, kChanged), turn, turn},
       {},
       {"loaded " + a, "failed " + a}},
      {"another failure",
       {asked(a), typed(a), fails(a, kRefused), turn, fails(a, kChanged), turn, turn},
       {},
       {"failed " + a, "failed " + a}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new loop for each case, so that neither load numbers nor the count of repetitions carry
    // over.
    Loop loop;
    loop.Run(c.steps);
    EXPECT_EQ(loop.again, c.again);
    EXPECT_EQ(loop.reported, c.reported);
  }
}

// The engine reports a load's end at the address in its own form, which it gave the navigation
// of that load, whatever form the view was asked for it in.
TEST(NetworkChangeRetry, TheLoadIsTheOneAtTheAddressTheEngineAcceptedForIt) {
  using Loop = RetryLoop;
  const struct {
    const char* name;
    QString asked, accepted, failedAt;
    bool loadedAgain;
  } cases[] = {
      {"an origin alone", "https://portal.example", "https://portal.example/",
       "https://portal.example/", true},
      {"an explicit default port", "https://portal.example:443/home",
       "https://portal.example/home", "https://portal.example/home", true},
      {"an upper-case host", "https://PORTAL.Example/home", "https://portal.example/home",
       "https://portal.example/home", true},
      {"an international host", "https://bücher.example/", "https://xn--bcher-kva.example/",
       "https://xn--bcher-kva.example/", true},
      {"a path to percent-encode", "https://portal.example/a b", "https://portal.example/a%20b",
       "https://portal.example/a%20b", true},
      {"a different query", "https://portal.example/home", "https://portal.example/home",
       "https://portal.example/home?x", false},
      {"a different path", "https://portal.example/home", "https://portal.example/home",
       "https://portal.example/home/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loop loop;
    // The first turn delivers the mark and the failure, the second a load again if one was decided
    // on.
    loop.Run({{Loop::kAsked, c.asked},
              {Loop::kNavigates, c.accepted, QWebEnginePage::NavigationTypeTyped},
              {Loop::kFails, c.failedAt, Loop::Retry::kNetworkChanged},
              {Loop::kTurn},
              {Loop::kTurn}});
    // The repetition uses the address in the form it was asked for, not the accepted one. The
    // expected text goes through QUrl because the loop's own entries do.
    EXPECT_EQ(loop.again, c.loadedAgain ? QStringList{QUrl(c.asked).toString()} : QStringList{});
    // The steps end before the repeated load does, so a case that is loaded again has nothing
    // reported.
    EXPECT_EQ(loop.reported, c.loadedAgain ? QStringList{} : QStringList{"failed " + c.failedAt});
  }
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  // A test that closes the host window must not thereby quit the application that the next tests
  // still use.
  QApplication::setQuitOnLastWindowClosed(false);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
