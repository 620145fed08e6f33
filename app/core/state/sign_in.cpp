/*
 * Tries a sign-in against a list of service addresses and turns whatever went wrong into a kind
 * and a text for the user. The candidates are the entered address and the backup domains fetched
 * through it; each is bound to the repository before its login, and the first login that succeeds
 * ends the loop. The coroutines ask a callback after their awaits whether they still matter and
 * stop touching members once it says no. Failures are sorted by looking first at the exception's
 * type and status, then at words in its lower-cased text, so the order of the tests decides the
 * result.
 */
#include "app/core/state/sign_in.h"

#include "app/core/api/api_client.h"
#include "app/core/api/api_exception.h"
#include "app/core/i18n/app_strings.h"
#include "app/core/repositories/backend_repository.h"
#include "app/core/services/preferences_store.h"
#include "app/core/services/vpn_service.h"
#include "app/core/utils/dev_log.h"

namespace {

// The preferences key under which a persisted base is stored; under another name, bases stored
// before would no longer be found.
const char kApiBaseKey[] = "api_base_url";

// Failures sorted into what the add-service screen tells the user: the address cannot be
// reached, the credentials were refused, or anything else.

// Words of a refused SSL gateway login.
const char* const kGatewayRefusals[] = {
    "cstp_auth_failed",     "cstp auth",          "no webvpn",           "webvpn session cookie",
    "gateway authentication", "gatewat authentication", "authentication failed"};

// These are matched as substrings of a lower-cased text, so every entry must be lower case itself.
// A broad word such as "wrong" is usable only because the TLS words are tested before this list.
const char* const kCredentialWords[] = {
    "用户认证", "认证失败", "用户信息异常", "密码错误", "password",     "密码",        "credential",
    "unauthorized", "username", "用户名", "鉴权", "invalid user", "login failed", "wrong"};

// Counted only for an ApiException marked retryable. "网络" and "socket" are too general to mean an
// unreachable address without that mark, so they are missing from the list below.
const char* const kRetryableAddressWords[] = {"超时", "timeout", "网络", "socket", "unreachable"};

// Enough by themselves, whatever the type of the error, once a credentials failure has been ruled
// out.
const char* const kAddressWords[] = {
    "超时",           "timeout",          "网络不可用",        "unreachable",
    "failed host",    "connection refused", "connection reset", "socketexception",
    "timeoutexception", "handshakeexception", "failed host lookup", "network is unreachable"};

// What OpenSSL and Qt say about a TLS failure: the peer spoke no TLS ("wrong version number"), its
// certificate was refused, an alert came back. None of it is about the credentials.
const char* const kTlsWords[] = {"handshakeexception", "ssl handshake", "tls handshake",
                                 "wrong version number", "ssl routines", "certificate",
                                 "sslv3 alert", "tlsv1 alert", "unknown protocol"};

// Taking the array by reference lets N be deduced, so a list can grow without a count to maintain.
// The match is case-sensitive: callers pass a lower-cased haystack.
template <size_t N>
bool ContainsAny(const QString& haystack, const char* const (&words)[N]) {
  // The lists hold Chinese words, so each entry is decoded as UTF-8 and not as Latin-1.
  for (const char* w : words)
    if (haystack.contains(QString::fromUtf8(w))) return true;
  return false;
}

// Rethrows the stored exception to learn its type. The caller supplies the slot because the caught
// reference cannot be relied on after the handler; the returned pointer leads into that slot and
// is valid as long as the slot is. Null means a plain text error or another type.
template <typename E>
const E* As(const AppError& error, std::optional<E>& slot) {
  if (!error.exception) return nullptr;
  try {
    std::rethrow_exception(error.exception);
  } catch (const E& e) {
    slot.emplace(e);
    return &*slot;
  } catch (...) {
  }
  return nullptr;
}

std::optional<HttpTransportError::Kind> TransportKind(const AppError& error) {
  std::optional<HttpTransportError> e;
  if (const HttpTransportError* t = As(error, e)) return t->kind();
  return std::nullopt;
}

// A request that got no HTTP answer at all: nothing refused the credentials.
bool NoHttpAnswer(const AppError& error) {
  using K = HttpTransportError::Kind;
  const auto kind = TransportKind(error);
  return kind && (*kind == K::timeout || *kind == K::connection || *kind == K::tls ||
                  *kind == K::protocol);
}

// Unlike _errorMessageText, this uses the ApiException's full toString(). The specific handlers
// stand before std::exception so that it cannot take an error that has a text of its own.
QString TextForm(const AppError& error) {
  if (!error.exception) return error.text;
  try {
    std::rethrow_exception(error.exception);
  } catch (const ApiException& e) {
    return e.toString();
  } catch (const HttpTransportError& e) {
    return e.text();
  } catch (const ChannelError& e) {
    return e.text();
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  } catch (...) {
  }
  return QStringLiteral("unknown error");
}

}  // namespace

