// Signing in to a service: the API bases to try and the one loop over them that a sign-in and a
// switch share, the binding of the base that won, the check of a new address, and the sorting of
// a failure into its kind and the text the user reads. It keeps the kind of the last failure and
// whether the silent sign-in at start runs; the session it yields is the controller's to take.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

#include "app/core/models/auth_models.h"
#include "app/core/models/model_enums.h"
#include "app/core/state/app_error.h"

class AppStrings;
class BackendRepository;
class PreferencesStore;

// How a sign-in ended. Overtaken: another operation made another session current (or the
// controller went) before it ended; it then wrote nothing of its own into that session.
enum class SignInOutcome { signedIn, failed, overtaken };

// A failed sign-in as it is shown: its kind and the one text for it.
struct SignInFailure {
  AddServiceErrorKind kind = AddServiceErrorKind::generic;
  QString text;
};

class SignIn {
 public:
  // A sign-in over the candidates: the session of the first that took it, else the last error.
  struct Attempt {
    std::optional<LoginSession> session;
    QString winner;
    std::optional<AppError> lastError;
  };

  // probeInternet: whether the internet is reachable at all, asked before an address check.
  SignIn(BackendRepository& repository, std::shared_ptr<PreferencesStore> preferences,
         std::function<QCoro::Task<bool>()> probeInternet);

  AddServiceErrorKind addServiceErrorKind() const { return _addServiceErrorKind; }
  bool isAutoLoggingIn() const { return _isAutoLoggingIn; }
  void setAddServiceErrorKind(AddServiceErrorKind kind) { _addServiceErrorKind = kind; }
  void setAutoLoggingIn(bool on) { _isAutoLoggingIn = on; }

  // The service address, then its backup domains with TLS, each once and normalised. Stops
  // early, with the list so far, once current turns false.
  QCoro::Task<QStringList> _apiBaseCandidatesForPortal(QString portal,
                                                       std::function<bool()> current);
  QCoro::Task<void> _bindApiBase(QString base, bool persist);
  QCoro::Task<void> _bindAndPersistApiBase(QString base);
  // Each candidate of the portal in turn (preferred first when it is one of them), bound without
  // persisting, until one signs in. None once current turns false: the caller then stops, as
  // this part may be gone. label names the operation in the diagnostics.
  QCoro::Task<std::optional<Attempt>> _signInOverCandidates(QString portal, QString preferred,
                                                            QString password, QString username,
                                                            QString label,
                                                            std::function<bool()> current);

  // An error text, or none when the address answers as a service with nodes; sets the kind
  // only. None as well once alive turns false.
  QCoro::Task<std::optional<QString>> resolveServiceAddress(QString address, const AppStrings& s,
                                                            std::function<bool()> alive);

  // The first that fits: credentials, address, else generic with "Login failed: " and the reason.
  static SignInFailure classify(const AppError& error, const AppStrings& s);
  // "Login failed: " and the reason, unclassified (what a switch reports).
  static QString _loginFailedText(const AppError& error, const AppStrings& s);
  // classify's text for credentials and address failures; else the bare reason, unless it holds
  // a word of a refused gateway login.
  static QString userFacingErrorMessage(const AppError& error, const AppStrings& s);
  static bool _isCredentialsFailure(const AppError& error);
  static bool _isAddressConnectFailure(const AppError& error);
  static QString _errorHaystack(const AppError& error);
  // The ApiException's message, else the error's text form.
  static QString _errorMessageText(const AppError& error);

 private:
  friend struct AppControllerTestAccess;

  BackendRepository& _repository;
  std::shared_ptr<PreferencesStore> _preferences;
  std::function<QCoro::Task<bool>()> _probe;
  AddServiceErrorKind _addServiceErrorKind = AddServiceErrorKind::none;
  bool _isAutoLoggingIn = false;
};
