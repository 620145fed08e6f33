// Where the secure store keeps its sealing key when the desktop has a keyring: the Secret
// Service (through QtKeychain), service "Tobrelquin". A keyring may be missing or may never
// answer (no session bus, a locked wallet), so every call of the system keyring is bounded.
#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>
#include <memory>

class Scheduler;

class SecureKeyring {
 public:
  enum class Outcome { Ok, NotFound, Unavailable };
  struct Result {
    Outcome outcome = Outcome::Unavailable;
    QByteArray data;  // the entry, for a read that found it
    QString error;    // why, when not Ok
  };

  virtual ~SecureKeyring() = default;
  virtual QCoro::Task<Result> read(QString name) = 0;
  virtual QCoro::Task<Result> write(QString name, QByteArray data) = 0;
};

// The desktop's keyring; a call that has not answered after timeoutMs counts as Unavailable.
std::shared_ptr<SecureKeyring> MakeSystemKeyring(Scheduler& scheduler, int timeoutMs = 3000);
