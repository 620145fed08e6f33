// The fakes stand where the host's plug-ins stand: same names, same interfaces, and the same
// refusals, so app code tested on them meets no surprise from the real ones.
#include <gtest/gtest.h>

#include <QTest>

#include "tests/app_testing/fake_plugins.h"

namespace {

// Pointers are compared, so each lookup has to give back the very object that FakePlugins exposes
// as a field. Otherwise a test would prepare one object while the app code talked to another.
TEST(FakePlugins, AreFoundByTheRealNamesAndInterfaces) {
  FakePlugins fakes;
  const toolkit::PluginRegistry& r = fakes.registry;
  EXPECT_EQ(r.Find<toolkit::WindowManager>(toolkit::WindowManager::kName), fakes.window);
  EXPECT_EQ(r.Find<toolkit::ScreenInfo>(toolkit::ScreenInfo::kName), fakes.screens);
  EXPECT_EQ(r.Find<toolkit::UrlLauncher>(toolkit::UrlLauncher::kName), fakes.launcher);
  EXPECT_EQ(r.Find<toolkit::DeepLinks>(toolkit::DeepLinks::kName), fakes.links);
  EXPECT_EQ(r.Find<toolkit::WebViewFactory>(toolkit::WebViewFactory::kName), fakes.webViews);
  EXPECT_EQ(r.Find<toolkit::Tray>(toolkit::Tray::kName), fakes.tray);
}

TEST(FakePlugins, RecordCallsAndFireThePlatformsEvents) {
  FakePlugins fakes;
  std::vector<toolkit::WindowManager::Event> events;
  const int id = fakes.window->AddListener([&](auto e) { events.push_back(e); });
  fakes.window->SetSize({490, 800});
  fakes.window->SetPreventClose(true);
  fakes.window->Fire(toolkit::WindowManager::Event::kClose);
  fakes.window->RemoveListener(id);
  // Fired after the listener was removed, so kFocus must not reach `events`. The list holding
  // kClose alone shows both that delivery works and that removal does.
  fakes.window->Fire(toolkit::WindowManager::Event::kFocus);
  EXPECT_EQ(fakes.window->calls, (QStringList{"SetSize 490x800", "SetPreventClose true"}));
  EXPECT_EQ(events, std::vector{toolkit::WindowManager::Event::kClose});

  EXPECT_FALSE(fakes.launcher->Launch(QUrl("file:///etc/passwd")));
  EXPECT_TRUE(fakes.launcher->Launch(QUrl("https://portal.example/")));
  EXPECT_EQ(fakes.launcher->launched, QList<QUrl>{QUrl("https://portal.example/")});

  auto view = fakes.webViews->Create(nullptr);
  ASSERT_TRUE(view);
  auto* fake = fakes.webViews->views.at(0);
  // The answer is keyed by the exact script text that RunScript gets below.
  fake->scriptAnswers["document.title"] = "门户";
  view->SetRequestHeaders({{"Authorization", "Bearer x"}});
  view->LoadUrl(QUrl("https://portal.example/"));
  QVariant title;
  view->RunScript("document.title", [&](const QVariant& v, const QString&) { title = v; });
  EXPECT_FALSE(title.isValid());  // answered from the event loop, as the real view does
  QTRY_COMPARE(title.toString(), QString("门户"));
  view.reset();
  // The slot in `views` stays after the view is destroyed and turns null, so an index keeps its
  // meaning, but `fake` must not be used past the reset.
  EXPECT_EQ(fakes.webViews->views.at(0), nullptr);
  // Headers are logged by name without their values: "Bearer x" leaves just [Authorization] in the
  // log.
  EXPECT_EQ(fakes.webViews->calls,
            (QStringList{"Create", "SetRequestHeaders [Authorization]",
                         "LoadUrl https://portal.example/", "RunScript document.title",
                         "Release"}));

  // With failWith set, Create returns nothing and puts this text into the caller's error string.
  fakes.webViews->failWith = "no GPU";
  QString error;
  EXPECT_FALSE(fakes.webViews->Create(&error));
  EXPECT_EQ(error, "no GPU");
}

}  // namespace
