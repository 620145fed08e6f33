// Sign-in failures sorted into what the add-service screen tells the user: the address cannot be
// reached, the credentials were refused, or anything else.
#include "app/core/api/api_exception.h"
#include "app/core/services/vpn_service.h"
#include "app/core/state/app_controller.h"

namespace {

// Words of a refused SSL gateway login.
const char* const kGatewayRefusals[] = {
    "cstp_auth_failed",     "cstp auth",          "no webvpn",           "webvpn session cookie",
    "gateway authentication", "gatewat authentication", "authentication failed"};

// Tried last in _isCredentialsFailure because words such as "wrong" or "password" are so broad.
// Entries must be lower case: the text is lowered first and the search is case-sensitive.
const char* const kCredentialWords[] = {
    "用户认证", "认证失败", "用户信息异常", "密码错误", "password",     "密码",        "credential",
    "unauthorized", "username", "用户名", "鉴权", "invalid user", "login failed", "wrong"};

// These count only for an ApiException marked retryable. Elsewhere "网络" needs "连接" in the same
// text to mean an unreachable address.
const char* const kRetryableAddressWords[] = {"超时", "timeout", "网络", "socket", "unreachable"};

const char* const kAddressWords[] = {
    "超时",           "timeout",          "网络不可用",        "unreachable",
    "failed host",    "connection refused", "connection reset", "socketexception",
    "timeoutexception", "handshakeexception", "failed host lookup", "network is unreachable"};

// What OpenSSL and Qt say about a TLS failure: the peer spoke no TLS ("wrong version number"), its
// certificate was refused, an alert came back. None of it is about the credentials.
const char* const kTlsWords[] = {"handshakeexception", "ssl handshake", "tls handshake",
                                 "wrong version number", "ssl routines", "certificate",
                                 "sslv3 alert", "tlsv1 alert", "unknown protocol"};

// The array is taken by reference so that its length is deduced; a list can grow without a count
// to maintain.
template <size_t N>
bool ContainsAny(const QString& haystack, const char* const (&words)[N]) {
  for (const char* w : words)
    if (haystack.contains(QString::fromUtf8(w))) return true;
  return false;
}

// An exception_ptr shows its type only by being rethrown. The match is copied into the caller's
// slot, so the returned pointer outlives the handler and stays valid as long as the slot does. A
// text-only error or another type gives null.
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

// The specific types stand before std::exception, whose handler would otherwise take those derived
// from it and lose their own text form.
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

// Builds the lower-case text that the word lists are searched in. An ApiException with status 401
// and message "Unauthorized" becomes "401 unauthorized". A ChannelError with neither code nor
// message falls through to its general text form.
QString AppController::_errorHaystack(const AppError& error) {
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

// Meant for display, so it keeps the case and, for an ApiException, leaves out the status code
// that _errorHaystack puts in front.
QString AppController::_errorMessageText(const AppError& error) {
  std::optional<ApiException> api;
  if (const ApiException* e = As(error, api)) return e->message;
  return TextForm(error);
}

// The order of the tests decides: no HTTP answer rules credentials out, gateway words and
// client-error codes rule them in, and only then do TLS words and the broad credential words get
// their turn.
bool AppController::_isCredentialsFailure(const AppError& error) {
  if (NoHttpAnswer(error)) return false;
  const QString haystack = _errorHaystack(error);
  if (ContainsAny(haystack, kGatewayRefusals)) return true;
  std::optional<ApiException> api;
  if (const ApiException* e = As(error, api); e && e->statusCode) {
    const int code = *e->statusCode;
    // 401, 403 or 422 is a refusal whatever the text says. 404 fits a wrong address as well, so it
    // goes on to the word tests, as 500 does.
    if (code >= 400 && code <= 499 && code != 404) return true;
  }
  // "wrong version number" would otherwise read as "wrong" credentials.
  if (ContainsAny(haystack, kTlsWords)) return false;
  return ContainsAny(haystack, kCredentialWords);
}

// Credentials are ruled out first, so an error is never both kinds. A plain exception reading
// "wrong version number" passes that test through the TLS words and is then matched here as an
// address failure.
bool AppController::_isAddressConnectFailure(const AppError& error) {
  if (_isCredentialsFailure(error)) return false;
  if (NoHttpAnswer(error)) return true;
  const QString haystack = _errorHaystack(error);
  std::optional<ApiException> api;
  if (const ApiException* e = As(error, api); e && e->retryable &&
                                              ContainsAny(haystack, kRetryableAddressWords))
    return true;
  if (ContainsAny(haystack, kAddressWords) || ContainsAny(haystack, kTlsWords)) return true;
  return haystack.contains(QStringLiteral("网络")) && haystack.contains(QStringLiteral("连接"));
}

QString AppController::userFacingErrorMessage(const AppError& error) const {
  if (_isCredentialsFailure(error)) return _s()[u"err_add_service_credentials"];
  if (_isAddressConnectFailure(error)) return _s()[u"err_add_service_address_connect"];
  const QString raw = error.isText() ? error.text : _errorMessageText(error);
  const QString lower = raw.toLower();
  // Broader than kGatewayRefusals: "webvpn" alone is enough here, while that list wants "no
  // webvpn" or "webvpn session cookie". It runs after both classifications so that it does not
  // override an address failure.
  for (const char* w : {"cstp_auth", "webvpn", "authentication failed", "gatewat authentication"})
    if (lower.contains(QLatin1String(w))) return _s()[u"err_add_service_credentials"];
  // Unclassified errors are shown in their original case; the lowered copy serves only the search.
  return raw;
}
