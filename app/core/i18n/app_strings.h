// The app's texts: one constant key-to-text table per language, looked up by key or by getter.
// A key a table does not hold reads as the key itself, so a missing text shows, never crashes.
#pragma once

#include <QLocale>
#include <QString>
#include <QStringView>
#include <optional>
#include <span>

// The order is the index other parts rely on: zh 0, en 1, es 2.
enum class AppLocale { zh, en, es };

// Turns a language into its short name and back. name() and tryParse() undo each other for the
// three languages, so a preference written with one can be read with the other. toString() gives a
// different form, such as "AppLocale.en", which tryParse() does not accept.
struct AppLocaleLabel {
  // "zh", "en" or "es": the stored preference value.
  static QString name(AppLocale locale);
  // "AppLocale." followed by the name.
  static QString toString(AppLocale locale);
  // Exactly "zh", "en" or "es" (case-sensitive); anything else, or none, gives none.
  static std::optional<AppLocale> tryParse(const std::optional<QString>& text);
};

// One language's view of the shared text table. The constructor is private, so callers start from
// the static accessors, which hand out const references to three long-lived instances. An object
// carries only its language and has no setter: changing the app's language means switching to
// another instance, not altering the one in hand. Lookups by key and by getter read the same data,
// so they cannot disagree.
class AppStrings {
 public:
  // Each of these three returns the same object on every call, so the reference may be kept for
  // the whole run.
  static const AppStrings& zh();
  static const AppStrings& en();
  static const AppStrings& es();
  // Casts the language to its index and goes through forIndex(), so the order of the enum decides
  // the result: AppLocale::en is 1 and gives en().
  static const AppStrings& forLocale(AppLocale locale);
  // By the language's index: 0 zh, 1 en, any higher index es.
  static const AppStrings& forIndex(int index);
  // The tables for a widget's or the app's locale: a language code beginning with "zh" gives zh,
  // "es" gives es, any other gives en; no locale at all gives zh.
  static const AppStrings& of(const std::optional<QLocale>& locale);

  // Every key, in table order.
  static std::span<const QStringView> keys();

  // The language this object answers in, which after of() is the one settled on and not the one
  // asked for: a French locale yields an object whose locale() is en.
  AppLocale locale() const { return _locale; }

  // The key's text, or the key itself when the table has no such key.
  QString operator[](QStringView key) const;

  // Puts the argument in place of every "{transport}" in the text under "tray_transport". Each
  // translation must keep that marker spelt exactly so, braces included, or the value is missing
  // from the result.
  QString trayTransport(const QString& transport) const;
  // Does the same for "{duration}" in the text under "tray_connected_duration". The argument is
  // ready-made text: "01:05" is inserted as "01:05".
  QString trayConnectedDuration(const QString& duration) const;

