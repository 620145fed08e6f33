/*
 * Reads and writes desktop keyring entries as coroutines that end within a time limit.
 * SystemKeyring builds a QtKeychain job and hands it to run, which wraps it in a BoundedJob and
 * waits for done. The job's answer or the timer fills the result, whichever comes first. Keyring
 * errors and timeouts are reported as outcomes in the result, not as exceptions.
 */
#include "app/core/services/secure_keyring.h"

#include <QCoro/QCoroSignal>
#include <QObject>
#include <QPointer>
#include <qt6keychain/keychain.h>

#include "app/core/utils/scheduler.h"

namespace {

const char kService[] = "Tobrelquin";

// One keyring job and its time limit; done() fires once, with whichever comes first.
class BoundedJob : public QObject {
  Q_OBJECT
 public:
  BoundedJob(QKeychain::Job* job, Scheduler& scheduler, int timeoutMs)
      : timer_(scheduler.createTimer()) {
    // The job deletes itself when it finishes, also after we stopped waiting for it.
    job->setAutoDelete(true);
    // Passing this as the context object makes Qt drop the connection when the BoundedJob is
    // destroyed, so a job that finishes after the time limit does not call into freed memory.
    connect(job, &QKeychain::Job::finished, this, [this](QKeychain::Job* j) {
      if (finished_) return;
      result.error = j->errorString();
      switch (j->error()) {
        case QKeychain::NoError:
          result.outcome = SecureKeyring::Outcome::Ok;
          if (auto* read = qobject_cast<QKeychain::ReadPasswordJob*>(j))
            result.data = read->binaryData();
          break;
        case QKeychain::EntryNotFound:
          result.outcome = SecureKeyring::Outcome::NotFound;
          break;
        // Any other error, such as refused access, counts as Unavailable; the job's own text stays
        // in result.error.
        default:
          result.outcome = SecureKeyring::Outcome::Unavailable;
      }
      finish();
    });
    timer_->start(timeoutMs, true, [this] {
      if (finished_) return;
      result.outcome = SecureKeyring::Outcome::Unavailable;
      result.error = QStringLiteral("keyring did not answer in time");
      finish();
    });
    // Started last, so that the handler and the timer are in place before an answer can arrive.
    job->start();
  }

  SecureKeyring::Result result;
  bool finished_ = false;

 signals:
  void done();

 private:
  void finish() {
    // Set before the signal, so that a second event is ignored and run() can see that the job has
    // already ended.
    finished_ = true;
    timer_->stop();
    emit done();
  }
  std::unique_ptr<AppTimer> timer_;
};

class SystemKeyring final : public SecureKeyring {
 public:
  SystemKeyring(Scheduler& scheduler, int writeLimitMs, int readLimitMs)
      : scheduler_(scheduler), writeLimitMs_(writeLimitMs), readLimitMs_(readLimitMs) {}

  QCoro::Task<Result> read(QString name) override {
    auto* job = new QKeychain::ReadPasswordJob(kService);
    job->setKey(name);
    Result result = co_await run(job, readLimitMs_);
    co_return result;
  }

  QCoro::Task<Result> write(QString name, QByteArray data) override {
    auto* job = new QKeychain::WritePasswordJob(kService);
    job->setKey(name);
    job->setBinaryData(data);
    Result result = co_await run(job, writeLimitMs_);
    co_return result;
  }

 private:
  QCoro::Task<Result> run(QKeychain::Job* job, int limitMs) {
    auto bounded = std::make_unique<BoundedJob>(job, scheduler_, limitMs);
    // If the job ended inside the constructor, done has already fired, and waiting for it now
    // would never end.
    if (!bounded->finished_) co_await qCoro(bounded.get(), &BoundedJob::done);
    co_return bounded->result;
  }

  Scheduler& scheduler_;
  int writeLimitMs_;
  int readLimitMs_;
};

}  // namespace

std::shared_ptr<SecureKeyring> MakeSystemKeyring(Scheduler& scheduler, int writeLimitMs,
                                                 int readLimitMs) {
  return std::make_shared<SystemKeyring>(scheduler, writeLimitMs, readLimitMs);
}

#include "secure_keyring.moc"
