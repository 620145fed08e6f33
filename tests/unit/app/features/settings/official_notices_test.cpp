// The notices screen, the update dialog and the forced-notice dialog, offscreen; the screenshot
// case writes build/test-artifacts/official_<lang>_<platform>.png.
#include <gtest/gtest.h>

#include <QDir>
#include <QGuiApplication>
#include <QPainter>
#include <QPushButton>

#include "app/core/views/overlay_dialog.h"
#include "app/core/views/snack_bar.h"
#include "app/features/settings/official_notices_page.h"
#include "app/update_dialog.h"
#include "tests/app_testing/fake_plugins.h"
#include "tests/unit/app/features/settings/settings_test_support.h"
#include "tests/app_testing/app_controller_test_access.h"

namespace {

// Builds a notice whose title and body contain its id. The publish time is fixed so that its
// display can be compared as text: 4 March 2026, 05:06 becomes "2026-03-04 05:06".
OfficialNotice Notice(const QString& id, std::optional<QString> url = std::nullopt,
                      bool force = false) {
  OfficialNotice n;
  n.id = id;
  n.title = "Maintenance " + id;
  n.body = "Service window on Sunday 02:00-04:00 for notice " + id + ".";
  n.url = url;
  n.forcePopup = force;
  n.publishedAt = QDateTime(QDate(2026, 3, 4), QTime(5, 6));
  return n;
}

// Collects the ids of the visible cards from their object names: "notice_" has seven characters,
// so "notice_3" gives "3". Buttons such as "noticeView" lack the underscore and are left out. The
// result is sorted as text, which would put "10" before "2", so the check says nothing about the
// order on screen.
QStringList CardIds(QWidget* page) {
  QStringList out;
  for (QWidget* w : page->findChildren<QWidget*>()) {
    if (w->objectName().startsWith("notice_") && w->isVisible()) out << w->objectName().mid(7);
  }
  out.sort();
  return out;
}

// Gives null when the page has no card for the id.
QWidget* Card(QWidget* page, const QString& id) {
  return page->findChild<QWidget*>("notice_" + id);
}

// Clicks near the top left corner; without a position the click would go to the centre of the
// widget, where a child could take it.
void Tap(QWidget* w) {
  QTest::mouseClick(w, Qt::LeftButton, {}, QPoint(5, 5));
  SettingsHarness::settle();
}

// The asserts leave this helper and not the calling test, so after a missing or disabled button
// the test carries on and may report further failures.
void PressNamed(QWidget* owner, const QString& name) {
  auto* b = owner->findChild<QPushButton*>(name);
  ASSERT_NE(b, nullptr) << name.toStdString();
  ASSERT_TRUE(b->isEnabled()) << name.toStdString();
  QTest::mouseClick(b, Qt::LeftButton);
  SettingsHarness::settle();
}

// Seeds one notice per case: "1" has an https link and is unread, "2" has an http link and is
// already read, and "3" has no link, is forced and has no publish date. Call it before the page is
// built, as the tests here do.
void SetNotices(SettingsHarness& h) {
  AppControllerTestAccess::noticeStateLoaded(*h.controller) = true;
  AppControllerTestAccess::officialNotices(*h.controller) = {Notice("1", "https://example.com/n1"),
                                   Notice("2", "http://example.com/n2"),
                                   Notice("3", std::nullopt, true)};
  // Index 2 is the notice with id "3"; its date is removed to test a card without a date line.
  AppControllerTestAccess::officialNotices(*h.controller)[2].publishedAt.reset();
  AppControllerTestAccess::readNoticeIds(*h.controller).insert("2");
}

TEST(OfficialNoticesPageTest, ViewOnlyForHttpsAndTapsMarkRead) {
  SettingsHarness h;
  SetNotices(h);
  FakeUrlLauncher launcher;
  auto* page = h.push(new OfficialNoticesPage(*h.controller, h.controller->_s(), &launcher));
  EXPECT_FALSE(page->isLoading());
  EXPECT_EQ(CardIds(page), QStringList({"1", "2", "3"}));
  EXPECT_NE(Card(page, "1")->findChild<QPushButton*>("noticeView"), nullptr);
  EXPECT_EQ(Card(page, "2")->findChild<QPushButton*>("noticeView"), nullptr);  // http
  EXPECT_EQ(Card(page, "3")->findChild<QPushButton*>("noticeView"), nullptr);  // none
  EXPECT_EQ(Card(page, "3")->findChild<QLabel*>("noticePublished"), nullptr);
  EXPECT_EQ(Card(page, "1")->findChild<QLabel*>("noticePublished")->text(), "2026-03-04 05:06");

  PressNamed(Card(page, "1"), "noticeView");
  // An assert, because the next line indexes the list.
  ASSERT_EQ(launcher.launched.size(), 1);
  EXPECT_EQ(launcher.launched[0], QUrl("https://example.com/n1"));
  EXPECT_TRUE(h.controller->isOfficialNoticeRead("1") == false);  // the link does not mark read

  // Notice 3 has no link, so the tap marks it read and the number of launched addresses stays at
  // one.
  Tap(Card(page, "3"));
  EXPECT_TRUE(h.controller->isOfficialNoticeRead("3"));
  EXPECT_EQ(launcher.launched.size(), 1);
}

TEST(OfficialNoticesPageTest, ManageModeSelectsAndDeleteAllHidesEveryVisibleNotice) {
  SettingsHarness h;
  SetNotices(h);
  FakeUrlLauncher launcher;
  auto* page = h.push(new OfficialNoticesPage(*h.controller, h.controller->_s(), &launcher));
  PressNamed(page, "noticesManage");
  EXPECT_TRUE(page->isManaging());
  // In manage mode the link buttons are gone, and marking as read stays disabled while nothing is
  // selected.
  EXPECT_EQ(page->findChild<QPushButton*>("noticeView"), nullptr);
  EXPECT_FALSE(page->findChild<QPushButton*>("noticesMarkRead")->isEnabled());

  Tap(Card(page, "1"));
  EXPECT_EQ(page->selectedIds(), QSet<QString>({"1"}));
  EXPECT_FALSE(h.controller->isOfficialNoticeRead("1"));  // a tap selects, it does not read
  // The same button enters and leaves manage mode, so its object name stays the same while its
  // text changes.
  PressNamed(page, "noticesManage");  // "Done" drops the selection
  EXPECT_FALSE(page->isManaging());
  EXPECT_TRUE(page->selectedIds().isEmpty());

  PressNamed(page, "noticesManage");
  Tap(Card(page, "1"));
  // Removes notice 1 alone. The page stays in manage mode, which is why the next tap selects
  // without "noticesManage" being pressed again.
  PressNamed(page, "noticesDeleteSelected");
  EXPECT_EQ(CardIds(page), QStringList({"2", "3"}));

  // With 2 selected and 3 not, deleting all must still take both: it does not look at the
  // selection.
  Tap(Card(page, "2"));
  PressNamed(page, "noticesDeleteAll");
  auto* dialog = h.navigator->findChild<OverlayDialog*>("noticesDeleteAllDialog");
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->messageLabel()->text(),
            "Remove all notices from this device only. Official records are unchanged. Continue?");
  dialog->done();  // closed without "Delete": nothing
  h.settle();
  EXPECT_EQ(CardIds(page), QStringList({"2", "3"}));
  PressNamed(page, "noticesDeleteAll");
  dialog = h.navigator->findChild<OverlayDialog*>("noticesDeleteAllDialog");
  for (QPushButton* b : dialog->findChildren<QPushButton*>())
    if (b->text() == "Delete") QTest::mouseClick(b, Qt::LeftButton);
  h.settle();
  EXPECT_TRUE(CardIds(page).isEmpty());
  EXPECT_FALSE(page->isManaging());
  EXPECT_NE(page->findChild<QLabel*>("noticesEmpty"), nullptr);
  // The stored list joins both deletions: 1 from deleting the selection, 2 and 3 from deleting
  // all. Read state plays no part, as 2 was read and the others were not.
  EXPECT_EQ(h.prefs->getStringList("official_notice_dismissed_ids"), QStringList({"1", "2", "3"}));
}