// The repository is held by reference and must outlive this object; the preferences are shared.
SignIn::SignIn(BackendRepository& repository, std::shared_ptr<PreferencesStore> preferences,
               std::function<QCoro::Task<bool>()> probeInternet)
    : _repository(repository),
      _preferences(std::move(preferences)),
      _probe(std::move(probeInternet)) {}

QCoro::Task<QStringList> SignIn::_apiBaseCandidatesForPortal(QString portal,
                                                             std::function<bool()> current) {
  QStringList candidates;
  const auto add = [&candidates](const QString& value) {
    const QString base = ApiClient::normalizeBaseUrl(value);
    if (!base.isEmpty() && !candidates.contains(base)) candidates.append(base);
  };
  // The entered address goes in first and before any request, so there is still a candidate when
  // the fetch below fails. Duplicates are compared after normalising, and the order of arrival is
  // kept.
  add(portal);
  try {
    const std::optional<ZuInfo> info = co_await _repository.fetchZuInfo(portal);
    if (!current()) co_return QStringList(candidates);
    if (info) {
      for (const QString& domain : info->backupDomains) {
        // The password would travel in clear to a host the service named, not the user.
        if (domain.trimmed().startsWith(QLatin1String("http://"), Qt::CaseInsensitive)) {
          DevLog("AppController", "skipping backup domain without TLS: " + domain.trimmed());
          continue;
        }
        add(domain);
      }
    }
  } catch (const std::exception& e) {
    // A failed fetch is no failed sign-in: the list then holds just the entered address.
    DevLog("AppController",
           "fetchZuInfo for candidates failed: " + QString::fromUtf8(e.what()));
  }
  co_return QStringList(candidates);
}

// An address that normalises to nothing leaves the current binding alone. The binding comes before
// the store, so a failed save is logged and the base still serves this run.
QCoro::Task<void> SignIn::_bindApiBase(QString base, bool persist) {
  const QString normalized = ApiClient::normalizeBaseUrl(base);
  if (normalized.isEmpty()) co_return;
  _repository.bindApiBase(normalized);
  if (!persist) co_return;
  try {
    _preferences->setString(kApiBaseKey, normalized);
  } catch (const std::exception& e) {
    DevLog("AppController", "saving api_base_url failed: " + QString::fromUtf8(e.what()));
  }
}

QCoro::Task<void> SignIn::_bindAndPersistApiBase(QString base) {
  co_await _bindApiBase(std::move(base), true);
}

QCoro::Task<std::optional<SignIn::Attempt>> SignIn::_signInOverCandidates(
    QString portal, QString preferred, QString password, QString username, QString label,
    std::function<bool()> current) {
  QStringList candidates = co_await _apiBaseCandidatesForPortal(portal, current);
  if (!current()) co_return std::nullopt;
  // The preferred base is moved to the front only if the portal offers it: with A, B, C and
  // preferred C the order becomes C, A, B. One that belongs to another portal is ignored.
  const QString first = ApiClient::normalizeBaseUrl(preferred);
  if (!first.isEmpty() && candidates.contains(first)) {
    candidates.removeAll(first);
    candidates.prepend(first);
  }
  // Read session first: if A fails and B signs in, both session and lastError are set. With no
  // candidates the loop never runs and both stay empty.
  Attempt attempt;
  for (const QString& candidate : candidates) {
    if (!current()) co_return std::nullopt;
    // Not persisted, since this candidate may still refuse the login; storing the winner is left
    // to the caller.
    co_await _bindApiBase(candidate, false);
    if (!current()) co_return std::nullopt;
    try {
      LoginSession session = co_await _repository.loginAndCreateSession(portal, password, username);
      if (!current()) co_return std::nullopt;
      attempt.session = std::move(session);
      attempt.winner = candidate;
      break;
    } catch (...) {
      // Asked before anything else in the handler, so an overtaken attempt neither logs nor
      // records its error.
      if (!current()) co_return std::nullopt;
      const AppError error = AppError::of(std::current_exception());
      DevLog("AppController",
             label + " candidate failed (" + candidate + "): " + _errorMessageText(error));
      // Each failure replaces the one before: a timeout on A and then a 401 on B report the 401.
      attempt.lastError = error;
    }
  }
  co_return std::optional<Attempt>(std::move(attempt));
}

