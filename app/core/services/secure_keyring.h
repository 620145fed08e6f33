// Where a secure store that is not root's keeps its sealing key when the desktop has a keyring:
// the Secret Service (through QtKeychain), service "Tobrelquin". A keyring may be missing or may
// never answer (no session bus, a locked wallet), so every call of the system keyring is bounded.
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

// The desktop's keyring; a call that has not answered in time counts as Unavailable. Writing a
// new key decides between the keyring and the key file, so it waits briefly; reading the key of
// a store sealed under the keyring has no alternative and leaves time for an unlock prompt.
std::shared_ptr<SecureKeyring> MakeSystemKeyring(Scheduler& scheduler, int writeLimitMs = 3000,
                                                 int readLimitMs = 60000);
