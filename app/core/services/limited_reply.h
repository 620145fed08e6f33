// The one wait for a timed HTTP request. Qt's transfer time-out only measures idleness, so the
// limits here run on our own timers: up to the connection, up to the request being sent, up to
// the response headers, up to the whole answer. The body is read here as it arrives, and an
// answer larger than its limit ends the request before it is all in memory.
#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QNetworkReply>
#include <QString>
#include <functional>
#include <optional>

#include "app/core/utils/scheduler.h"

struct ReplyLimits {
  int connectMs = 0;        // from the start until the TLS session is up (0: none)
  int openMs = 0;           // from the start until the request has been sent (0: none)
  int responseMs = 0;       // from the request sent until the response headers (0: none)
  int headersMs = 0;        // from the start until the response headers (0: none)
  int totalMs = 0;          // from the start until the whole body has arrived (0: none)
  qint64 maxBodyBytes = 0;  // the largest body taken; a larger one ends the request (0: none)
};

struct LimitedReply {
  QString failure;         // what ended it: transport, a limit; empty when a response arrived
  bool timedOut = false;   // a time limit passed
  bool tooLarge = false;   // the body passed maxBodyBytes
  QByteArray body;         // the body read, whatever the status
};

// Called after each piece of the body with the bytes read so far and the Content-Length (0
// when the answer gives none).
using BodyProgress = std::function<void(qint64 received, qint64 expected)>;

// Resumes when the reply has finished, aborting it when a limit passes. failure is empty when a
// response arrived, whatever its status; the caller reads the reply's status, headers and error.
QCoro::Task<LimitedReply> waitForLimitedReply(QNetworkReply* reply, Scheduler& scheduler,
                                              ReplyLimits limits, BodyProgress onBody = {});

// "4 MiB", "64 KiB" or a count of bytes: a body limit as failure texts name it.
QString bodyLimitText(qint64 bytes);

// The reply's body as UTF-8; none when it is not valid UTF-8.
std::optional<QString> decodeUtf8Strict(const QByteArray& bytes);