QCoro::Task<std::optional<QString>> SignIn::resolveServiceAddress(QString address,
                                                                  const AppStrings& s,
                                                                  std::function<bool()> alive) {
  // Cleared first, so the kind of an earlier check does not outlast it; an empty address returns
  // its text with the kind still none.
  _addServiceErrorKind = AddServiceErrorKind::none;
  const QString trimmed = address.trimmed();
  if (trimmed.isEmpty()) co_return s[u"err_field_empty"];
  // Looked up before the first await, so s is not used after a suspension, when the caller's
  // strings might be gone.
  const QString unreachable = s[u"err_add_service_address_connect"];
  const bool online = co_await _probe();
  if (!alive()) co_return std::nullopt;
  if (!online) {
    _addServiceErrorKind = AddServiceErrorKind::addressConnect;
    co_return unreachable;
  }
  const std::optional<ZuInfo> info = co_await _repository.fetchZuInfo(trimmed);
  if (!alive()) co_return std::nullopt;
  // An answer without nodes counts as no service at this address, the same as no answer.
  if (!info || info->nodes.isEmpty()) {
    _addServiceErrorKind = AddServiceErrorKind::addressConnect;
    co_return unreachable;
  }
  co_return std::nullopt;
}

// The lower-cased text the word lists are matched against. For an ApiException with status 401 and
// message "Unauthorized" it is "401 unauthorized". A ChannelError contributes code, message and
// details, unless code and message are both empty.
QString SignIn::_errorHaystack(const AppError& error) {
  std::optional<ApiException> api;
  if (const ApiException* e = As(error, api))
    return ((e->statusCode ? QString::number(*e->statusCode) : QString()) + ' ' + e->message)
        .toLower();
  std::optional<ChannelError> channel;
  if (const ChannelError* e = As(error, channel)) {
    if (!e->code().isEmpty() || !e->message().isEmpty())
      return (e->code() + ' ' + e->message() + ' ' + e->details()).toLower();
  }
  return TextForm(error).toLower();
}

QString SignIn::_errorMessageText(const AppError& error) {
  std::optional<ApiException> api;
  if (const ApiException* e = As(error, api)) return e->message;
  return TextForm(error);
}

bool SignIn::_isCredentialsFailure(const AppError& error) {
  if (NoHttpAnswer(error)) return false;
  const QString haystack = _errorHaystack(error);
  if (ContainsAny(haystack, kGatewayRefusals)) return true;
  std::optional<ApiException> api;
  if (const ApiException* e = As(error, api); e && e->statusCode) {
    const int code = *e->statusCode;
    // 404 is left out because it speaks of the address rather than the login; such an error can
    // still match by its words below.
    if (code >= 400 && code <= 499 && code != 404) return true;
  }
  // "wrong version number" would otherwise read as "wrong" credentials.
  if (ContainsAny(haystack, kTlsWords)) return false;
  // Reached by other statuses too: a 500 whose message holds "密码错误" is still a credentials
  // failure.
  return ContainsAny(haystack, kCredentialWords);
}

bool SignIn::_isAddressConnectFailure(const AppError& error) {
  // Keeps the two kinds exclusive even when this is called without classify.
  if (_isCredentialsFailure(error)) return false;
  if (NoHttpAnswer(error)) return true;
  const QString haystack = _errorHaystack(error);
  std::optional<ApiException> api;
  if (const ApiException* e = As(error, api); e && e->retryable &&
                                              ContainsAny(haystack, kRetryableAddressWords))
    return true;
  if (ContainsAny(haystack, kAddressWords) || ContainsAny(haystack, kTlsWords)) return true;
  // "网络连接失败" passes here, as both words occur; "网络" alone does not.
  return haystack.contains(QStringLiteral("网络")) && haystack.contains(QStringLiteral("连接"));
}

SignInFailure SignIn::classify(const AppError& error, const AppStrings& s) {
  if (_isCredentialsFailure(error))
    return {AddServiceErrorKind::credentials, s[u"err_add_service_credentials"]};
  if (_isAddressConnectFailure(error))
    return {AddServiceErrorKind::addressConnect, s[u"err_add_service_address_connect"]};
  return {AddServiceErrorKind::generic, _loginFailedText(error, s)};
}

QString SignIn::_loginFailedText(const AppError& error, const AppStrings& s) {
  return s[u"err_login_failed"] + ": " + _errorMessageText(error);
}

QString SignIn::userFacingErrorMessage(const AppError& error, const AppStrings& s) {
  const SignInFailure failure = classify(error, s);
  if (failure.kind != AddServiceErrorKind::generic) return failure.text;
  const QString raw = error.isText() ? error.text : _errorMessageText(error);
  const QString lower = raw.toLower();
  // Shorter words than in kGatewayRefusals, so they catch more: "webvpn cookie missing" is generic
  // to classify, yet the user reads the credentials text.
  for (const char* w : {"cstp_auth", "webvpn", "authentication failed", "gatewat authentication"})
    if (lower.contains(QLatin1String(w))) return s[u"err_add_service_credentials"];
  return raw;
}
