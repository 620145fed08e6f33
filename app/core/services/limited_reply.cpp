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

QString seconds(int ms) { return QString::number(ms / 1000.0, 'g', 3) + QStringLiteral(" s"); }

}  // namespace

QCoro::Task<QString> waitForLimitedReply(QNetworkReply* reply, Scheduler& scheduler,
                                         ReplyLimits limits) {
  QPointer<QNetworkReply> guard(reply);
  const qint64 start = scheduler.monotonicMs();
  QString expired;  // what ran out, once a limit passed
  QString phase;
  std::unique_ptr<AppTimer> timer = scheduler.createTimer();

  // Arms the timer for the limit of one phase; ms <= 0 clears it.
  auto arm = [&](int ms, QString what) {
    timer->stop();
    if (ms <= 0) return;
    phase = std::move(what);
    timer->start(ms, true, [&expired, &phase, guard] {
      if (!expired.isEmpty()) return;
      expired = phase;
      // Aborting from inside the timer's own callback would resume this coroutine there.
      if (guard) QMetaObject::invokeMethod(guard, [guard] { if (guard) guard->abort(); },
                                           Qt::QueuedConnection);
    });
  };
  auto remaining = [&](int limitMs) {
    const qint64 left = limitMs - (scheduler.monotonicMs() - start);
    return static_cast<int>(std::max<qint64>(left, 1));
  };

  const int firstLimit = limits.connectMs > 0 ? limits.connectMs : limits.openMs;
  arm(firstLimit, limits.connectMs > 0 ? QStringLiteral("no connection within ") + seconds(limits.connectMs)
                                       : QStringLiteral("request not sent within ") + seconds(limits.openMs));
  QList<QMetaObject::Connection> links;
  links << QObject::connect(reply, &QNetworkReply::encrypted, reply, [&] {
    if (!phase.startsWith(QLatin1String("no connection"))) return;
    if (limits.openMs > 0)
      arm(remaining(limits.openMs), QStringLiteral("request not sent within ") + seconds(limits.openMs));
    else
      timer->stop();
  });
  links << QObject::connect(reply, &QNetworkReply::requestSent, reply, [&] {
    arm(limits.responseMs, QStringLiteral("no response within ") + seconds(limits.responseMs));
  });
  links << QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [&] { timer->stop(); });

  if (!reply->isFinished()) {
    ReplyDone wake;
    QObject::connect(reply, &QNetworkReply::finished, &wake, &ReplyDone::done, Qt::QueuedConnection);
    QObject::connect(reply, &QObject::destroyed, &wake, &ReplyDone::done, Qt::QueuedConnection);
    co_await qCoro(&wake, &ReplyDone::done);
  }
  for (const auto& link : links) QObject::disconnect(link);
  timer->stop();
  if (!expired.isEmpty()) co_return expired;
  if (!guard) co_return QStringLiteral("request cancelled");
  if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()) co_return QString();
  if (reply->error() == QNetworkReply::NoError) co_return QStringLiteral("no response");
  co_return reply->errorString();
}

std::optional<QString> decodeUtf8Strict(const QByteArray& bytes) {
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
  QString text = decoder(bytes);
  if (decoder.hasError()) return std::nullopt;
  return text;
}

#include "limited_reply.moc"
