/*
 * Waits for one network reply while timers and a size limit watch it, and returns the body with
 * the reason for any failure. The reply's signals move a phase timer from connecting to sending to
 * waiting for a response, while separate timers cover the headers and the whole answer. A limit
 * that passes records its text and queues an abort; the finish that follows wakes the coroutine.
 * The timers and signal handlers refer to locals of the coroutine, so they are stopped or
 * disconnected before it returns.
 */
#include "app/core/services/limited_reply.h"

#include <QCoro/QCoroSignal>
#include <QPointer>
#include <QStringDecoder>

namespace {

// Resumes the waiting coroutine from a queued call, never from inside the reply's own finished()
// emission: a caller that then deletes the reply or its manager would delete it mid-emission.
class ReplyDone : public QObject {
  Q_OBJECT
 signals:
  void done();
};

// Three significant digits: 1500 gives "1.5 s" and 12345 gives "12.3 s".
QString seconds(int ms) { return QString::number(ms / 1000.0, 'g', 3) + QStringLiteral(" s"); }

// A redirect Qt is about to follow is not the answer yet.
bool headersArrived(const QNetworkReply* reply) {
  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (!status.isValid()) return false;
  const int code = status.toInt();
  return !(code >= 300 && code <= 399 &&
           reply->attribute(QNetworkRequest::RedirectionTargetAttribute).isValid());
}

}  // namespace

// A larger unit is used only when it divides evenly: 65536 gives "64 KiB", but 1536 stays "1536
// bytes".
QString bodyLimitText(qint64 bytes) {
  constexpr qint64 kKiB = 1024, kMiB = 1024 * 1024;
  if (bytes >= kMiB && bytes % kMiB == 0) return QString::number(bytes / kMiB) + QStringLiteral(" MiB");
  if (bytes >= kKiB && bytes % kKiB == 0) return QString::number(bytes / kKiB) + QStringLiteral(" KiB");
  return QString::number(bytes) + QStringLiteral(" bytes");
}

