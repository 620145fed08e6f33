/*
 * Keeps a map of secrets in one JSON file sealed with AES-256-GCM, whose key lives in the keyring
 * or in a key file beside it. read, write and remove all go through run, which waits for its turn,
 * loads the key the file names, opens the file and applies the one operation; a change seals the
 * whole map again. The decrypted map is local to a call, while the key and its source stay in
 * memory. A file that does not parse or open is renamed before the call throws.
 */
#include "app/core/services/secure_store.h"

#include <unistd.h>

#include <QCoro/QCoroSignal>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <nlohmann/json.hpp>

#include "app/core/models/json_parse.h"
#include "app/core/services/secure_keyring.h"
#include "app/core/services/store_folder.h"
#include "app/core/utils/private_file.h"
#include "app/core/utils/scheduler.h"
#include "platform/crypto/aes_gcm.h"
#include "platform/crypto/random.h"

namespace crypto = platform::crypto;
using nlohmann::ordered_json;

namespace {

const char kFileName[] = "secure_store.json";
const char kKeyFileName[] = "secure_store.key";
const char kKeyringEntry[] = "secure_store_key";
const char kFormat[] = "tobrelquin-sealed-1";
const char kFromKeyring[] = "keyring";
const char kFromFile[] = "file";

[[noreturn]] void Fail(const QString& why) { throw SecureStoreError(why.toStdString()); }

// Wipes a buffer that held secrets when it goes out of scope.
template <typename Bytes>
struct Wipe {
  // Holds a reference, so declare it after the buffer: locals are destroyed in reverse order, and
  // the wipe then runs while the buffer still exists, also when an exception leaves the scope.
  Bytes& b;
  ~Wipe() {
    if (!b.empty()) crypto::SecureZero(b.data(), b.size());
  }
};

// exists and parsed are separate because a missing file means an empty store, while a present but
// unusable one is an error. The decoded fields may be relied on only when parsed is true.
struct Sealed {
  bool exists = false;
  bool parsed = false;
  QString source;
  QByteArray nonce;
  QByteArray cipherAndTag;
};

Sealed ReadSealed(const QString& path) {
  Sealed s;
  QFile file(path);
  if (!file.exists()) return s;
  s.exists = true;
  if (!file.open(QIODevice::ReadOnly)) Fail("cannot read " + path + ": " + file.errorString());
  const QByteArray text = file.readAll();
  const ordered_json j = json_parse::parse(std::string_view(text.constData(), text.size()),
                                           /*allowExceptions=*/false);
  // A failed parse is not an object either, so broken text leaves here with exists true and parsed
  // false.
  if (!j.is_object()) return s;
  const auto str = [&j](const char* k) -> std::optional<std::string> {
    const auto it = j.find(k);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const auto format = str("format"), source = str("key"), nonce = str("nonce"),
             sealed = str("sealed");
  if (!format || *format != kFormat || !source || !nonce || !sealed) return s;
  s.source = QString::fromStdString(*source);
  s.nonce = QByteArray::fromBase64(QByteArray::fromStdString(*nonce));
  s.cipherAndTag = QByteArray::fromBase64(QByteArray::fromStdString(*sealed));
  // The sizes matter because later code passes raw pointers to the cipher and subtracts the tag
  // size from the length; a shorter text would make that subtraction wrap. fromBase64 skips
  // invalid characters, so damaged text shows up here as a wrong size or later as a failed open.
  s.parsed = (s.source == kFromKeyring || s.source == kFromFile) &&
             s.nonce.size() == static_cast<int>(crypto::kGcmNonceSize) &&
             s.cipherAndTag.size() >= static_cast<int>(crypto::kGcmTagSize);
  return s;
}

// The tag covers this text, so a file whose "key" field was changed from "keyring" to "file" no
// longer opens, although the field itself is stored unencrypted.
QByteArray Aad(const QString& source) { return "tobrelquin secure store " + source.toUtf8(); }

// The store file's text: map sealed with key, naming source as where the key lives.
QByteArray SealedText(const ordered_json& map, const QByteArray& key, const QString& source) {
  std::string plain = map.dump();
  Wipe<std::string> wipePlain{plain};
  uint8_t nonce[crypto::kGcmNonceSize];
  uint8_t tag[crypto::kGcmTagSize];
  // GCM ciphertext is as long as the plain text, so the buffer needs no padding; the tag is added
  // afterwards.
  QByteArray cipher(static_cast<int>(plain.size()), '\0');
  const QByteArray aad = Aad(source);
  // Each sealing draws a new nonce. Repeating one under the same key would break both the secrecy
  // and the integrity that GCM gives.
  if (!crypto::RandomBytes(nonce, sizeof(nonce)) ||
      !crypto::Aes256GcmSeal(reinterpret_cast<const uint8_t*>(key.constData()), nonce,
                             reinterpret_cast<const uint8_t*>(aad.constData()), aad.size(),
                             reinterpret_cast<const uint8_t*>(plain.data()), plain.size(),
                             reinterpret_cast<uint8_t*>(cipher.data()), tag))
    Fail("cannot seal the secure store");
  // The tag goes last, and run splits it off by the same rule when it opens the file.
  cipher.append(reinterpret_cast<const char*>(tag), sizeof(tag));
  const ordered_json out = {
      {"format", kFormat},
      {"key", source.toStdString()},
      {"nonce", QByteArray(reinterpret_cast<const char*>(nonce), sizeof(nonce))
                    .toBase64()
                    .toStdString()},
      {"sealed", cipher.toBase64().toStdString()},
  };
  return QByteArray::fromStdString(out.dump(2) + "\n");
}

// Writes bytes as the whole of path, 0600, through a temporary file and a rename.
void WritePrivateFile(const QString& folder, const QString& path, const QByteArray& bytes) {
  QString error;
  if (!EnsurePrivateFolder(folder, &error)) Fail(error);
  if (!private_file::replace(path, bytes, &error)) Fail("cannot write " + path + ": " + error);
}

}  // namespace

SecureStore::SecureStore() : SecureStore(Deps{}) {}

// A dependency left unset falls back to the real one: the system scheduler, effective user id 0
// for root, the user's store folder and the desktop keyring. The keyring comes last because it is
// built on scheduler_.
SecureStore::SecureStore(Deps deps)
    : deps_(std::move(deps)),
      scheduler_(deps_.scheduler ? *deps_.scheduler : Scheduler::system()),
      root_(deps_.root.value_or(::geteuid() == 0)) {
  if (deps_.folder.isEmpty()) deps_.folder = UserStoreFolder();
  if (!deps_.keyring) deps_.keyring = MakeSystemKeyring(scheduler_);
}

SecureStore::~SecureStore() {
  if (!key_.isEmpty()) crypto::SecureZero(key_.data(), key_.size());
}

std::shared_ptr<SecureStore> SecureStore::standard() {
  static const auto store = std::make_shared<SecureStore>();
  return store;
}

QString SecureStore::filePath() const { return deps_.folder + "/" + kFileName; }

QString SecureStore::keyFilePath() const { return deps_.folder + "/" + kKeyFileName; }

// GCC 12 mishandles temporaries inside co_await expressions; arguments are named locals.
QCoro::Task<std::optional<QString>> SecureStore::read(QString key) {
  const QString none;
  std::optional<QString> value = co_await run(Op::Read, key, none);
  co_return value;
}

QCoro::Task<void> SecureStore::write(QString key, QString value) {
  co_await run(Op::Write, key, value);
}

QCoro::Task<void> SecureStore::remove(QString key) {
  const QString none;
  co_await run(Op::Remove, key, none);
}

QCoro::Task<std::optional<QString>> SecureStore::run(Op op, QString key, QString value) {
  // The store may be destroyed while this coroutine is suspended. self is then null, so it is
  // checked after each co_await before a member is touched.
  QPointer<SecureStore> self(this);
  // Ends in Fail on both paths, so the code after each call can rely on the condition just tested.
  // The sealed bytes survive under the new name, and a later write starts a new store at the old
  // path.
  const auto moveAside = [this](const QString& why) {
    const QString stamp = scheduler_.now().toString("yyyyMMdd-HHmmss");
    QString target = filePath() + ".corrupt-" + stamp;
    for (int i = 1; QFileInfo::exists(target); ++i)
      target = filePath() + ".corrupt-" + stamp + "-" + QString::number(i);
    if (!QFile::rename(filePath(), target)) Fail(why + " and cannot be moved aside");
    Fail(why);
  };

  // One call at a time, in call order: a call waits for every earlier one to end.
  const quint64 ticket = nextTicket_++;
  while (serving_ != ticket) {
    co_await qCoro(this, &SecureStore::turnEnded);
    if (!self) Fail("secure store closed");
  }
  // Ending the turn in a destructor covers early returns and throws as well; otherwise one failed
  // call would block all later ones.
  struct EndTurn {
    QPointer<SecureStore> store;
    ~EndTurn() {
      if (!store) return;
      ++store->serving_;
      emit store->turnEnded();  // waiters resume from the event loop, not from here
    }
  } endTurn{self};

  {
    // This first look only finds out which key is needed. The file is read again after ensureKey,
    // because waiting for the keyring can take long and the file may have changed meanwhile.
    const Sealed peek = ReadSealed(filePath());
    // With nothing stored, a read or remove ends here without asking the keyring or creating a
    // key.
    if (!peek.exists && op != Op::Write) co_return std::nullopt;
    if (peek.exists && !peek.parsed) moveAside("secure store does not parse");
    QString source;
    if (peek.exists) source = peek.source;
    co_await ensureKey(source);
    if (!self) Fail("secure store closed");
  }

  const Sealed sealed = ReadSealed(filePath());
  ordered_json map = ordered_json::object();
  if (sealed.exists) {
    if (!sealed.parsed) moveAside("secure store does not parse");
    // Reached when the file changed between the two looks, for example from "keyring" to "file".
    // It is not moved aside, since it may be intact; the next call starts from the source it names
    // now.
    if (sealed.source != keySource_) Fail("secure store was sealed under another key");
    const size_t len = sealed.cipherAndTag.size() - crypto::kGcmTagSize;
    std::string plain(len, '\0');
    Wipe<std::string> wipePlain{plain};
    const auto* bytes = reinterpret_cast<const uint8_t*>(sealed.cipherAndTag.constData());
    const QByteArray aad = Aad(sealed.source);
    // A wrong key, altered bytes and an altered source all fail in the same way, because GCM
    // cannot tell them apart.
    if (!crypto::Aes256GcmOpen(reinterpret_cast<const uint8_t*>(key_.constData()),
                               reinterpret_cast<const uint8_t*>(sealed.nonce.constData()),
                               reinterpret_cast<const uint8_t*>(aad.constData()), aad.size(),
                               bytes, len, bytes + len, reinterpret_cast<uint8_t*>(plain.data())))
      moveAside("secure store does not open with its key");
    map = json_parse::parse(plain, /*allowExceptions=*/false);
    if (!map.is_object()) moveAside("secure store holds no map");
    // May replace key_ and keySource_, so the sealing at the end must use the members and not
    // copies taken earlier. It also runs on a read, which can therefore rewrite the file.
    if (root_ && keySource_ == kFromKeyring) moveToKeyFile(map);
  }

  const std::string k = key.toStdString();
  if (op == Op::Read) {
    const auto it = map.find(k);
    // A value that is not a text reads as absent, not as an error.
    if (it == map.end() || !it->is_string()) co_return std::nullopt;
    co_return QString::fromStdString(it->get<std::string>());
  }
  if (op == Op::Write) {
    map[k] = value.toStdString();
  } else if (map.erase(k) == 0) {
    co_return std::nullopt;
  }

  // For a new store, ensureKey has already put the key into the keyring or the key file, so the
  // sealed file does not appear before its key is stored.
  WritePrivateFile(deps_.folder, filePath(), SealedText(map, key_, keySource_));
  co_return std::nullopt;
}

QCoro::Task<void> SecureStore::ensureKey(QString source) {
  // A loaded key serves a new store or a file with the same source. If key_ came from the key file
  // and the file names "keyring", the key is fetched again.
  if (!key_.isEmpty() && (source.isEmpty() || source == keySource_)) co_return;
  co_await acquireKey(source);
}

QCoro::Task<void> SecureStore::acquireKey(QString source) {
  QPointer<SecureStore> self(this);
  // This copy keeps the keyring alive through the wait even if the store is destroyed meanwhile.
  std::shared_ptr<SecureKeyring> keyring = deps_.keyring;
  if (source == kFromFile) {
    // Passes false because the file is already sealed: a newly made key could not open it, so a
    // missing key file has to be an error.
    key_ = loadFileKey(false);
    keySource_ = kFromFile;
    co_return;
  }
  if (source == kFromKeyring) {
    const QString entry = kKeyringEntry;
    const SecureKeyring::Result r = co_await keyring->read(entry);
    if (!self) Fail("secure store closed");
    // The sealed file is left in place, so a later call can succeed once the keyring answers.
    if (r.outcome != SecureKeyring::Outcome::Ok)
      Fail("secure store key not available from the keyring: " + r.error);
    // The cipher gets a bare pointer and takes the key length for granted, so a shorter entry
    // would make it read past the end.
    if (r.data.size() != static_cast<int>(crypto::kAes256KeySize))
      Fail("secure store key in the keyring is damaged");
    key_ = r.data;
    keySource_ = kFromKeyring;
    co_return;
  }
  if (!source.isEmpty()) Fail("secure store names an unknown key: " + source);

  // A new store: root's key goes into the key file; another's goes to the keyring when one
  // answers, else into the key file.
  if (root_) {
    key_ = loadFileKey(true);
    keySource_ = kFromFile;
    co_return;
  }
  QByteArray fresh(static_cast<int>(crypto::kAes256KeySize), '\0');
  if (!crypto::RandomBytes(reinterpret_cast<uint8_t*>(fresh.data()), fresh.size()))
    Fail("no random bytes for the secure store key");
  const QString entry = kKeyringEntry;
  const SecureKeyring::Result r = co_await keyring->write(entry, fresh);
  if (!self) Fail("secure store closed");
  if (r.outcome == SecureKeyring::Outcome::Ok) {
    key_ = fresh;
    keySource_ = kFromKeyring;
    co_return;
  }
  // A write that timed out may still reach the keyring later. That does no harm to this store,
  // because the key file supplies a key of its own, either an existing one or a new one.
  crypto::SecureZero(fresh.data(), fresh.size());
  key_ = loadFileKey(true);
  keySource_ = kFromFile;
}

// The keyring's entry is left as it is: under the same name the desktop user's own copy may keep
// its own key, which deleting it would lose.
void SecureStore::moveToKeyFile(const ordered_json& map) {
  QByteArray fileKey;
  try {
    // The key file comes before the resealed store. If the second step fails, the store still
    // names the keyring and still opens, and the next attempt finds this key file and uses it.
    fileKey = loadFileKey(true);
    WritePrivateFile(deps_.folder, filePath(), SealedText(map, fileKey, kFromFile));
  } catch (const SecureStoreError&) {
    // Still sealed under the keyring, which answered: this call goes on, the next one tries again.
    if (!fileKey.isEmpty()) crypto::SecureZero(fileKey.data(), fileKey.size());
    return;
  }
  // The old key goes only once the resealed file is in place; until then key_ and keySource_ must
  // match the file sealed under the keyring.
  crypto::SecureZero(key_.data(), key_.size());
  key_ = fileKey;
  keySource_ = kFromFile;
}

QByteArray SecureStore::loadFileKey(bool create) {
  QFile file(keyFilePath());
  if (file.exists()) {
    if (!file.open(QIODevice::ReadOnly))
      Fail("cannot read " + keyFilePath() + ": " + file.errorString());
    QByteArray key = file.readAll();
    // A wrong length is an error, not a reason to make a new key: overwriting the file would leave
    // a store sealed under the old key without any way to open it.
    if (key.size() != static_cast<int>(crypto::kAes256KeySize))
      Fail("secure store key file is damaged");
    return key;
  }
  if (!create) Fail("secure store key file is missing");
  QByteArray key(static_cast<int>(crypto::kAes256KeySize), '\0');
  if (!crypto::RandomBytes(reinterpret_cast<uint8_t*>(key.data()), key.size()))
    Fail("no random bytes for the secure store key");
  // Stored before it is returned, so nothing gets sealed under a key that exists only in memory.
  WritePrivateFile(deps_.folder, keyFilePath(), key);
  return key;
}
