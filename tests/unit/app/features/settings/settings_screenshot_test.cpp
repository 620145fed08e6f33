// The settings screens in each language at the smallest window, side by side, for a person to
// look at (build/test-artifacts/settings_<lang>_<platform>.png). Run under a real X server.
#include <gtest/gtest.h>

#include <QDir>
#include <QGuiApplication>
#include <QPainter>

#include "app/features/settings/general_settings_page.h"
#include "app/features/settings/language_settings_page.h"
#include "app/features/settings/service_management_page.h"
#include "app/features/settings/settings_page.h"
#include "tests/unit/app/features/settings/settings_test_support.h"
#include "tests/app_testing/app_controller_test_access.h"

namespace {

TEST(SettingsScreenshot, HubGeneralLanguageAndServicesInEachLanguage) {
  for (AppLocale language : {AppLocale::zh, AppLocale::en, AppLocale::es}) {
    SettingsHarness h(language);
    AppController& c = *h.controller;
    // Three different rows for the services page: an active one with a Chinese name, one with no
    // name, and a named one that is not active. These writes emit no changed signal, so they come
    // before the screens are built.
    AppControllerTestAccess::services(c) = {SettingsHarness::service("a", "https://office.example.com", "alice", true, "上海办公室"),
                  SettingsHarness::service("b", "https://vpn.frankfurt.example.net/portal", "bob"),
                  SettingsHarness::service("c", "https://old.example", "carol", false, "Old")};
    AppControllerTestAccess::services(c)[1].expiryTime = Timestamp(QDateTime(QDate(2025, 3, 7), QTime(12, 0)));
    // Matches the id of the third entry above, so only that one is marked as lacking a password.
    AppControllerTestAccess::servicesMissingPassword(c).insert("c");
    AppControllerTestAccess::portalUrl(c) = "https://office.example.com";
    AppControllerTestAccess::username(c) = "alice";
    AppControllerTestAccess::status(c) = VpnStatus::connected;

    auto* hub = new SettingsPage(c, h.locale);
    h.navigator->setRoot(hub);
    h.settle();
    const QSize size(400, 650);
    // Room for exactly five shots, each 400 wide plus a gap of 10: they start at x = 0, 410, 820,
    // 1230 and 1640 on a sheet 2050 wide. A sixth shoot() would draw past the right edge and be
    // lost, so change the 5 along with the calls.
    QImage sheet(5 * (size.width() + 10), size.height(), QImage::Format_ARGB32);
    sheet.fill(Qt::black);
    int slot = 0;
    // Settles before grabbing so a page just pushed is laid out, then moves slot on. The painter
    // is local, so it has let go of the sheet before the next shot or the save.
    auto shoot = [&] {
      h.settle();
      QPainter p(&sheet);
      const QPixmap shot = h.navigator->grab();
      p.drawPixmap(slot++ * (size.width() + 10), 0, shot);
    };
    shoot();  // the hub
    hub->_showAboutZelmo();
    shoot();
    h.navigator->pop();
    h.settle();
    h.push(new GeneralSettingsPage(c, h.locale));
    shoot();
    h.push(new LanguageSettingsPage(h.locale));
    shoot();
    // Two pops, because the language page was pushed on top of the general one; the services page
    // then opens from the hub.
    h.navigator->pop();
    h.navigator->pop();
    h.push(new ServiceManagementPage(c));
    shoot();

    // QImage::save does not create folders, so the path has to exist first.
    QDir().mkpath(QString(TBQ_BINARY_DIR) + "/test-artifacts");
    const QString out = QString(TBQ_BINARY_DIR) + "/test-artifacts/settings_" +
                        AppLocaleLabel::name(language) + "_" + QGuiApplication::platformName() +
                        ".png";
    ASSERT_TRUE(sheet.save(out));
    RecordProperty("screenshot_" + AppLocaleLabel::name(language).toStdString(), out.toStdString());
  }
}

}  // namespace
