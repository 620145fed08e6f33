// The secure store: a JSON map of secrets ("svc_pwd_<id>", "wg_client_private_key") sealed with
// AES-256-GCM in secure_store.json in the user's store folder. The sealing key lives in
// secure_store.key (0600) in the same 0700 folder, or, for a store that is not root's, in the
// desktop's keyring when one answers; the sealed file names which, so a store sealed under the
// keyring is never resealed under a new key while the keyring is away. Root's key never goes to
// a keyring, which over a session bus is another account's: a store that an earlier start sealed
// there is opened from it and sealed again under the key file at once. Nothing secret is written
// in the clear.
//
// Calls run one after another in call order. Failures throw SecureStoreError. A sealed file
// that does not parse or does not open with its key is moved aside under a time-stamped name
// (never overwritten); the next call starts from an empty store.
#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stdexcept>

class Scheduler;
class SecureKeyring;

class SecureStoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class SecureStore : public QObject {
  Q_OBJECT
 public:
  struct Deps {
    QString folder;                           // empty: UserStoreFolder()
    std::shared_ptr<SecureKeyring> keyring;   // null: the system keyring
    Scheduler* scheduler = nullptr;           // null: Scheduler::system()
    std::optional<bool> root = std::nullopt;  // none: whether the process runs as root
  };

  SecureStore();
  explicit SecureStore(Deps deps);
  ~SecureStore() override;

  // The user's store, one for the whole app.
  static std::shared_ptr<SecureStore> standard();

  QString filePath() const;
  QString keyFilePath() const;

  QCoro::Task<std::optional<QString>> read(QString key);
  QCoro::Task<void> write(QString key, QString value);
  QCoro::Task<void> remove(QString key);

 signals:
  void turnEnded();

 private:
  enum class Op { Read, Write, Remove };
  QCoro::Task<std::optional<QString>> run(Op op, QString key, QString value);
  QCoro::Task<void> ensureKey(QString source);
  QCoro::Task<void> acquireKey(QString source);
  QByteArray loadFileKey(bool create);
  // Root's store found sealed under the keyring, open in map: sealed again under the key file.
  void moveToKeyFile(const nlohmann::ordered_json& map);

  Deps deps_;
  Scheduler& scheduler_;
  bool root_;
  QByteArray key_;
  QString keySource_;  // "keyring" or "file", once key_ is known
  quint64 nextTicket_ = 0;
  quint64 serving_ = 0;
};
