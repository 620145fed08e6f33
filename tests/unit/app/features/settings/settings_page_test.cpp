/*
 * Covers the settings hub and the general, language and notices pages that open from it, along
 * with the about sheet. Most cases set the hub as the navigator's root, click an entry by object
 * name and look at the page on top. Controller state that the hub depends on, such as the official
 * API pointer and the notices, is planted through AppControllerTestAccess followed by a
 * notification where the hub is already showing. Stored settings are checked by restarting the
 * controller or by reading the harness's preference store.
 */
#include "app/features/settings/settings_page.h"

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QToolButton>

#include "app/core/config/build_config.h"
#include <QPushButton>

#include "app/core/views/bottom_sheet.h"
#include "app/core/views/count_pill.h"
#include "app/core/views/list_tile.h"
#include "app/core/views/toggle_switch.h"
#include "app/features/settings/general_settings_page.h"
#include "app/features/settings/language_settings_page.h"
#include "app/features/settings/official_notices_page.h"
#include "app/core/services/official_api_service.h"
#include "tests/app_testing/fake_plugins.h"
#include "tests/unit/app/features/settings/settings_test_support.h"
#include "tests/app_testing/app_controller_test_access.h"

namespace {

// Lists the titles of the tiles in child order, so comparing the result checks the order as well
// as the content. isVisibleTo asks whether a tile would show if the page did, so a hidden tile is
// left out even when the page itself is covered.
QStringList EntryTitles(QWidget* page) {
  QStringList titles;
  for (ListTile* t : page->findChildren<ListTile*>()) {
    if (t->isVisibleTo(page)) titles << t->titleLabel()->text();
  }
  return titles;
}

TEST(SettingsPageTest, TheHubListsItsEntriesAndOpensThemAsPages) {
  SettingsHarness h;
  auto* hub = new SettingsPage(*h.controller, h.locale);
  // As the root page, the hub has nothing to go back to, so its title bar must lack the back
  // button.
  h.navigator->setRoot(hub);
  h.settle();
  EXPECT_EQ(hub->findChild<AppBar*>()->title(), "Settings");
  EXPECT_EQ(hub->findChild<AppBar*>()->backButton(), nullptr);
  EXPECT_EQ(EntryTitles(hub), (QStringList{"Traffic Split", "Service Management", "General",
                                           "Log Management", "About Tobrelquin"}));

  const std::pair<const char*, const char*> opens[] = {{"settingsSplit", "Traffic Split"},
                                                       {"settingsServices", "Service Management"},
                                                       {"settingsGeneral", "General"},
                                                       {"settingsLogs", "Log Management"}};
  for (const auto& [entry, title] : opens) {
    ClickNamed(hub, entry);
    // The hub and the opened page make two; a count of three would mean that an earlier page was
    // not closed.
    EXPECT_EQ(h.navigator->pageCount(), 2) << entry;
    EXPECT_EQ(h.topTitle(), title);
    // The title bar's back arrow closes the top page.
    QTest::mouseClick(h.navigator->topPage()->findChild<AppBar*>()->backButton(), Qt::LeftButton);
    h.settle();
    EXPECT_EQ(h.navigator->topPage(), hub);
  }
}

TEST(SettingsPageTest, TheNoticesEntryComesOnlyWithTheOfficialApiAndCapsItsBadge) {
  SettingsHarness h;
  auto* hub = new SettingsPage(*h.controller, h.locale);
  h.navigator->setRoot(hub);
  h.settle();
  EXPECT_EQ(hub->findChild<ListTile*>("settingsNotices"), nullptr);

  // The hub only asks whether the official API is set, never uses it: a pointer that owns a
  // placeholder stands for it (the service class is only declared here).
  auto placeholder = std::make_shared<int>(0);
  // This shared_ptr constructor shares ownership of the int but reports another address and type.
  // When the last copy goes, the int is freed as an int and no OfficialApiService destructor runs.
  // The pointer tests as set, which is enough here, but must never be followed.
  AppControllerTestAccess::officialApi(*h.controller) = std::shared_ptr<OfficialApiService>(
      placeholder, reinterpret_cast<OfficialApiService*>(placeholder.get()));
  // The limit lies between 99 and 100: 99 is still shown as a number, 100 and 250 both become
  // "99+".
  const std::pair<int, QString> counts[] = {{0, ""}, {5, "5"}, {99, "99"}, {100, "99+"}, {250, "99+"}};
  for (const auto& [count, text] : counts) {
    AppControllerTestAccess::officialNotices(*h.controller).clear();
    for (int i = 0; i < count; ++i) {
      OfficialNotice n;
      // Ids from 0 to count - 1 are distinct and none is marked read, so the number of unread
      // notices equals count.
      n.id = QString::number(i);
      AppControllerTestAccess::officialNotices(*h.controller).push_back(n);
    }
    h.notify();
    // The entry sits between the logs and the about entry, and shows even with no notices at all.
    EXPECT_EQ(EntryTitles(hub), (QStringList{"Traffic Split", "Service Management", "General",
                                             "Log Management", "Notices", "About Tobrelquin"}));
    auto* pill = hub->findChild<CountPill*>("settingsBadge");
    if (text.isEmpty()) {
      // For zero, a missing pill and a hidden one are equally fine.
      EXPECT_TRUE(pill == nullptr || !pill->isVisible()) << count;
    } else {
      ASSERT_NE(pill, nullptr) << count;
      EXPECT_EQ(pill->text(), text);
    }
  }
  // The placeholder is dropped before the harness is torn down, so nothing there can call into it.
  AppControllerTestAccess::officialApi(*h.controller).reset();
}

TEST(SettingsPageTest, TheNoticesEntryOpensTheScreenWhoseLinksOpenInTheBrowser) {
  SettingsHarness h;
  FakeUrlLauncher launcher;
  // Not configured: every fetch fails at once, so the screen shows the notices held.
  AppControllerTestAccess::officialApi(*h.controller) =
      std::make_shared<OfficialApiService>(OfficialApiService::Deps{QString(), h.prefs, &h.clock});
  OfficialNotice notice;
  notice.id = "7";
  notice.title = "Maintenance";
  notice.url = "https://news.example/7";
  AppControllerTestAccess::officialNotices(*h.controller) = {notice};
  // The launcher is given to the hub, which has to pass it on to the notices page for the link
  // below to reach it.
  auto* hub = new SettingsPage(*h.controller, h.locale, nullptr, &launcher);
  h.navigator->setRoot(hub);
  h.settle();
  // One notice is held and it is unread.
  EXPECT_EQ(hub->findChild<CountPill*>("settingsBadge")->text(), "1");
  ClickNamed(hub, "settingsNotices");
  auto* page = qobject_cast<OfficialNoticesPage*>(h.navigator->topPage());
  ASSERT_NE(page, nullptr);
  // Loading ends on the harness clock, so time is moved by hand: at most 5 steps of 400 ms, 2
  // seconds in all. The limit turns a page that never finishes loading into a failure instead of a
  // hang.
  for (int i = 0; i < 5 && page->isLoading(); ++i) {
    h.clock.advance(400);
    h.settle();
  }
  ASSERT_FALSE(page->isLoading());
  ClickNamed<QPushButton>(page, "noticeView");
  EXPECT_EQ(launcher.launched, QList<QUrl>({QUrl("https://news.example/7")}));
  h.navigator->pop();
  h.settle();
  // The service was given a pointer to h.clock, so the controller lets go of it while the harness
  // is still whole.
  AppControllerTestAccess::officialApi(*h.controller).reset();
}

TEST(SettingsPageTest, AboutSheetFallsBackAndFitsItsHeightRange) {
  const AppStrings& en = AppStrings::en();
  using T = SettingsPage::AboutTexts;
  // Runs the text rules with just the website set and returns the address that the sheet would
  // use.
  auto site = [&](std::optional<QString> w) {
    ZuInfo info;
    info.aboutWebsite = w;
    return SettingsPage::_aboutTexts(info, en).website;
  };
  const QString fallback = build_config::kAboutWebsite;
  EXPECT_EQ(site(std::nullopt), fallback);
  // An address without a scheme gets https in front; one that already has http or https is kept as
  // it is.
  EXPECT_EQ(site("svc.example/about"), "https://svc.example/about");
  EXPECT_EQ(site("http://svc.example"), "http://svc.example");
  EXPECT_EQ(site("https://svc.example"), "https://svc.example");
  // Blank text counts as no address.
  EXPECT_EQ(site("   "), fallback);
  EXPECT_EQ(site(QString("https://www.") + build_config::kProductDomain + "/x"), fallback);

  // Only a missing value falls back: an empty team stays empty.
  ZuInfo info;
  info.aboutTeam = "";
  T t = SettingsPage::_aboutTexts(info, en);
  EXPECT_EQ(t.team, "");
  EXPECT_EQ(t.description, en[u"about_zelmo_desc"]);
  EXPECT_EQ(t.email, en[u"about_zelmo_email"]);
  // With no info at all the built-in team name is used, in contrast to the empty one above.
  EXPECT_EQ(SettingsPage::_aboutTexts(std::nullopt, en).team, "Tobrelquin Team");

  SettingsHarness h;
  auto* hub = new SettingsPage(*h.controller, h.locale);
  h.navigator->setRoot(hub);
  h.settle();
  // The sheet's height must lie between 48 % and 82 % of the window: 312 to 533 pixels at 650, and
  // 480 to 820 at 1000. Two window heights show that the range follows the window. The 0.01 on
  // either side leaves room for rounding to whole pixels.
  for (int height : {650, 1000}) {
    h.navigator->resize(400, height);
    h.settle();
    ClickNamed(hub, "settingsAbout");
    BottomSheet* sheet = h.navigator->findChild<BottomSheet*>("aboutSheet");
    ASSERT_NE(sheet, nullptr);
    h.settle();
    const double share = double(sheet->content()->height()) / h.navigator->height();
    EXPECT_GE(share, 0.48 - 0.01) << height;
    EXPECT_LE(share, 0.82 + 0.01) << height;
    // The address is read from a property of the button, so the test does not depend on its label.
    EXPECT_EQ(sheet->findChild<QPushButton*>("aboutVisit")->property("address").toString(), fallback);
    EXPECT_EQ(sheet->findChild<QLabel*>("aboutVersion")->text(),
              QString("v") + build_config::kAppVersion + "+80");
    // The back action closes the sheet, not the page.
    EXPECT_TRUE(h.navigator->maybePop());
    h.settle();
    // The sheet has to be gone before the next pass, or the lookup by name could find the old one.
    EXPECT_EQ(h.navigator->findChild<BottomSheet*>("aboutSheet"), nullptr);
  }
}

TEST(SettingsPageTest, SwitchesFollowTheControllerAndLastAcrossARestart) {
  SettingsHarness h;
  auto* general = h.push(new GeneralSettingsPage(*h.controller, h.locale));
  EXPECT_EQ(general->findChild<QLabel*>("generalLanguageValue")->text(), "English");
  // Each switch is checked as off first, so the click is known to be what turned it on.
  for (const char* name : {"generalExternalControlSwitch", "generalAutoConnectSwitch", "generalTraySwitch"}) {
    EXPECT_FALSE(general->findChild<ToggleSwitch*>(name)->isChecked()) << name;
    ClickNamed<ToggleSwitch>(general, name);
    h.clock.advance(0);
    h.settle();
    EXPECT_TRUE(general->findChild<ToggleSwitch*>(name)->isChecked()) << name;
  }
  EXPECT_TRUE(h.controller->externalControlEnabled());
  EXPECT_TRUE(h.controller->autoConnectOnLaunch());
  EXPECT_TRUE(h.controller->minimizeToTrayOnConnect());
  EXPECT_EQ(general->findChild<QLabel*>("generalDesktopTag")->text(), "Desktop");

  // The next start of the controller reads them back, and a new page shows them on.
  h.navigator->pop();
  h.settle();
  // The page built on *h.controller has been popped and settled by now, so it is not left watching
  // a controller that stops. After start() the controller is read from the harness again.
  h.stop();
  h.start();
  h.settle();
  EXPECT_TRUE(h.controller->externalControlEnabled());
  EXPECT_TRUE(h.controller->autoConnectOnLaunch());
  EXPECT_TRUE(h.controller->minimizeToTrayOnConnect());
  // A new page reads its switches from the restarted controller, which shows that the stored
  // values reach the widgets too.
  general = h.push(new GeneralSettingsPage(*h.controller, h.locale));
  for (const char* name : {"generalExternalControlSwitch", "generalAutoConnectSwitch", "generalTraySwitch"})
    EXPECT_TRUE(general->findChild<ToggleSwitch*>(name)->isChecked()) << name;
}

TEST(SettingsPageTest, LanguageTilesRelabelEveryOpenScreenAtOnce) {
  // Starts in Chinese so that the later change to Spanish touches each label that is checked.
  SettingsHarness h(AppLocale::zh);
  auto* hub = new SettingsPage(*h.controller, h.locale);
  h.navigator->setRoot(hub);
  h.settle();
  ClickNamed(hub, "settingsServices");
  auto* services = h.navigator->topPage();
  h.navigator->pop();
  h.settle();
  // From here the hub, the general page and the language page are open on top of one another; the
  // two lower ones are covered but must still be relabelled.
  ClickNamed(hub, "settingsGeneral");
  QWidget* general = h.navigator->topPage();
  ClickNamed(general, "generalLanguage");
  QWidget* language = h.navigator->topPage();
  ASSERT_EQ(language->objectName(), "languageSettingsPage");
  EXPECT_EQ(h.topTitle(), "语言");

  // Returns the names of all tiles marked as chosen, so comparing with a list of one also rules
  // out a second mark. QLabel is a QFrame too and turns up in the search, but without the
  // "selected" property its value reads as false.
  auto selected = [&] {
    QStringList on;
    for (auto* tile : language->findChildren<QFrame*>()) {
      if (tile->property("selected").toBool() && tile->isVisibleTo(language))
        on << tile->objectName();
    }
    return on;
  };
  EXPECT_EQ(selected(), QStringList{"lang_zh"});
  // Each language is written in its own language, so these labels do not depend on the current
  // one.
  auto labels = [&] {
    QStringList l;
    for (const char* n : {"lang_zh", "lang_en", "lang_es"})
      l << language->findChild<QFrame*>(n)->findChild<QLabel*>("langLabel")->text();
    return l;
  };
  EXPECT_EQ(labels(), (QStringList{"中文", "English", "Español"}));

  // The one already chosen changes and stores nothing.
  ClickNamed(language, "lang_zh");
  h.settle();
  // Counting the writes catches a store of the same value, which reading the value back could not.
  EXPECT_EQ(h.localePrefs.writes, 0);

  ClickNamed(language, "lang_es");
  h.settle();
  // The choice takes effect without closing the page.
  EXPECT_EQ(h.navigator->topPage(), language);
  EXPECT_EQ(selected(), QStringList{"lang_es"});
  // The choice is stored under its short language code.
  EXPECT_EQ(h.localePrefs.values.value("app_locale"), "es");
  const AppStrings& es = AppStrings::es();
  EXPECT_EQ(language->findChild<AppBar*>()->title(), es[u"language_pack_title"]);
  // The covered pages are checked through the pointers taken earlier, so the same widgets were
  // relabelled and not replaced by new ones.
  EXPECT_EQ(general->findChild<AppBar*>()->title(), es[u"general_settings"]);
  EXPECT_EQ(general->findChild<QLabel*>("generalLanguageValue")->text(), "Español");
  EXPECT_EQ(hub->findChild<AppBar*>()->title(), es[u"settings_title"]);
  EXPECT_TRUE(EntryTitles(hub).contains(es[u"log_management"]));
  // The controller follows the change as well, not only the widgets.
  EXPECT_EQ(h.controller->locale(), AppLocale::es);
  (void)services;
}

}  // namespace
