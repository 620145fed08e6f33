// The SSL gateway's web login: obtains the session cookie ("webvpn=...") that the host's SSL
// tunnel needs, by the HTML logon form and by the XML aggregate-auth exchange, in a fixed order.
//
// Each attempt has a QNetworkAccessManager of its own: redirects are followed by hand, cookies are
// kept by hand (Qt's jar is not used), TLS is verified against the system trust store, and every
// limit runs on the Scheduler. Nothing goes out over http or over a certificate that fails. The
// page fetch follows HTTP redirects on its host and script redirects to any https host; the form
// posts to its action resolved against the page, on any https host, and without one to the
// page itself, its host's webvpn index or the fallback (the configured gateway). Each host gets
// only the cookies it set itself. No log line holds the password, a cookie value or a
// token.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QUrl>
#include <functional>
#include <optional>

#include "app/core/utils/scheduler.h"

class QNetworkAccessManager;

class CstpGatewayLogin {
 public:
  struct Deps {
    Scheduler* scheduler = &Scheduler::system();
    // Appends one line to the app debug log; unset: the lines go nowhere.
    std::function<void(const QString&)> appendDebugFile;
  };

  CstpGatewayLogin();
  explicit CstpGatewayLogin(Deps deps);

  // The session cookie text, or none when no attempt gave a usable session. Never fails.
  // The caller keeps this object alive until the task ends.
  QCoro::Task<std::optional<QString>> _cstpAuthenticate(QString host, int port, QString path,
                                                        QString username, QString password);

  // One dialect call each, on the given client; never fail.
  QCoro::Task<std::optional<QString>> _cstpAuthXmlAggregate(QNetworkAccessManager* http,
                                                            QString loginAddress,
                                                            QString username, QString password);
  QCoro::Task<std::optional<QString>> _cstpAuthHtmlForm(QNetworkAccessManager* http,
                                                        bool withDefaultFields,
                                                        QString logonAddress,
                                                        QString fallbackPostAddress,
                                                        QString username, QString password);

  static constexpr int kConnectMs = 10000;
  static constexpr int kResponseMs = 15000;
  // The largest page read; a larger one ends the attempt like a failed request.
  static constexpr qint64 kMaxPageBytes = 2 * 1024 * 1024;
  // Auth-reply posts of one XML exchange: the first, and one more for a gateway that asks for
  // the password in a round of its own.
  static constexpr int kXmlReplies = 2;

 private:
  Deps _deps;
};
