/*
 * Checks the Chinese, English and Spanish text tables against each other and against fixed
 * samples. The list from AppStrings::keys() drives the tests over whole tables, while the getters
 * are paired with their keys by hand. Looking up an unknown key gives the key back, so a text
 * equal to its own key is treated as a missing entry throughout. The closing tests cover how a
 * table is chosen from a system locale, an index or a language value, and how a language code is
 * parsed.
 */
#include "app/core/i18n/app_strings.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QSet>

namespace {

// The tables are held by address, so of() and its kin are not involved here, and every loop over
// kTables covers all three languages.
const AppStrings* const kTables[] = {&AppStrings::zh(), &AppStrings::en(), &AppStrings::es()};

// Gives a set, so a translation may move or repeat a placeholder without failing the comparison.
// Only lower-case letters in braces count: "{version}" is found, "{Version}" and "{v1}" are not.
QSet<QString> Placeholders(const QString& text) {
  static const QRegularExpression braces(QStringLiteral("\\{[a-z]+\\}"));
  QSet<QString> found;
  // captured() returns the whole match with its braces, which is why the expected sets spell them
  // out.
  for (auto m = braces.globalMatch(text); m.hasNext();) found.insert(m.next().captured());
  return found;
}

TEST(AppStringsTest, EveryKeyHasATextInEveryLanguage) {
  const auto keys = AppStrings::keys();
  // The fixed number makes adding or removing a key a deliberate change here too. It also stops
  // the test when the list is empty, since the loop would then check nothing.
  ASSERT_EQ(keys.size(), 270u);
  // Words of small letters and digits joined by single underscores: "add_step1_hint" fits, while
  // "_add", "add_" and "add__hint" do not.
  static const QRegularExpression keyForm(QStringLiteral("^[a-z0-9]+(_[a-z0-9]+)*$"));
  for (QStringView key : keys) {
    EXPECT_TRUE(keyForm.match(key).hasMatch()) << key.toString().toStdString();
    for (const AppStrings* table : kTables) {
      const QString text = (*table)[key];
      // The checks below do not name the key or the language themselves, so a failure could not be
      // placed without this trace.
      SCOPED_TRACE(key.toString().toStdString() + " in " +
                   AppLocaleLabel::toString(table->locale()).toStdString());
      // Trimmed first, so that a text of nothing but spaces counts as missing.
      EXPECT_FALSE(text.trimmed().isEmpty());
      // A key that reads as itself is missing from that table.
      EXPECT_NE(text, key.toString());
      // Breaks inside a text are written as the two characters backslash and n, so a real line
      // feed here means that an entry was escaped differently from the others.
      EXPECT_FALSE(text.contains(u'\n'));
    }
  }
}

TEST(AppStringsTest, PlaceholdersAreTheSameInEveryLanguage) {
  for (QStringView key : AppStrings::keys()) {
    // English serves as the reference. When both other languages equal it, all three agree, so
    // Chinese and Spanish need no comparison of their own.
    const auto expected = Placeholders(AppStrings::en()[key]);
    EXPECT_EQ(Placeholders(AppStrings::zh()[key]), expected) << key.toString().toStdString();
    EXPECT_EQ(Placeholders(AppStrings::es()[key]), expected) << key.toString().toStdString();
  }
  // The loop compares languages only with each other and would not notice a placeholder that all
  // three had lost. These samples pin the names that the texts must offer for filling in.
  EXPECT_EQ(Placeholders(AppStrings::en()[u"update_dialog_content"]),
            QSet<QString>{QStringLiteral("{version}")});
  EXPECT_EQ(Placeholders(AppStrings::en()[u"tray_transport"]),
            QSet<QString>{QStringLiteral("{transport}")});
  EXPECT_EQ(Placeholders(AppStrings::en()[u"tray_connected_duration"]),
            QSet<QString>{QStringLiteral("{duration}")});
}

TEST(AppStringsTest, LookupFallsBackToTheKeyAndFormattersFillTheirPlaceholder) {
  // A missing key gives neither an empty text nor an exception. The tests that look for text equal
  // to its key depend on exactly this.
  for (const AppStrings* table : kTables)
    EXPECT_EQ((*table)[u"no_such_key"], QStringLiteral("no_such_key"));
  // The formatter replaces the whole "{transport}", braces included, with its argument and leaves
  // the words around it to the table.
  EXPECT_EQ(AppStrings::en().trayTransport(QStringLiteral("UDP")), QStringLiteral("Transport: UDP"));
  EXPECT_EQ(AppStrings::zh().trayConnectedDuration(QStringLiteral("01:02:03")),
            QStringLiteral("已连接 · 01:02:03"));
  EXPECT_EQ(AppStrings::es().trayTransport(QStringLiteral("TCP")), QStringLiteral("Transporte: TCP"));
  // Texts keep the two characters backslash and n; they are not line breaks.
  EXPECT_TRUE(AppStrings::zh().logUploadAboutDesc().contains(QStringLiteral("\\n\\n")));
  // Counts the pair of characters backslash and n. The doubled backslash in the source stands for
  // one in the text.
  EXPECT_EQ(AppStrings::zh()[u"split_description"].count(QStringLiteral("\\n")), 2);
}

TEST(AppStringsTest, TextsGivenForEveryLanguageAreKeptAsGiven) {
  // The table is a reference, so a case points to the shared table and does not copy it. Key and
  // text are UTF-16 literals, which carry the Chinese text and the accents without a conversion
  // from the source's bytes.
  struct Case {
    const AppStrings& table;
    const char16_t* key;
    const char16_t* text;
  };
  // Samples are matched character for character, down to the single-character ellipsis in
  // "Conectando…". A plain lookup does not fill anything in, so "{version}" is expected as it
  // stands.
  const Case cases[] = {
      {AppStrings::zh(), u"app_title", u"Tobrelquin client"},
      {AppStrings::es(), u"app_title", u"Cliente Tobrelquin"},
      {AppStrings::zh(), u"connect_btn_connect", u"立即连接"},
      {AppStrings::es(), u"status_connecting", u"Conectando…"},
      {AppStrings::zh(), u"err_session_kicked", u"当前账号已在其他设备登录，本机连接已断开。"},
      {AppStrings::es(), u"err_need_relogin", u"Inicie sesión de nuevo"},
      {AppStrings::en(), u"err_add_service_credentials",
       u"Username or password verification failed. Please check your input, or contact your "
       u"service provider."},
      {AppStrings::zh(), u"update_dialog_content", u"版本 {version} 已发布"},
      {AppStrings::es(), u"language_zh", u"中文"},
      {AppStrings::en(), u"transport_unknown", u"—"},
  };
  // Both conversions find the end of the literal by its terminating null, so a text can be
  // compared only if it has no null inside.
  for (const Case& c : cases)
    EXPECT_EQ(c.table[QStringView(c.key)], QString::fromUtf16(c.text))
        << QString::fromUtf16(c.key).toStdString();
}

TEST(AppStringsTest, EveryGetterReadsItsOwnKey) {
  using Getter = QString (AppStrings::*)() const;
  // Getter fits only const methods without arguments. The formatters that take a value, such as
  // trayTransport, cannot be listed in these pairs and are checked with their filled-in text in an
  // earlier test.
  struct Pair {
    const char16_t* key;
    Getter getter;
  };
  // Written by hand because the method names do not follow from the keys by one rule: "retry"
  // belongs to retryLabel, and "connect_btn_connect" to connectButtonConnect. A new getter without
  // arguments needs a row here, or nothing in this test would notice that it reads another entry.
  const Pair pairs[] = {
      {u"app_title", &AppStrings::appTitle},
      {u"cancel", &AppStrings::cancel},
      {u"confirm", &AppStrings::confirm},
      {u"retry", &AppStrings::retryLabel},
      {u"nav_connect", &AppStrings::navConnect},
      {u"nav_zelmo", &AppStrings::navZelmo},
      {u"nav_settings", &AppStrings::navSettings},
      {u"login_username", &AppStrings::loginUsername},
      {u"login_password", &AppStrings::loginPassword},
      {u"connect_btn_connect", &AppStrings::connectButtonConnect},
      {u"connect_btn_disconnect", &AppStrings::connectButtonDisconnect},
      {u"connect_btn_switching", &AppStrings::connectButtonSwitching},
      {u"connect_btn_checking_service", &AppStrings::connectButtonCheckingService},
      {u"connect_select_node", &AppStrings::connectSelectNode},
      {u"connect_downloading_route", &AppStrings::connectDownloadingRoute},
      {u"settings_title", &AppStrings::settingsTitle},
      {u"settings_log_upload", &AppStrings::settingsLogUpload},
      {u"settings_log_uploading", &AppStrings::settingsLogUploading},
      {u"settings_log_upload_success", &AppStrings::settingsLogUploadSuccess},
      {u"settings_log_upload_fail", &AppStrings::settingsLogUploadFail},
      {u"split_hint", &AppStrings::splitHint},
      {u"split_add", &AppStrings::splitAdd},
      {u"split_empty", &AppStrings::splitEmpty},
      {u"messages_open", &AppStrings::messagesOpen},
      {u"open_in_system_browser", &AppStrings::openInSystemBrowser},
      {u"connect_expiry", &AppStrings::connectExpiry},
      {u"connect_expiry_soon", &AppStrings::connectExpirySoon},
      {u"connect_expired", &AppStrings::connectExpired},
      {u"about_local_split", &AppStrings::aboutLocalSplit},
      {u"about_local_split_desc", &AppStrings::aboutLocalSplitDesc},
      {u"custom_route_list", &AppStrings::customRouteList},
      {u"about_custom_split", &AppStrings::aboutCustomSplit},
      {u"about_custom_split_desc", &AppStrings::aboutCustomSplitDesc},
      {u"add_custom_route", &AppStrings::addCustomRoute},
      {u"about_add_route", &AppStrings::aboutAddRoute},
      {u"about_add_route_desc", &AppStrings::aboutAddRouteDesc},
      {u"split_route_name", &AppStrings::splitRouteName},
      {u"split_route_name_hint", &AppStrings::splitRouteNameHint},
      {u"split_ip_label", &AppStrings::splitIpLabel},
      {u"split_delete", &AppStrings::splitDelete},
      {u"about_collapse", &AppStrings::aboutCollapse},
      {u"about_expand", &AppStrings::aboutExpand},
      {u"status_disconnected", &AppStrings::statusDisconnected},
      {u"status_connecting", &AppStrings::statusConnecting},
      {u"status_connected", &AppStrings::statusConnected},
      {u"status_disconnecting", &AppStrings::statusDisconnecting},
      {u"status_error", &AppStrings::statusError},
      {u"err_field_empty", &AppStrings::errFieldEmpty},
      {u"err_login_failed", &AppStrings::errLoginFailed},
      {u"err_need_relogin", &AppStrings::errNeedRelogin},
      {u"err_connect_failed", &AppStrings::errConnectFailed},
      {u"err_no_node", &AppStrings::errNoNode},
      {u"err_session_kicked", &AppStrings::errSessionKicked},
      {u"err_session_kicked_hint", &AppStrings::errSessionKickedHint},
      {u"err_split_invalid", &AppStrings::errSplitInvalid},
      {u"err_split_duplicate", &AppStrings::errSplitDuplicate},
      {u"speed_test_start", &AppStrings::speedTestStart},
      {u"add_service_description", &AppStrings::addServiceDescription},
      {u"add_service_button", &AppStrings::addServiceButton},
      {u"add_service_welcome", &AppStrings::addServiceWelcome},
      {u"add_service_verifying_desc", &AppStrings::addServiceVerifyingDesc},
      {u"add_service_address", &AppStrings::addServiceAddress},
      {u"add_service_username", &AppStrings::addServiceUsername},
      {u"add_service_password", &AppStrings::addServicePassword},
      {u"add_new_service", &AppStrings::addNewService},
      {u"site_dropdown_label", &AppStrings::siteDropdownLabel},
      {u"node_dropdown_label", &AppStrings::nodeDropdownLabel},
      {u"service_web_title", &AppStrings::serviceWebTitle},
      {u"service_web_loading", &AppStrings::serviceWebLoading},
      {u"service_web_error", &AppStrings::serviceWebError},
      {u"update_dialog_title", &AppStrings::updateDialogTitle},
      {u"update_dialog_content", &AppStrings::updateDialogContent},
      {u"update_dialog_download", &AppStrings::updateDialogDownload},
      {u"update_dialog_later", &AppStrings::updateDialogLater},
      {u"update_dialog_required", &AppStrings::updateDialogRequired},
      {u"tutorial_welcome", &AppStrings::tutorialWelcome},
      {u"tutorial_step1", &AppStrings::tutorialStep1},
      {u"tutorial_step2", &AppStrings::tutorialStep2},
      {u"tutorial_step3", &AppStrings::tutorialStep3},
      {u"tutorial_done", &AppStrings::tutorialDone},
      {u"tutorial_skip", &AppStrings::tutorialSkip},
      {u"tutorial_next", &AppStrings::tutorialNext},
      {u"add_step1_hint", &AppStrings::addStep1Hint},
      {u"add_step2_hint_user", &AppStrings::addStep2HintUser},
      {u"add_step2_hint_pwd", &AppStrings::addStep2HintPwd},
      {u"err_service_not_found", &AppStrings::errServiceNotFound},
      {u"err_service_already_exists", &AppStrings::errServiceAlreadyExists},
      {u"err_service_already_exists_overwrite", &AppStrings::errServiceAlreadyExistsOverwrite},
      {u"err_network_unavailable", &AppStrings::errNetworkUnavailable},
      {u"err_add_service_address_connect", &AppStrings::errAddServiceAddressConnect},
      {u"err_add_service_credentials", &AppStrings::errAddServiceCredentials},
      {u"service_management", &AppStrings::serviceManagement},
      {u"delete_service", &AppStrings::deleteService},
      {u"edit_service_info", &AppStrings::editServiceInfo},
      {u"about_default_service", &AppStrings::aboutDefaultService},
      {u"about_default_service_desc", &AppStrings::aboutDefaultServiceDesc},
      {u"custom_service_name", &AppStrings::customServiceName},
      {u"custom_service_name_hint", &AppStrings::customServiceNameHint},
      {u"password_leave_blank_hint", &AppStrings::passwordLeaveBlankHint},
      {u"add_service_entry", &AppStrings::addServiceEntry},
      {u"server_address", &AppStrings::serverAddress},
      {u"no_services", &AppStrings::noServices},
      {u"delete_service_confirm", &AppStrings::deleteServiceConfirm},
      {u"service_delete_only_badge", &AppStrings::serviceDeleteOnlyBadge},
      {u"service_delete_only_status", &AppStrings::serviceDeleteOnlyStatus},
      {u"split_toggle", &AppStrings::splitToggle},
      {u"split_toggle_desc", &AppStrings::splitToggleDesc},
      {u"external_control", &AppStrings::externalControl},
      {u"external_control_desc", &AppStrings::externalControlDesc},
      {u"external_control_prompt", &AppStrings::externalControlPrompt},
      {u"general_settings", &AppStrings::generalSettings},
      {u"tray_manage", &AppStrings::trayManage},
      {u"tray_manage_desc", &AppStrings::trayManageDesc},
      {u"desktop_only", &AppStrings::desktopOnly},
      {u"auto_connect", &AppStrings::autoConnect},
      {u"auto_connect_desc", &AppStrings::autoConnectDesc},
      {u"about_zelmo", &AppStrings::aboutZelmo},
      {u"notices_title", &AppStrings::noticesTitle},
      {u"notices_manage", &AppStrings::noticesManage},
      {u"notices_done", &AppStrings::noticesDone},
      {u"notices_empty", &AppStrings::noticesEmpty},
      {u"notices_refresh_failed", &AppStrings::noticesRefreshFailed},
      {u"notices_https_only", &AppStrings::noticesHttpsOnly},
      {u"notices_view", &AppStrings::noticesView},
      {u"notices_mark_read", &AppStrings::noticesMarkRead},
      {u"notices_delete_selected", &AppStrings::noticesDeleteSelected},
      {u"notices_delete_all", &AppStrings::noticesDeleteAll},
      {u"notices_delete_all_confirm", &AppStrings::noticesDeleteAllConfirm},
      {u"notices_cancel", &AppStrings::noticesCancel},
      {u"notices_delete", &AppStrings::noticesDelete},
      {u"notices_kind_info", &AppStrings::noticesKindInfo},
      {u"notices_kind_urgent", &AppStrings::noticesKindUrgent},
      {u"notices_got_it", &AppStrings::noticesGotIt},
      {u"about_zelmo_desc", &AppStrings::aboutZelmoDesc},
      {u"about_zelmo_team", &AppStrings::aboutZelmoTeam},
      {u"visit_zelmo_website", &AppStrings::visitZelmoWebsite},
      {u"about_zelmo_email", &AppStrings::aboutZelmoEmail},
      {u"about_zelmo_contact", &AppStrings::aboutZelmoContact},
      {u"log_select_service", &AppStrings::logSelectService},
      {u"log_clear", &AppStrings::logClear},
      {u"log_clear_confirm", &AppStrings::logClearConfirm},
      {u"log_cleared", &AppStrings::logCleared},
      {u"log_management", &AppStrings::logManagement},
      {u"log_upload_about", &AppStrings::logUploadAbout},
      {u"log_upload_about_desc", &AppStrings::logUploadAboutDesc},
      {u"log_empty", &AppStrings::logEmpty},
      {u"user_label", &AppStrings::userLabel},
      {u"change_user", &AppStrings::changeUser},
      {u"quick_service", &AppStrings::quickService},
      {u"service_web_entry", &AppStrings::serviceWebEntry},
      {u"transport_tcp", &AppStrings::transportTcp},
      {u"transport_udp", &AppStrings::transportUdp},
      {u"local_split_routing", &AppStrings::localSplitRouting},
      {u"close_window_title", &AppStrings::closeWindowTitle},
      {u"close_window_message", &AppStrings::closeWindowMessage},
      {u"close_disconnect_and_exit", &AppStrings::closeDisconnectAndExit},
      {u"close_minimize_to_tray", &AppStrings::closeMinimizeToTray},
      {u"tray_show_window", &AppStrings::trayShowWindow},
      {u"tray_quit", &AppStrings::trayQuit},
      {u"language_pack", &AppStrings::languagePack},
      {u"language_pack_title", &AppStrings::languagePackTitle},
      {u"language_pack_desc", &AppStrings::languagePackDesc},
      {u"language_zh", &AppStrings::languageZh},
      {u"language_en", &AppStrings::languageEn},
      {u"language_es", &AppStrings::languageEs},
  };
  // A row lost while editing would quietly take its getter out of the test, so the number has to
  // be changed together with the table.
  EXPECT_EQ(std::size(pairs), 165u);
  for (const Pair& p : pairs) {
    const QString key = QString::fromUtf16(p.key);
    for (const AppStrings* table : kTables) {
      // A getter that reads a neighbouring key gives that key's text and differs from the direct
      // lookup. Running it on each table matters, because two keys may share a text in one
      // language and differ in another.
      EXPECT_EQ((table->*p.getter)(), (*table)[key]) << key.toStdString();
      // Needed beside the comparison above: when an entry is missing, getter and lookup both fall
      // back to the key and would agree with each other.
      EXPECT_NE((table->*p.getter)(), key);
    }
  }
}

TEST(AppStringsTest, TablesByLocaleAndByIndex) {
  // The locale is optional because having none is a case of its own, with another result than a
  // locale that has no table.
  struct Case {
    std::optional<QLocale> locale;
    AppLocale expected;
  };
  // No locale at all gives Chinese, but a known locale without a table, such as French, German or
  // the C locale, gives English. Script and territory play no part: zh_TW and traditional Chinese
  // still get the one Chinese table, and es_MX gets the Spanish one.
  const Case cases[] = {
      {std::nullopt, AppLocale::zh},
      {QLocale(QStringLiteral("zh_CN")), AppLocale::zh},
      {QLocale(QStringLiteral("zh_TW")), AppLocale::zh},
      {QLocale(QLocale::Chinese, QLocale::TraditionalHanScript, QLocale::AnyTerritory), AppLocale::zh},
      {QLocale(QStringLiteral("es_MX")), AppLocale::es},
      {QLocale(QStringLiteral("en_US")), AppLocale::en},
      {QLocale(QStringLiteral("fr_FR")), AppLocale::en},
      {QLocale(QStringLiteral("de")), AppLocale::en},
      {QLocale::c(), AppLocale::en},
  };
  // The label asks for the name only when a locale is present, since the first case has none to
  // read.
  for (const Case& c : cases)
    EXPECT_EQ(AppStrings::of(c.locale).locale(), c.expected)
        << (c.locale ? c.locale->name().toStdString() : "none");
  // The numbers follow a fixed order, Chinese, English, Spanish. Changing it would give another
  // language to any caller that holds on to an index.
  EXPECT_EQ(AppStrings::forIndex(0).locale(), AppLocale::zh);
  EXPECT_EQ(AppStrings::forIndex(1).locale(), AppLocale::en);
  EXPECT_EQ(AppStrings::forIndex(2).locale(), AppLocale::es);
  // An index past the end is accepted and gives the last table, so 7 has the same result as 2.
  EXPECT_EQ(AppStrings::forIndex(7).locale(), AppLocale::es);
  // The direct way in: a language value leads to the table that reports the same value, with no
  // fallback involved.
  EXPECT_EQ(AppStrings::forLocale(AppLocale::en).locale(), AppLocale::en);
}

TEST(AppLocaleLabelTest, NamesAndParsing) {
  EXPECT_EQ(AppLocaleLabel::name(AppLocale::es), QStringLiteral("es"));
  // toString adds the type's name in front, so its result is for reading and is not the bare code
  // that name() gives.
  EXPECT_EQ(AppLocaleLabel::toString(AppLocale::zh), QStringLiteral("AppLocale.zh"));
  // Parsing wants the exact code: capitals, a leading space, an empty text and an unknown language
  // all give no value, and so does having no text at all. Unlike the choice of a table, nothing
  // falls back to a default here, so the caller can tell an unusable code from a real one.
  const std::pair<std::optional<QString>, std::optional<AppLocale>> cases[] = {
      {QStringLiteral("zh"), AppLocale::zh}, {QStringLiteral("en"), AppLocale::en},
      {QStringLiteral("es"), AppLocale::es}, {QStringLiteral("EN"), std::nullopt},
      {QStringLiteral(" en"), std::nullopt}, {QString(), std::nullopt},
      {QStringLiteral("fr"), std::nullopt},  {std::nullopt, std::nullopt},
  };
  // The label uses value_or because the last case carries no text to print.
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(AppLocaleLabel::tryParse(text), expected) << text.value_or("(none)").toStdString();
}

}  // namespace