// Every label under root that shows text with markup in it shows it as plain text; how many.
int PlainLabelsShowing(QWidget* root, const QString& markup) {
  // The count lets the caller insist that labels were found; without it, a screen that shows none
  // of the text would pass.
  int shown = 0;
  for (QLabel* label : root->findChildren<QLabel*>()) {
    // Labels with other text are skipped, since their format is not at stake here.
    if (!label->text().contains(markup)) continue;
    EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->objectName().toStdString();
    ++shown;
  }
  return shown;
}

TEST(OfficialNoticesPageTest, TextsOfANoticeOrAnUpdateShowAsTheyAreNeverAsRichText) {
  // QLabel's default AutoText format can take text with tags like these for rich text, so the
  // screens have to set plain text explicitly. The image tag stands for content that rich text
  // would try to load.
  const QString markup = "<b>bold</b><img src=\"https://tracker.example/p.png\">";
  SettingsHarness h;
  AppControllerTestAccess::noticeStateLoaded(*h.controller) = true;
  OfficialNotice n = Notice("1");
  n.title = "Title " + markup;
  n.body = "Body " + markup;
  AppControllerTestAccess::officialNotices(*h.controller) = {n};
  FakeUrlLauncher launcher;
  auto* page = h.push(new OfficialNoticesPage(*h.controller, h.controller->_s(), &launcher));
  // Exactly two: the title and the body.
  EXPECT_EQ(PlainLabelsShowing(page, markup), 2);

  // Both the version and the notes carry the markup, so neither label can be missed. The false
  // marks the update as optional.
  AppControllerTestAccess::versionInfo(*h.controller) = VersionInfo{"1.2.0 " + markup, "https://dl.example/app", false, "Notes " + markup};
  // The strings come through a callable, so they can be looked up when a dialog is built. The
  // explicit return type matters: without it the lambda would return a copy of AppStrings instead
  // of a reference.
  AppDialogTriggers triggers(*h.controller, &launcher, [&]() -> const AppStrings& { return h.controller->_s(); });
  triggers.maybeShowUpdateDialog(h.navigator);
  h.settle();
  auto* dialog = h.navigator->findChild<UpdateDialog*>();
  ASSERT_NE(dialog, nullptr);
  EXPECT_GE(PlainLabelsShowing(dialog, markup), 2);  // the version line and the notes
}

