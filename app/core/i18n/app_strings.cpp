/*
 * Turns a text key into its text in one of three languages. The row numbers of the shared table
 * are sorted by key and checked for duplicates at compile time, and a lookup is a binary search
 * over that order. An AppStrings object carries just its language, which picks the column of the
 * row found; the named getters go through operator[] with a fixed key, and the two that take an
 * argument then fill a placeholder. Callers reach one of three shared objects by AppLocale, by
 * index or by QLocale.
 */
#include "app/core/i18n/app_strings.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>

#include "app/core/i18n/app_strings_table.h"

namespace {

using app_strings_table::kRows;
// The arrays below take their length from the table, so a row added there needs no count changed
// here.
constexpr std::size_t kCount = std::size(kRows);

// Row numbers sorted by key, so a lookup is a binary search over constant data.
constexpr std::array<int, kCount> SortedRows() {
  std::array<int, kCount> order{};
  for (std::size_t i = 0; i < kCount; ++i) order[i] = static_cast<int>(i);
  // Compares keys by UTF-16 code unit, not by any language's alphabet. FindRow searches with the
  // same comparison; the two must stay alike, or lookups would miss keys that exist.
  std::sort(order.begin(), order.end(), [](int a, int b) { return kRows[a].key < kRows[b].key; });
  return order;
}
// Being constexpr, the order is worked out by the compiler: nothing is sorted at start-up, and
// lookups need no lock because the array does not change.
constexpr std::array<int, kCount> kSorted = SortedRows();

// Comparing neighbours is enough, because equal keys end up side by side once sorted. Keys c, a, c
// in rows 0, 1, 2 sort to a, c, c, and the last pair gives false. The loop starts at 1 since each
// step looks back one place, so a table of one row passes.
constexpr bool KeysUnique() {
  for (std::size_t i = 1; i < kCount; ++i)
    if (kRows[kSorted[i - 1]].key == kRows[kSorted[i]].key) return false;
  return true;
}
// Stops the build on a duplicate key. Without this, a lookup would return just one of the rows,
// and which one would depend on how the sort left the equal keys.
static_assert(KeysUnique(), "a key appears twice in the text tables");

// Follows the table's row order, not the sorted one, so entry i is the key of row i. The views
// point at the table's own characters and carry their length, so no terminating zero is relied on.
constexpr std::array<QStringView, kCount> KeyViews() {
  std::array<QStringView, kCount> keys{};
  for (std::size_t i = 0; i < kCount; ++i)
    keys[i] = QStringView(kRows[i].key.data(), static_cast<qsizetype>(kRows[i].key.size()));
  return keys;
}
constexpr std::array<QStringView, kCount> kKeys = KeyViews();

// Gives the row whose whole key equals the one asked for, or nullptr when there is none. The
// pointer refers to the constant table: it stays valid for the whole run and is not the caller's
// to free.
const app_strings_table::TextRow* FindRow(QStringView key) {
  // The same UTF-16 units under the standard view type, so that they compare directly with the
  // table's keys. The length goes along because a QStringView need not end in a zero.
  const std::u16string_view wanted(key.utf16(), static_cast<std::size_t>(key.size()));
  // Finds the first row whose key is not less than the wanted one, which is not yet a match. With
  // just the keys cancel, confirm and retry, a search for "close" lands on confirm, and the
  // equality test below turns that into nullptr.
  const auto* it = std::lower_bound(kSorted.begin(), kSorted.end(), wanted,
                                    [](int row, std::u16string_view k) { return kRows[row].key < k; });
  // The end check has to come first: a key greater than every key in the table yields end(), which
  // must not be dereferenced.
  if (it == kSorted.end() || kRows[*it].key != wanted) return nullptr;
  return &kRows[*it];
}

// Points at the constant text; nothing is copied.
QString Constant(std::u16string_view text) {
  // fromRawData leaves the characters where they are, so they must outlive every QString made from
  // them. The table's constant data does; a temporary buffer would not. Changing a returned string
  // makes Qt copy the characters first, so the table itself is not written to.
  return QString::fromRawData(reinterpret_cast<const QChar*>(text.data()),
                              static_cast<qsizetype>(text.size()));
}

// Takes the text by value, so a replacement happens in a copy and not in the table's characters.
// Every occurrence of the placeholder is replaced, and a text without it comes back as it was.
// Inserted values are not scanned again, so a value that itself contains the placeholder is not
// expanded a second time.
QString Replaced(QString text, const QString& placeholder, const QString& value) {
  return text.replace(placeholder, value);
}

}  // namespace

