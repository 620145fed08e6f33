// Waiting for a QNetworkReply within our own limits (Qt's transfer time-out only measures
// idleness): up to the connection, up to the request being sent, up to the response headers.
// Reading the body after the headers has no limit here.
#pragma once

#include <QCoro/QCoroTask>
#include <QNetworkReply>
#include <QString>

#include "app/core/utils/scheduler.h"

struct ReplyLimits {
  int connectMs = 0;   // from the start until the TLS session is up (0: none)
  int openMs = 0;      // from the start until the request has been sent (0: none)
  int responseMs = 0;  // from the request sent until the response headers (0: none)
};

// Resumes when the reply has finished, aborting it when a limit passes. The result is the
// transport error (connection, TLS, a limit), or the empty text when a response arrived, whatever
// its status.
QCoro::Task<QString> waitForLimitedReply(QNetworkReply* reply, Scheduler& scheduler,
                                         ReplyLimits limits);

// The reply's body as UTF-8; none when it is not valid UTF-8.
std::optional<QString> decodeUtf8Strict(const QByteArray& bytes);
