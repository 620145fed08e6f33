/*
 * Both exception types build their text in the constructor and keep it as a std::string, so what()
 * can return a pointer that stays valid as long as the exception and cannot fail.
 * HttpTransportError takes the start of its text from Prefix, according to its kind. apiErrorText
 * turns a captured failure of any type into one string.
 */
#include "app/core/api/api_exception.h"

ApiException::ApiException(QString message_, std::optional<int> statusCode_, bool retryable_)
    : message(std::move(message_)), statusCode(statusCode_), retryable(retryable_) {
  // toString reads the three members, so this has to follow their initialisation. They are public,
  // and changing one later does not alter what().
  what_ = toString().toStdString();
}

QString ApiException::toString() const {
  // Passing all three values in a single arg call matters: chained calls would also replace a "%1"
  // that happens to occur inside the message.
  return QStringLiteral("ApiException(status: %1, retryable: %2, message: %3)")
      .arg(statusCode ? QString::number(*statusCode) : QStringLiteral("null"),
           retryable ? QStringLiteral("true") : QStringLiteral("false"), message);
}

QString apiErrorText(std::exception_ptr failure) {
  try {
    // The pointer must hold an exception; rethrowing a null one is undefined.
    std::rethrow_exception(failure);
  } catch (const ApiException& a) {
    return a.toString();
  } catch (const std::exception& x) {
    return QString::fromUtf8(x.what());
  } catch (...) {
    return QStringLiteral("unknown error");
  }
}

namespace {

QString Prefix(HttpTransportError::Kind kind) {
  switch (kind) {
    case HttpTransportError::Kind::timeout: return QStringLiteral("TimeoutException: ");
    case HttpTransportError::Kind::connection: return QStringLiteral("SocketException: ");
    case HttpTransportError::Kind::tls: return QStringLiteral("HandshakeException: ");
    case HttpTransportError::Kind::protocol: return QStringLiteral("HttpException: ");
    case HttpTransportError::Kind::invalidUrl: return QStringLiteral("ArgumentError: ");
    case HttpTransportError::Kind::cancelled: return QStringLiteral("ClientException: ");
  }
  return {};
}

}  // namespace

HttpTransportError::HttpTransportError(Kind kind, QString detail)
    : kind_(kind), text_(Prefix(kind) + detail) {
  what_ = text_.toStdString();
}