QCoro::Task<LimitedReply> waitForLimitedReply(QNetworkReply* reply, Scheduler& scheduler,
                                              ReplyLimits limits, BodyProgress onBody) {
  // Turns null if the reply is deleted during the wait, so check it before touching the reply
  // after the co_await.
  QPointer<QNetworkReply> guard(reply);
  const qint64 start = scheduler.monotonicMs();
  LimitedReply result;
  QString expired;  // what ran out, once a limit passed
  QString phase;

  // Ends the exchange once; the abort is queued, since aborting inside one of the reply's own
  // signals or a timer's callback would resume this coroutine there.
  auto end = [&result, guard](QString why, bool tooLarge) {
    // The first limit to pass gives the failure text; later ones change nothing.
    if (result.timedOut || result.tooLarge) return;
    (tooLarge ? result.tooLarge : result.timedOut) = true;
    result.failure = std::move(why);
    if (guard) QMetaObject::invokeMethod(guard, [guard] { if (guard) guard->abort(); },
                                         Qt::QueuedConnection);
  };

  std::unique_ptr<AppTimer> phaseTimer = scheduler.createTimer();
  // Arms the phase timer for the limit of one phase; ms <= 0 clears it.
  auto arm = [&](int ms, QString what) {
    phaseTimer->stop();
    if (ms <= 0) return;
    phase = std::move(what);
    phaseTimer->start(ms, true, [&] { end(phase, false); });
  };
  // What is left of a limit counted from the start: with 10000 ms and 3000 gone, 7000. An overrun
  // gives 1 rather than 0 or less, because arm would take that as no limit.
  auto remaining = [&](int limitMs) {
    const qint64 left = limitMs - (scheduler.monotonicMs() - start);
    return static_cast<int>(std::max<qint64>(left, 1));
  };
  // A limit from the start that one event (the headers, the end) stops.
  auto fromStart = [&](int ms, QString what) -> std::unique_ptr<AppTimer> {
    if (ms <= 0) return nullptr;
    std::unique_ptr<AppTimer> timer = scheduler.createTimer();
    timer->start(ms, true, [&end, what] { end(what, false); });
    return timer;
  };

  // With both limits set, the connection limit runs first and the encrypted handler then arms the
  // rest of openMs.
  const int firstLimit = limits.connectMs > 0 ? limits.connectMs : limits.openMs;
  arm(firstLimit, limits.connectMs > 0 ? QStringLiteral("no connection within ") + seconds(limits.connectMs)
                                       : QStringLiteral("request not sent within ") + seconds(limits.openMs));
  std::unique_ptr<AppTimer> headersTimer =
      fromStart(limits.headersMs, QStringLiteral("no answer within ") + seconds(limits.headersMs));
  std::unique_ptr<AppTimer> totalTimer = fromStart(
      limits.totalMs, QStringLiteral("no complete answer within ") + seconds(limits.totalMs));

  qint64 expected = 0;
  auto takeBody = [&] {
    if (result.tooLarge || result.timedOut) return;
    const QByteArray piece = reply->readAll();
    if (piece.isEmpty()) return;
    // Checked before appending, so the body never passes the limit: 60000 bytes held plus a piece
    // of 8000 exceeds 65536. The part already read is dropped, whereas a time-out leaves it in the
    // result.
    if (limits.maxBodyBytes > 0 && result.body.size() + piece.size() > limits.maxBodyBytes) {
      result.body.clear();
      end(QStringLiteral("answer larger than ") + bodyLimitText(limits.maxBodyBytes), true);
      return;
    }
    result.body += piece;
    if (onBody) onBody(result.body.size(), expected);
  };

  QList<QMetaObject::Connection> links;
  links << QObject::connect(reply, &QNetworkReply::encrypted, reply, [&] {
    // The phase is recognised by the start of its text, so this test and the wording given to arm
    // must change together. With only openMs set, its timer already runs from the start and is
    // left as it is.
    if (!phase.startsWith(QLatin1String("no connection"))) return;
    if (limits.openMs > 0)
      arm(remaining(limits.openMs), QStringLiteral("request not sent within ") + seconds(limits.openMs));
    else
      phaseTimer->stop();
  });
  links << QObject::connect(reply, &QNetworkReply::requestSent, reply, [&] {
    // Replaces the limit on sending; a responseMs of 0 just clears it.
    arm(limits.responseMs, QStringLiteral("no response within ") + seconds(limits.responseMs));
  });
  links << QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [&] {
    phaseTimer->stop();
    if (!headersArrived(reply)) return;
    if (headersTimer) headersTimer->stop();
    // A missing Content-Length converts to 0, which the progress callback reports as unknown.
    expected = std::max<qint64>(reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(), 0);
    if (limits.maxBodyBytes > 0 && expected > limits.maxBodyBytes)
      end(QStringLiteral("answer larger than ") + bodyLimitText(limits.maxBodyBytes), true);
  });
  links << QObject::connect(reply, &QNetworkReply::readyRead, reply, takeBody);

  // A reply that has already finished will not signal again, so waiting for it would never end.
  if (!reply->isFinished()) {
    ReplyDone wake;
    QObject::connect(reply, &QNetworkReply::finished, &wake, &ReplyDone::done, Qt::QueuedConnection);
    // A reply deleted before it finishes must wake the wait too.
    QObject::connect(reply, &QObject::destroyed, &wake, &ReplyDone::done, Qt::QueuedConnection);
    co_await qCoro(&wake, &ReplyDone::done);
  }
  if (guard) {
    // Disconnected first, so no handler can run later against locals that are gone.
    for (const auto& link : links) QObject::disconnect(link);
    // This may itself find the body too large, so it has to come before the limits are tested
    // below.
    takeBody();  // what came with the last signal
  }
  phaseTimer->stop();
  if (headersTimer) headersTimer->stop();
  if (totalTimer) totalTimer->stop();
  // Returns before the transport error is read, so the limit's text is not replaced by the error
  // its own abort caused.
  if (result.timedOut || result.tooLarge) co_return result;
  // With an HTTP status present failure stays empty, even for a 404.
  if (!guard) {
    result.failure = QStringLiteral("request cancelled");
  } else if (!reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()) {
    result.failure = reply->error() == QNetworkReply::NoError ? QStringLiteral("no response")
                                                              : reply->errorString();
  }
  co_return result;
}

std::optional<QString> decodeUtf8Strict(const QByteArray& bytes) {
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
  // Decoding happens in this conversion to QString, so hasError means something only after it. The
  // flag keeps a leading byte order mark as a character of the text.
  QString text = decoder(bytes);
  if (decoder.hasError()) return std::nullopt;
  return text;
}

#include "limited_reply.moc"