// These names go into the stored preference and into the QLocale that LocaleController builds.
// Altering one would make tryParse() reject a preference stored under the old name.
QString AppLocaleLabel::name(AppLocale locale) {
  switch (locale) {
    case AppLocale::zh: return QStringLiteral("zh");
    case AppLocale::en: return QStringLiteral("en");
    case AppLocale::es: return QStringLiteral("es");
  }
  // Reached only for a value outside the enumerators, such as a bad cast from an integer; it falls
  // back to zh, as forIndex() does for a negative index.
  return QStringLiteral("zh");
}

QString AppLocaleLabel::toString(AppLocale locale) {
  return QStringLiteral("AppLocale.") + name(locale);
}

std::optional<AppLocale> AppLocaleLabel::tryParse(const std::optional<QString>& text) {
  if (!text) return std::nullopt;
  // Compares with name(), which also supplies the value to be stored, so both directions share one
  // spelling: "en" gives AppLocale::en, while "EN" and "en_US" give none. A new language has to be
  // added to this list as well.
  for (AppLocale l : {AppLocale::zh, AppLocale::en, AppLocale::es})
    if (*text == name(l)) return l;
  return std::nullopt;
}

// The object is built on the first call, once even if several threads arrive together, and the
// same reference is returned from then on. It holds no text of its own, so the three instances
// cost next to nothing. en() and es() work the same way.
const AppStrings& AppStrings::zh() {
  static const AppStrings table(AppLocale::zh);
  return table;
}

const AppStrings& AppStrings::en() {
  static const AppStrings table(AppLocale::en);
  return table;
}

const AppStrings& AppStrings::es() {
  static const AppStrings table(AppLocale::es);
  return table;
}

// Depends on the order of the enumerators. Reordering them would hand out the wrong language, and
// a fourth one would get es until forIndex() has a case for it.
const AppStrings& AppStrings::forLocale(AppLocale locale) {
  return forIndex(static_cast<int>(locale));
}

// No index is rejected: -1 and 0 give zh, 1 gives en, and 2 or 9 gives es.
const AppStrings& AppStrings::forIndex(int index) {
  if (index <= 0) return zh();
  if (index == 1) return en();
  return es();
}

const AppStrings& AppStrings::of(const std::optional<QLocale>& locale) {
  if (!locale) return zh();
  // Only the language part counts, so the region plays no role: es_MX becomes "es" and zh_TW
  // becomes "zh". A French locale becomes "fr", matches neither prefix and ends up with en. Lower
  // case is needed because the prefix tests are case-sensitive.
  const QString code = QLocale::languageToCode(locale->language()).toLower();
  if (code.startsWith(u"zh")) return zh();
  if (code.startsWith(u"es")) return es();
  return en();
}

// The span covers a constant array, so it and the views in it may be kept for the whole run.
std::span<const QStringView> AppStrings::keys() { return kKeys; }

// FindRow picks the row and this object's language picks the column. As the three texts share one
// row, a key is known in all the languages or in none. An empty text in a row is returned as it
// stands; only an unknown key falls back to the key.
QString AppStrings::operator[](QStringView key) const {
  const auto* row = FindRow(key);
  // toString() copies the characters, unlike Constant(): the view may point at a buffer that the
  // caller drops right after the call.
  if (!row) return key.toString();
  switch (_locale) {
    case AppLocale::zh: return Constant(row->zh);
    case AppLocale::en: return Constant(row->en);
    case AppLocale::es: return Constant(row->es);
  }
  // The three shared objects never get here, as each holds one of the enumerators; the line gives
  // the function a result on the path past the switch.
  return key.toString();
}

// A text such as "via {transport}" with the argument "TCP" gives "via TCP". If the key were
// missing from the table, the lookup would give "tray_transport", which has no placeholder, and
// the argument would not appear.
QString AppStrings::trayTransport(const QString& transport) const {
  return Replaced((*this)[u"tray_transport"], QStringLiteral("{transport}"), transport);
}

// The duration is inserted exactly as given, so any formatting or unit has to be in the argument
// or in the translated text.
QString AppStrings::trayConnectedDuration(const QString& duration) const {
  return Replaced((*this)[u"tray_connected_duration"], QStringLiteral("{duration}"), duration);
}

