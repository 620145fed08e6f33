/*
 * Runs the locale controller against an in-memory store and checks which language it ends up with
 * and in what order things happen. Store writes and change notifications go into one shared event
 * list, so a single comparison proves their order. The tests replace the controller while keeping
 * the store, which stands for an app restart. Failures and delays are switched on through the
 * store's fields before the call under test.
 */
#include "app/core/i18n/locale_controller.h"

#include <gtest/gtest.h>

#include <QCoro/QCoroTask>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/app_testing/manual_scheduler.h"

namespace {

// An in-memory preferences store that can fail, answer late, and record what happened.
class FakePreferences : public LocalePreferences {
 public:
  QCoro::Task<std::optional<QString>> readText(QString key) override {
    // With the default delay of 0 the read does not suspend here, so a test that sets no delay
    // need not advance the scheduler.
    if (readDelayMs > 0) co_await scheduler.delay(readDelayMs);
    if (failReads) throw std::runtime_error("store unreadable");
    auto it = values.find(key);
    if (it == values.end()) co_return std::nullopt;
    co_return it->second;
  }
  QCoro::Task<void> writeText(QString key, QString value) override {
    // Recorded before the failure check, so a write that throws still shows up as an attempt.
    events->push_back("write " + value.toStdString());
    if (failWrites) throw std::runtime_error("store unwritable");
    values[key] = value;
    co_return;
  }

  ManualScheduler scheduler;
  std::map<QString, QString> values;
  bool failReads = false;
  bool failWrites = false;
  int readDelayMs = 0;
  // Points at the store's own list until a fixture redirects it to the list it shares with the
  // notifications.
  std::vector<std::string>* events = &ownEvents;
  std::vector<std::string> ownEvents;
};

// Member order matters: the controller is built from prefs, so it must be declared after it, and
// it is then destroyed first.
struct Fixture {
  FakePreferences prefs;
  std::vector<std::string> events;
  std::unique_ptr<LocaleController> controller = Make();

  Fixture() { prefs.events = &events; }

  std::unique_ptr<LocaleController> Make() {
    auto c = std::make_unique<LocaleController>(prefs);
    // The connection ends with its sender, so the raw pointer is not read once the controller is
    // gone.
    QObject::connect(c.get(), &LocaleController::changed, [this, raw = c.get()] {
      events.push_back("changed " + AppLocaleLabel::name(raw->appLocale()).toStdString());
    });
    return c;
  }
};

TEST(LocaleControllerTest, LoadTakesOnlyTheThreeExactNamesAndAlwaysNotifiesOnce) {
  struct Case {
    std::optional<QString> stored;
    bool failRead;
    AppLocale expected;
  };
  // Matching is case-sensitive: "EN" falls back to zh just as "fr", a missing value or a failed
  // read does.
  const Case cases[] = {
      {std::nullopt, false, AppLocale::zh},          {QStringLiteral("es"), false, AppLocale::es},
      {QStringLiteral("en"), false, AppLocale::en},  {QStringLiteral("EN"), false, AppLocale::zh},
      {QStringLiteral("fr"), false, AppLocale::zh},  {QStringLiteral("en"), true, AppLocale::zh},
  };
  for (const Case& c : cases) {
    Fixture f;
    if (c.stored) f.prefs.values[QStringLiteral("app_locale")] = *c.stored;
    f.prefs.failReads = c.failRead;
    QCoro::waitFor(f.controller->load());
    EXPECT_EQ(f.controller->appLocale(), c.expected) << c.stored.value_or("(none)").toStdString();
    EXPECT_EQ(f.events.size(), 1u);
  }
}

TEST(LocaleControllerTest, SetLocaleNotifiesBeforeStoringAndTheChoiceSurvivesARestart) {
  Fixture f;
  QCoro::waitFor(f.controller->setLocale(AppLocale::es));
  EXPECT_EQ(f.events, (std::vector<std::string>{"changed es", "write es"}));
  EXPECT_EQ(f.controller->locale().language(), QLocale::Spanish);

  // The same language again: no notification, no write.
  QCoro::waitFor(f.controller->setLocale(AppLocale::es));
  EXPECT_EQ(f.events.size(), 2u);

  // The store outlives the first controller. The new one starts at zh and becomes es when load()
  // reads the stored value.
  f.controller = f.Make();
  EXPECT_EQ(f.controller->appLocale(), AppLocale::zh);
  QCoro::waitFor(f.controller->load());
  EXPECT_EQ(f.controller->appLocale(), AppLocale::es);
  EXPECT_EQ(AppStrings::of(f.controller->locale()).locale(), AppLocale::es);
}

TEST(LocaleControllerTest, AFailedWriteKeepsTheLanguageForThisRunOnly) {
  Fixture f;
  f.prefs.failWrites = true;
  QCoro::waitFor(f.controller->setLocale(AppLocale::en));
  EXPECT_EQ(f.controller->appLocale(), AppLocale::en);
  EXPECT_EQ(f.events, (std::vector<std::string>{"changed en", "write en"}));

  // The failed write threw before storing its value, so the new controller finds no entry and
  // stays at zh.
  f.controller = f.Make();
  QCoro::waitFor(f.controller->load());
  EXPECT_EQ(f.controller->appLocale(), AppLocale::zh);
}

TEST(LocaleControllerTest, AControllerGoneWhileTheStoreAnswersIsNotTouched) {
  Fixture f;
  f.prefs.values[QStringLiteral("app_locale")] = QStringLiteral("en");
  f.prefs.readDelayMs = 50;
  // The task starts at once and suspends in the delayed read. The controller is then destroyed,
  // and advancing by the same 50 ms resumes the read.
  auto task = f.controller->load();
  f.controller.reset();
  f.prefs.scheduler.advance(50);
  EXPECT_TRUE(task.isReady());
  EXPECT_TRUE(f.events.empty());
}

}  // namespace
