// Errors of the app's API clients. ApiException is an answer the service gave (or an envelope it
// refused); HttpTransportError is a request that got no usable HTTP answer at all.
#pragma once

#include <QString>
#include <exception>
#include <optional>
#include <string>

class ApiException : public std::exception {
 public:
  ApiException(QString message, std::optional<int> statusCode, bool retryable);

  // "ApiException(status: 503, retryable: true, message: ...)"
  QString toString() const;
  const char* what() const noexcept override { return what_.c_str(); }

  QString message;                // shown to the user as it is
  std::optional<int> statusCode;  // HTTP status or envelope code; none for transport failures
  bool retryable = false;

 private:
  std::string what_;
};

// A request that failed below HTTP. The text keeps the exception names the sign-in error
// classification looks for ("timeoutexception", "socketexception", "handshakeexception").
class HttpTransportError : public std::exception {
 public:
  enum class Kind {
    timeout,     // our per-attempt limit ran out
    connection,  // refused, reset, unresolved, unreachable: worth another try
    tls,         // handshake or certificate failure: never retried
    protocol,    // malformed answer, refused redirect
    invalidUrl,  // no host, or not a URL at all
    cancelled,   // the client was disposed
  };
  HttpTransportError(Kind kind, QString detail);

  Kind kind() const { return kind_; }
  QString text() const { return text_; }
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  Kind kind_;
  QString text_;
  std::string what_;
};

// A failure as a log line gives it: an ApiException in full, anything else by what().
QString apiErrorText(std::exception_ptr failure);

// Texts the API client raises itself.
namespace api_texts {
inline QString serverError(int status) { return QStringLiteral("服务端错误(%1)").arg(status); }
inline const QString kNotAnObject = QStringLiteral("响应格式错误：期望JSON对象");
inline const QString kTimedOut = QStringLiteral("请求超时，请检查网络");
inline const QString kNetworkUnavailable = QStringLiteral("网络不可用，请检查网络连接");
}  // namespace api_texts