// From here on a getter hands one fixed key to operator[]. A misspelt getter at a call site fails
// to compile, but a misspelt key in a body compiles and shows up on screen as the key itself.
// Renaming a key in the table means changing its getter here too.
QString AppStrings::appTitle() const { return (*this)[u"app_title"]; }
QString AppStrings::cancel() const { return (*this)[u"cancel"]; }
QString AppStrings::confirm() const { return (*this)[u"confirm"]; }
// The key is "retry", not "retry_label", so searching the table for the getter's name does not
// find it.
QString AppStrings::retryLabel() const { return (*this)[u"retry"]; }
QString AppStrings::navConnect() const { return (*this)[u"nav_connect"]; }
QString AppStrings::navZelmo() const { return (*this)[u"nav_zelmo"]; }
QString AppStrings::navSettings() const { return (*this)[u"nav_settings"]; }
QString AppStrings::loginUsername() const { return (*this)[u"login_username"]; }
// Returns a text from the table, as addServicePassword() does; no user's password passes through
// this class.
QString AppStrings::loginPassword() const { return (*this)[u"login_password"]; }
// This getter and the next three shorten "button" to "btn" in the key. Together with retryLabel()
// they are the only getters without an argument whose key is not simply the getter's name in snake
// case.
QString AppStrings::connectButtonConnect() const { return (*this)[u"connect_btn_connect"]; }
QString AppStrings::connectButtonDisconnect() const { return (*this)[u"connect_btn_disconnect"]; }
QString AppStrings::connectButtonSwitching() const { return (*this)[u"connect_btn_switching"]; }
QString AppStrings::connectButtonCheckingService() const { return (*this)[u"connect_btn_checking_service"]; }
QString AppStrings::connectSelectNode() const { return (*this)[u"connect_select_node"]; }
QString AppStrings::connectDownloadingRoute() const { return (*this)[u"connect_downloading_route"]; }
QString AppStrings::settingsTitle() const { return (*this)[u"settings_title"]; }
QString AppStrings::settingsLogUpload() const { return (*this)[u"settings_log_upload"]; }
// This text and the next two have separate keys; no upload state is kept here, so the caller picks
// the one that fits.
QString AppStrings::settingsLogUploading() const { return (*this)[u"settings_log_uploading"]; }
QString AppStrings::settingsLogUploadSuccess() const { return (*this)[u"settings_log_upload_success"]; }
QString AppStrings::settingsLogUploadFail() const { return (*this)[u"settings_log_upload_fail"]; }
QString AppStrings::splitHint() const { return (*this)[u"split_hint"]; }
QString AppStrings::splitAdd() const { return (*this)[u"split_add"]; }
QString AppStrings::splitEmpty() const { return (*this)[u"split_empty"]; }
QString AppStrings::messagesOpen() const { return (*this)[u"messages_open"]; }
QString AppStrings::openInSystemBrowser() const { return (*this)[u"open_in_system_browser"]; }
// This key is also the beginning of the next one, "connect_expiry_soon". The lookup does not mix
// them up, because whole keys are compared and the shorter one sorts first.
QString AppStrings::connectExpiry() const { return (*this)[u"connect_expiry"]; }
QString AppStrings::connectExpirySoon() const { return (*this)[u"connect_expiry_soon"]; }
QString AppStrings::connectExpired() const { return (*this)[u"connect_expired"]; }
QString AppStrings::aboutLocalSplit() const { return (*this)[u"about_local_split"]; }
// A description is a table entry of its own, tied to its title only by the "_desc" ending.
// Removing or rewording one leaves the other untouched.
QString AppStrings::aboutLocalSplitDesc() const { return (*this)[u"about_local_split_desc"]; }
QString AppStrings::customRouteList() const { return (*this)[u"custom_route_list"]; }
QString AppStrings::aboutCustomSplit() const { return (*this)[u"about_custom_split"]; }
QString AppStrings::aboutCustomSplitDesc() const { return (*this)[u"about_custom_split_desc"]; }
QString AppStrings::addCustomRoute() const { return (*this)[u"add_custom_route"]; }
QString AppStrings::aboutAddRoute() const { return (*this)[u"about_add_route"]; }
QString AppStrings::aboutAddRouteDesc() const { return (*this)[u"about_add_route_desc"]; }
QString AppStrings::splitRouteName() const { return (*this)[u"split_route_name"]; }
QString AppStrings::splitRouteNameHint() const { return (*this)[u"split_route_name_hint"]; }
QString AppStrings::splitIpLabel() const { return (*this)[u"split_ip_label"]; }
QString AppStrings::splitDelete() const { return (*this)[u"split_delete"]; }
QString AppStrings::aboutCollapse() const { return (*this)[u"about_collapse"]; }
QString AppStrings::aboutExpand() const { return (*this)[u"about_expand"]; }
// Nothing here maps a connection state to one of the five status getters. A further state needs a
// key and a getter here, and a choice in the code that shows it.
QString AppStrings::statusDisconnected() const { return (*this)[u"status_disconnected"]; }
QString AppStrings::statusConnecting() const { return (*this)[u"status_connecting"]; }
QString AppStrings::statusConnected() const { return (*this)[u"status_connected"]; }
QString AppStrings::statusDisconnecting() const { return (*this)[u"status_disconnecting"]; }
QString AppStrings::statusError() const { return (*this)[u"status_error"]; }
// The err getters return plain display text, with no error code. Code that decides what to do next
// should not compare these strings, since they change with the language.
QString AppStrings::errFieldEmpty() const { return (*this)[u"err_field_empty"]; }
QString AppStrings::errLoginFailed() const { return (*this)[u"err_login_failed"]; }
QString AppStrings::errNeedRelogin() const { return (*this)[u"err_need_relogin"]; }
QString AppStrings::errConnectFailed() const { return (*this)[u"err_connect_failed"]; }
QString AppStrings::errNoNode() const { return (*this)[u"err_no_node"]; }
QString AppStrings::errSessionKicked() const { return (*this)[u"err_session_kicked"]; }
QString AppStrings::errSessionKickedHint() const { return (*this)[u"err_session_kicked_hint"]; }
QString AppStrings::errSplitInvalid() const { return (*this)[u"err_split_invalid"]; }
QString AppStrings::errSplitDuplicate() const { return (*this)[u"err_split_duplicate"]; }
QString AppStrings::speedTestStart() const { return (*this)[u"speed_test_start"]; }
QString AppStrings::addServiceDescription() const { return (*this)[u"add_service_description"]; }
QString AppStrings::addServiceButton() const { return (*this)[u"add_service_button"]; }
QString AppStrings::addServiceWelcome() const { return (*this)[u"add_service_welcome"]; }
QString AppStrings::addServiceVerifyingDesc() const { return (*this)[u"add_service_verifying_desc"]; }
QString AppStrings::addServiceAddress() const { return (*this)[u"add_service_address"]; }
QString AppStrings::addServiceUsername() const { return (*this)[u"add_service_username"]; }
QString AppStrings::addServicePassword() const { return (*this)[u"add_service_password"]; }
QString AppStrings::addNewService() const { return (*this)[u"add_new_service"]; }
QString AppStrings::siteDropdownLabel() const { return (*this)[u"site_dropdown_label"]; }
QString AppStrings::nodeDropdownLabel() const { return (*this)[u"node_dropdown_label"]; }
QString AppStrings::serviceWebTitle() const { return (*this)[u"service_web_title"]; }
QString AppStrings::serviceWebLoading() const { return (*this)[u"service_web_loading"]; }
QString AppStrings::serviceWebError() const { return (*this)[u"service_web_error"]; }
QString AppStrings::updateDialogTitle() const { return (*this)[u"update_dialog_title"]; }
// Returned as stored: unlike trayTransport(), the getters without an argument fill no placeholder,
// so a marker in such a text would reach the caller with its braces still in it.
QString AppStrings::updateDialogContent() const { return (*this)[u"update_dialog_content"]; }
QString AppStrings::updateDialogDownload() const { return (*this)[u"update_dialog_download"]; }
QString AppStrings::updateDialogLater() const { return (*this)[u"update_dialog_later"]; }
QString AppStrings::updateDialogRequired() const { return (*this)[u"update_dialog_required"]; }
QString AppStrings::tutorialWelcome() const { return (*this)[u"tutorial_welcome"]; }
// The steps are numbered in the keys and not held in a list, so a further step takes a new row, a
// new getter and a caller that shows it.
QString AppStrings::tutorialStep1() const { return (*this)[u"tutorial_step1"]; }
QString AppStrings::tutorialStep2() const { return (*this)[u"tutorial_step2"]; }
QString AppStrings::tutorialStep3() const { return (*this)[u"tutorial_step3"]; }
QString AppStrings::tutorialDone() const { return (*this)[u"tutorial_done"]; }
QString AppStrings::tutorialSkip() const { return (*this)[u"tutorial_skip"]; }
QString AppStrings::tutorialNext() const { return (*this)[u"tutorial_next"]; }
QString AppStrings::addStep1Hint() const { return (*this)[u"add_step1_hint"]; }
QString AppStrings::addStep2HintUser() const { return (*this)[u"add_step2_hint_user"]; }
QString AppStrings::addStep2HintPwd() const { return (*this)[u"add_step2_hint_pwd"]; }
QString AppStrings::errServiceNotFound() const { return (*this)[u"err_service_not_found"]; }
QString AppStrings::errServiceAlreadyExists() const { return (*this)[u"err_service_already_exists"]; }
QString AppStrings::errServiceAlreadyExistsOverwrite() const { return (*this)[u"err_service_already_exists_overwrite"]; }
QString AppStrings::errNetworkUnavailable() const { return (*this)[u"err_network_unavailable"]; }
QString AppStrings::errAddServiceAddressConnect() const { return (*this)[u"err_add_service_address_connect"]; }
QString AppStrings::errAddServiceCredentials() const { return (*this)[u"err_add_service_credentials"]; }
QString AppStrings::serviceManagement() const { return (*this)[u"service_management"]; }
QString AppStrings::deleteService() const { return (*this)[u"delete_service"]; }
QString AppStrings::editServiceInfo() const { return (*this)[u"edit_service_info"]; }
QString AppStrings::aboutDefaultService() const { return (*this)[u"about_default_service"]; }
QString AppStrings::aboutDefaultServiceDesc() const { return (*this)[u"about_default_service_desc"]; }
QString AppStrings::customServiceName() const { return (*this)[u"custom_service_name"]; }
QString AppStrings::customServiceNameHint() const { return (*this)[u"custom_service_name_hint"]; }
QString AppStrings::passwordLeaveBlankHint() const { return (*this)[u"password_leave_blank_hint"]; }
QString AppStrings::addServiceEntry() const { return (*this)[u"add_service_entry"]; }
QString AppStrings::serverAddress() const { return (*this)[u"server_address"]; }
QString AppStrings::noServices() const { return (*this)[u"no_services"]; }
// Takes no service name, so the text is the same whichever service is meant, unless the caller
// adds to it.
QString AppStrings::deleteServiceConfirm() const { return (*this)[u"delete_service_confirm"]; }
QString AppStrings::serviceDeleteOnlyBadge() const { return (*this)[u"service_delete_only_badge"]; }
QString AppStrings::serviceDeleteOnlyStatus() const { return (*this)[u"service_delete_only_status"]; }
QString AppStrings::splitToggle() const { return (*this)[u"split_toggle"]; }
QString AppStrings::splitToggleDesc() const { return (*this)[u"split_toggle_desc"]; }
QString AppStrings::externalControl() const { return (*this)[u"external_control"]; }
QString AppStrings::externalControlDesc() const { return (*this)[u"external_control_desc"]; }
QString AppStrings::externalControlPrompt() const { return (*this)[u"external_control_prompt"]; }
QString AppStrings::generalSettings() const { return (*this)[u"general_settings"]; }
QString AppStrings::trayManage() const { return (*this)[u"tray_manage"]; }
QString AppStrings::trayManageDesc() const { return (*this)[u"tray_manage_desc"]; }
QString AppStrings::desktopOnly() const { return (*this)[u"desktop_only"]; }
QString AppStrings::autoConnect() const { return (*this)[u"auto_connect"]; }
QString AppStrings::autoConnectDesc() const { return (*this)[u"auto_connect_desc"]; }
QString AppStrings::aboutZelmo() const { return (*this)[u"about_zelmo"]; }
QString AppStrings::noticesTitle() const { return (*this)[u"notices_title"]; }
QString AppStrings::noticesManage() const { return (*this)[u"notices_manage"]; }
QString AppStrings::noticesDone() const { return (*this)[u"notices_done"]; }
QString AppStrings::noticesEmpty() const { return (*this)[u"notices_empty"]; }
QString AppStrings::noticesRefreshFailed() const { return (*this)[u"notices_refresh_failed"]; }
QString AppStrings::noticesHttpsOnly() const { return (*this)[u"notices_https_only"]; }
QString AppStrings::noticesView() const { return (*this)[u"notices_view"]; }
QString AppStrings::noticesMarkRead() const { return (*this)[u"notices_mark_read"]; }
QString AppStrings::noticesDeleteSelected() const { return (*this)[u"notices_delete_selected"]; }
QString AppStrings::noticesDeleteAll() const { return (*this)[u"notices_delete_all"]; }
QString AppStrings::noticesDeleteAllConfirm() const { return (*this)[u"notices_delete_all_confirm"]; }
// Has its own key apart from cancel(), so rewording one does not reword the other. noticesDelete()
// and splitDelete() are separate in the same way.
QString AppStrings::noticesCancel() const { return (*this)[u"notices_cancel"]; }
QString AppStrings::noticesDelete() const { return (*this)[u"notices_delete"]; }
QString AppStrings::noticesKindInfo() const { return (*this)[u"notices_kind_info"]; }
QString AppStrings::noticesKindUrgent() const { return (*this)[u"notices_kind_urgent"]; }
QString AppStrings::noticesGotIt() const { return (*this)[u"notices_got_it"]; }
// Belongs with aboutZelmo() above the notices getters; the order of the getters has no effect on
// lookups.
QString AppStrings::aboutZelmoDesc() const { return (*this)[u"about_zelmo_desc"]; }
QString AppStrings::aboutZelmoTeam() const { return (*this)[u"about_zelmo_team"]; }
QString AppStrings::visitZelmoWebsite() const { return (*this)[u"visit_zelmo_website"]; }
QString AppStrings::aboutZelmoEmail() const { return (*this)[u"about_zelmo_email"]; }
QString AppStrings::aboutZelmoContact() const { return (*this)[u"about_zelmo_contact"]; }
QString AppStrings::logSelectService() const { return (*this)[u"log_select_service"]; }
QString AppStrings::logClear() const { return (*this)[u"log_clear"]; }
QString AppStrings::logClearConfirm() const { return (*this)[u"log_clear_confirm"]; }
QString AppStrings::logCleared() const { return (*this)[u"log_cleared"]; }
QString AppStrings::logManagement() const { return (*this)[u"log_management"]; }
QString AppStrings::logUploadAbout() const { return (*this)[u"log_upload_about"]; }
QString AppStrings::logUploadAboutDesc() const { return (*this)[u"log_upload_about_desc"]; }
QString AppStrings::logEmpty() const { return (*this)[u"log_empty"]; }
QString AppStrings::userLabel() const { return (*this)[u"user_label"]; }
QString AppStrings::changeUser() const { return (*this)[u"change_user"]; }
QString AppStrings::quickService() const { return (*this)[u"quick_service"]; }
QString AppStrings::serviceWebEntry() const { return (*this)[u"service_web_entry"]; }
QString AppStrings::transportTcp() const { return (*this)[u"transport_tcp"]; }
QString AppStrings::transportUdp() const { return (*this)[u"transport_udp"]; }
QString AppStrings::localSplitRouting() const { return (*this)[u"local_split_routing"]; }
QString AppStrings::closeWindowTitle() const { return (*this)[u"close_window_title"]; }
QString AppStrings::closeWindowMessage() const { return (*this)[u"close_window_message"]; }
QString AppStrings::closeDisconnectAndExit() const { return (*this)[u"close_disconnect_and_exit"]; }
QString AppStrings::closeMinimizeToTray() const { return (*this)[u"close_minimize_to_tray"]; }
// As with the other getters, the string is fixed at the time of the call. A menu or label set from
// it does not follow a later change of language until it is set again from the new language's
// object.
QString AppStrings::trayShowWindow() const { return (*this)[u"tray_show_window"]; }
QString AppStrings::trayQuit() const { return (*this)[u"tray_quit"]; }
QString AppStrings::languagePack() const { return (*this)[u"language_pack"]; }
QString AppStrings::languagePackTitle() const { return (*this)[u"language_pack_title"]; }
QString AppStrings::languagePackDesc() const { return (*this)[u"language_pack_desc"]; }
// Language names are looked up like any other text: zh().languageEn() reads the zh column of
// "language_en", and en().languageEn() the en column. The bare code "en" comes from
// AppLocaleLabel::name() instead.
QString AppStrings::languageZh() const { return (*this)[u"language_zh"]; }
QString AppStrings::languageEn() const { return (*this)[u"language_en"]; }
QString AppStrings::languageEs() const { return (*this)[u"language_es"]; }