TEST(UpdateDialogTest, RequiredHasNoLaterAndStaysOnATapOutside) {
  SettingsHarness h;
  FakeUrlLauncher launcher;
  // The true makes the update required, and the missing notes mean that no description label is
  // created.
  AppControllerTestAccess::versionInfo(*h.controller) = VersionInfo{"1.2.0", "https://dl.example/app", true, std::nullopt};
  AppDialogTriggers triggers(*h.controller, &launcher, [&]() -> const AppStrings& { return h.controller->_s(); });
  triggers.maybeShowUpdateDialog(h.navigator);
  h.settle();
  auto* dialog = h.navigator->findChild<UpdateDialog*>();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->messageLabel()->text(), "Version 1.2.0 is available");
  EXPECT_EQ(dialog->findChild<QPushButton*>("updateLater"), nullptr);
  EXPECT_NE(dialog->findChild<QLabel*>("updateRequired"), nullptr);
  EXPECT_EQ(dialog->findChild<QLabel*>("updateDescription"), nullptr);
  // The click goes to the dialog widget itself, close to its corner and so outside the panel with
  // the text and buttons.
  QTest::mouseClick(dialog, Qt::LeftButton, {}, QPoint(2, 2));
  h.settle();
  EXPECT_TRUE(dialog->isOpen());
  // Even a required update closes its dialog once the address has been handed to the launcher.
  PressNamed(dialog, "updateNow");
  EXPECT_EQ(launcher.launched, QList<QUrl>({QUrl("https://dl.example/app")}));
  EXPECT_EQ(h.navigator->findChild<UpdateDialog*>(), nullptr);
}

TEST(UpdateDialogTest, OptionalIsShownOncePerRunAndAFileAddressIsRefused) {
  SettingsHarness h;
  FakeUrlLauncher launcher;
  // An optional update with notes, whose address has the file scheme; the address matters in the
  // last part of the test.
  AppControllerTestAccess::versionInfo(*h.controller) = VersionInfo{"1.2.0", "file:///tmp/setup.sh", false, QString("Fixes")};
  AppDialogTriggers triggers(*h.controller, &launcher, [&]() -> const AppStrings& { return h.controller->_s(); });
  triggers.maybeShowUpdateDialog(h.navigator);
  h.settle();
  auto* dialog = h.navigator->findChild<UpdateDialog*>();
  ASSERT_NE(dialog, nullptr);
  EXPECT_NE(dialog->findChild<QPushButton*>("updateLater"), nullptr);
  EXPECT_EQ(dialog->findChild<QLabel*>("updateDescription")->text(), "Fixes");
  QTest::mouseClick(dialog, Qt::LeftButton, {}, QPoint(2, 2));  // a tap outside closes it
  h.settle();
  EXPECT_EQ(h.navigator->findChild<UpdateDialog*>(), nullptr);
  // The version info is unchanged, so it is the trigger object that holds back the second dialog.
  triggers.maybeShowUpdateDialog(h.navigator);
  h.settle();
  EXPECT_EQ(h.navigator->findChild<UpdateDialog*>(), nullptr);  // once per run

  // The trigger will not show the dialog again, so one is built directly to get at its "updateNow"
  // button.
  auto* direct = new UpdateDialog(*h.controller->versionInfo(), h.controller->_s(), &launcher);
  direct->open(h.navigator);
  h.settle();
  PressNamed(direct, "updateNow");
  // The refused address never reaches the launcher, and the user sees a message in its place.
  EXPECT_TRUE(launcher.launched.isEmpty());
  auto* bar = h.navigator->findChild<SnackBar*>();
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(bar->text(), "Cannot open link");
}