  // From here to languageEs() the getters read one fixed key each. A new text takes a row in the
  // table, a declaration here and a definition in the source file; a call to a getter that is
  // declared but not defined fails at link time. The strings come back by value, yet they point at
  // the table's constant characters, so a call costs a search and no copy of the text.
  QString appTitle() const;
  QString cancel() const;
  QString confirm() const;
  QString retryLabel() const;
  QString navConnect() const;
  QString navZelmo() const;
  QString navSettings() const;
  QString loginUsername() const;
  QString loginPassword() const;
  QString connectButtonConnect() const;
  QString connectButtonDisconnect() const;
  QString connectButtonSwitching() const;
  QString connectButtonCheckingService() const;
  QString connectSelectNode() const;
  QString connectDownloadingRoute() const;
  QString settingsTitle() const;
  QString settingsLogUpload() const;
  QString settingsLogUploading() const;
  QString settingsLogUploadSuccess() const;
  QString settingsLogUploadFail() const;
  QString splitHint() const;
  QString splitAdd() const;
  QString splitEmpty() const;
  QString messagesOpen() const;
  QString openInSystemBrowser() const;
  QString connectExpiry() const;
  QString connectExpirySoon() const;
  QString connectExpired() const;
  QString aboutLocalSplit() const;
  QString aboutLocalSplitDesc() const;
  QString customRouteList() const;
  QString aboutCustomSplit() const;
  QString aboutCustomSplitDesc() const;
  QString addCustomRoute() const;
  QString aboutAddRoute() const;
  QString aboutAddRouteDesc() const;
  QString splitRouteName() const;
  QString splitRouteNameHint() const;
  QString splitIpLabel() const;
  QString splitDelete() const;
  QString aboutCollapse() const;
  QString aboutExpand() const;
  QString statusDisconnected() const;
  QString statusConnecting() const;
  QString statusConnected() const;
  QString statusDisconnecting() const;
  QString statusError() const;
  QString errFieldEmpty() const;
  QString errLoginFailed() const;
  QString errNeedRelogin() const;
  QString errConnectFailed() const;
  QString errNoNode() const;
  QString errSessionKicked() const;
  QString errSessionKickedHint() const;
  QString errSplitInvalid() const;
  QString errSplitDuplicate() const;
  QString speedTestStart() const;
  QString addServiceDescription() const;
  QString addServiceButton() const;
  QString addServiceWelcome() const;
  QString addServiceVerifyingDesc() const;
  QString addServiceAddress() const;
  QString addServiceUsername() const;
  QString addServicePassword() const;
  QString addNewService() const;
  QString siteDropdownLabel() const;
  QString nodeDropdownLabel() const;
  QString serviceWebTitle() const;
  QString serviceWebLoading() const;
  QString serviceWebError() const;
  QString updateDialogTitle() const;
  QString updateDialogContent() const;
  QString updateDialogDownload() const;
  QString updateDialogLater() const;
  QString updateDialogRequired() const;
  QString tutorialWelcome() const;
  QString tutorialStep1() const;
  QString tutorialStep2() const;
  QString tutorialStep3() const;
  QString tutorialDone() const;
  QString tutorialSkip() const;
  QString tutorialNext() const;
  QString addStep1Hint() const;
  QString addStep2HintUser() const;
  QString addStep2HintPwd() const;
  QString errServiceNotFound() const;
  QString errServiceAlreadyExists() const;
  QString errServiceAlreadyExistsOverwrite() const;
  QString errNetworkUnavailable() const;
  QString errAddServiceAddressConnect() const;
  QString errAddServiceCredentials() const;
  QString serviceManagement() const;
  QString deleteService() const;
  QString editServiceInfo() const;
  QString aboutDefaultService() const;
  QString aboutDefaultServiceDesc() const;
  QString customServiceName() const;
  QString customServiceNameHint() const;
  QString passwordLeaveBlankHint() const;
  QString addServiceEntry() const;
  QString serverAddress() const;
  QString noServices() const;
  QString deleteServiceConfirm() const;
  QString serviceDeleteOnlyBadge() const;
  QString serviceDeleteOnlyStatus() const;
  QString splitToggle() const;
  QString splitToggleDesc() const;
  QString externalControl() const;
  QString externalControlDesc() const;
  QString externalControlPrompt() const;
  QString generalSettings() const;
  QString trayManage() const;
  QString trayManageDesc() const;
  QString desktopOnly() const;
  QString autoConnect() const;
  QString autoConnectDesc() const;
  QString aboutZelmo() const;
  QString noticesTitle() const;
  QString noticesManage() const;
  QString noticesDone() const;
  QString noticesEmpty() const;
  QString noticesRefreshFailed() const;
  QString noticesHttpsOnly() const;
  QString noticesView() const;
  QString noticesMarkRead() const;
  QString noticesDeleteSelected() const;
  QString noticesDeleteAll() const;
  QString noticesDeleteAllConfirm() const;
  QString noticesCancel() const;
  QString noticesDelete() const;
  QString noticesKindInfo() const;
  QString noticesKindUrgent() const;
  QString noticesGotIt() const;
  QString aboutZelmoDesc() const;
  QString aboutZelmoTeam() const;
  QString visitZelmoWebsite() const;
  QString aboutZelmoEmail() const;
  QString aboutZelmoContact() const;
  QString logSelectService() const;
  QString logClear() const;
  QString logClearConfirm() const;
  QString logCleared() const;
  QString logManagement() const;
  QString logUploadAbout() const;
  QString logUploadAboutDesc() const;
  QString logEmpty() const;
  QString userLabel() const;
  QString changeUser() const;
  QString quickService() const;
  QString serviceWebEntry() const;
  QString transportTcp() const;
  QString transportUdp() const;
  QString localSplitRouting() const;
  QString closeWindowTitle() const;
  QString closeWindowMessage() const;
  QString closeDisconnectAndExit() const;
  QString closeMinimizeToTray() const;
  QString trayShowWindow() const;
  QString trayQuit() const;
  QString languagePack() const;
  QString languagePackTitle() const;
  QString languagePackDesc() const;
  // Gives the table's text for a language, written in this object's own language, and does not
  // switch anything.
  QString languageZh() const;
  QString languageEn() const;
  QString languageEs() const;

 private:
  // Loads and checks no text, so building an object cannot fail over a missing key; that shows
  // only at lookup.
  explicit AppStrings(AppLocale locale) : _locale(locale) {}

  // Picks the column that operator[] reads. It is set once here, and the accessors return const
  // references, so the shared instances can be read from several threads without a lock.
  AppLocale _locale;
};