TEST(ForceNoticeDialogTest, ShownOncePerIdWithViewOnlyForHttps) {
  SettingsHarness h;
  FakeUrlLauncher launcher;
  // Put straight into the controller as the pending notice, with an http link so that no view
  // button is expected.
  AppControllerTestAccess::pendingForceNotice(*h.controller) = Notice("9", "http://example.com/x", true);
  AppDialogTriggers triggers(*h.controller, &launcher, [&]() -> const AppStrings& { return h.controller->_s(); });
  triggers.maybeShowForceNotice(h.navigator);
  // The second call comes while the first dialog is still up and must not stack another one on
  // top, hence the exact count below.
  triggers.maybeShowForceNotice(h.navigator);
  h.settle();
  auto dialogs = h.navigator->findChildren<ForceNoticeDialog*>();
  ASSERT_EQ(dialogs.size(), 1);
  EXPECT_EQ(dialogs[0]->findChild<QPushButton*>("forceNoticeView"), nullptr);
  PressNamed(dialogs[0], "forceNoticeGotIt");
  h.settle();
  // "Got it" does three things: it clears the pending notice, records the id as shown and lets the
  // trigger show forced notices again.
  EXPECT_FALSE(h.controller->pendingForceNotice());
  EXPECT_TRUE(h.controller->forceShownNoticeIds().contains("9"));
  EXPECT_FALSE(triggers.forceNoticeShowing());

  // The link is now https, but the id alone decides, so the changed content does not bring notice
  // 9 back.
  AppControllerTestAccess::pendingForceNotice(*h.controller) = Notice("9", "https://example.com/x", true);
  triggers.maybeShowForceNotice(h.navigator);  // the same id: not again
  h.settle();
  EXPECT_TRUE(h.navigator->findChildren<ForceNoticeDialog*>().isEmpty());
  // A new id gets through, and its https link brings the view button that notice 9 lacked.
  AppControllerTestAccess::pendingForceNotice(*h.controller) = Notice("10", "https://example.com/y", true);
  triggers.maybeShowForceNotice(h.navigator);
  h.settle();
  auto* second = h.navigator->findChild<ForceNoticeDialog*>();
  ASSERT_NE(second, nullptr);
  PressNamed(second, "forceNoticeView");
  EXPECT_EQ(launcher.launched, QList<QUrl>({QUrl("https://example.com/y")}));
}

// For each language, draws the notices screen and the same screen under a required update dialog
// side by side into one image. Nothing is compared; the case fails only if the image cannot be
// saved.
TEST(OfficialScreenshot, NoticesAndUpdateDialogInEachLanguage) {
  for (AppLocale language : {AppLocale::zh, AppLocale::en, AppLocale::es}) {
    SettingsHarness h(language);
    SetNotices(h);
    AppControllerTestAccess::officialNotices(*h.controller)[2].kind = "urgent";
    FakeUrlLauncher launcher;
    const QSize size(400, 650);
    // Two panes of 400 pixels, each followed by a 10 pixel gap: 2 * (400 + 10) = 820 wide, with
    // the second pane starting at 410. The black fill shows through as the separator.
    QImage sheet(2 * (size.width() + 10), size.height(), QImage::Format_ARGB32);
    sheet.fill(Qt::black);
    auto* page = h.push(new OfficialNoticesPage(*h.controller, h.controller->_s(), &launcher));
    QPainter p(&sheet);
    p.drawPixmap(0, 0, h.navigator->grab());
    (void)page;
    AppControllerTestAccess::versionInfo(*h.controller) = VersionInfo{"1.2.0", "https://dl.example/app", true, QString("Fixes and faster connects.")};
    AppDialogTriggers triggers(*h.controller, &launcher, [&]() -> const AppStrings& { return h.controller->_s(); });
    triggers.maybeShowUpdateDialog(h.navigator);
    h.settle();
    p.drawPixmap(size.width() + 10, 0, h.navigator->grab());
    // The painter has to finish with the image before it is saved.
    p.end();
    // QImage::save does not create folders, so the path is made first.
    QDir().mkpath(QString(TBQ_BINARY_DIR) + "/test-artifacts");
    // Language and platform are part of the name, so neither the passes of this loop nor runs on
    // different Qt platforms overwrite each other's images.
    const QString out = QString(TBQ_BINARY_DIR) + "/test-artifacts/official_" +
                        AppLocaleLabel::name(language) + "_" + QGuiApplication::platformName() + ".png";
    ASSERT_TRUE(sheet.save(out));
  }
}

}  // namespace
