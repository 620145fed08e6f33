/*
 * Exercises SecureStore, which seals all secrets into secure_store.json under a key held either in
 * the keyring or in a separate key file. The sealed file records which of the two applies, and the
 * tests read that field to see whether a store has moved. FakeKeyring can be switched off, emptied
 * or held back and counts its reads and writes, while a fresh store on the same folder plays a
 * restart. Store calls are coroutines, which wait() runs to their result. The root tests need a
 * process that really runs as root and are skipped otherwise.
 */
#include "app/core/services/secure_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoro/QCoroTask>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include "app/core/services/preferences_store.h"
#include "app/core/services/secure_keyring.h"
#include "app/core/utils/scheduler.h"
#include "tests/app_testing/fake_keyring.h"
#include "tests/app_testing/manual_scheduler.h"
#include "tests/app_testing/run_task.h"

namespace {

QByteArray ReadAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

mode_t Mode(const QString& path) {
  struct stat st {};
  return ::stat(path.toLocal8Bit().constData(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// Every file under folder whose bytes contain needle.
QStringList FilesContaining(const QString& folder, const QByteArray& needle) {
  QStringList hits;
  // Hidden files are included, so a temporary file left under a dotted name would be searched too.
  QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    if (ReadAll(path).contains(needle)) hits << path;
  }
  return hits;
}

// Where the sealed file says its key lives.
std::string SealedUnder(const QString& path) {
  // A missing or unparsable file gives an empty string, which matches neither "keyring" nor
  // "file".
  return QJsonDocument::fromJson(ReadAll(path)).object().value("key").toString().toStdString();
}

class SecureStoreTest : public ::testing::Test {
 protected:
  // A store that is not root's, whoever runs the test.
  std::unique_ptr<SecureStore> make(std::shared_ptr<SecureKeyring> keyring) {
    return std::make_unique<SecureStore>(
        SecureStore::Deps{folder, std::move(keyring), &scheduler, /*root=*/false});
  }
  // Static, so that the captureless lambdas in the root tests can call it. An exception thrown
  // inside the task comes out of this call, which is what the EXPECT_THROW checks rely on.
  template <typename T>
  static T wait(QCoro::Task<T>&& t) {
    return RunTask(std::move(t));
  }

  QTemporaryDir tmp;
  QString folder = tmp.path() + "/Tobrelquin/Tobrelquin";
  ManualScheduler scheduler;
};

TEST_F(SecureStoreTest, SecretsSurviveARestartWithTheKeyInTheKeyringOrInTheKeyFile) {
  for (bool keyringUp : {true, false}) {
    SCOPED_TRACE(keyringUp ? "keyring" : "key file");
    QDir(tmp.path()).removeRecursively();
    // Shared by both stores of a round, so its entries outlive the first store just as a real
    // keyring outlives a process.
    auto keyring = std::make_shared<FakeKeyring>(keyringUp);
    {
      auto store = make(keyring);
      EXPECT_EQ(wait(store->read("svc_pwd_1")), std::nullopt);
      wait(store->write("svc_pwd_1", "pässwörd-1"));
      wait(store->write("wg_client_private_key", "cHJpdmF0ZQ=="));
      wait(store->write("svc_pwd_2", "second"));
      wait(store->remove("svc_pwd_2"));
    }
    auto again = make(keyring);
    EXPECT_EQ(wait(again->read("svc_pwd_1")), QString("pässwörd-1"));
    EXPECT_EQ(wait(again->read("wg_client_private_key")), QString("cHJpdmF0ZQ=="));
    EXPECT_EQ(wait(again->read("svc_pwd_2")), std::nullopt);
    EXPECT_EQ(QFile::exists(again->keyFilePath()), !keyringUp);
    // The keyring holds one sealing key, however many secrets are stored; the secrets themselves
    // stay in the file.
    EXPECT_EQ(keyring->entries.size(), keyringUp ? 1 : 0);
  }
}

TEST_F(SecureStoreTest, NoSecretIsReadableAnywhereUnderTheConfigFolderAfterASave) {
  const QByteArray password = "hunter2-Secret-Pw";
  for (bool keyringUp : {true, false}) {
    QDir(tmp.path()).removeRecursively();
    auto store = make(std::make_shared<FakeKeyring>(keyringUp));
    PreferencesStore prefs(folder, scheduler);
    prefs.setString("saved_services", "[]");
    wait(store->write("svc_pwd_abc", QString::fromUtf8(password)));
    EXPECT_EQ(FilesContaining(tmp.path(), password), QStringList());
    EXPECT_EQ(FilesContaining(tmp.path(), password.toBase64()), QStringList());
    // The names of the secrets must not be readable either, not just their values.
    EXPECT_EQ(FilesContaining(tmp.path(), "svc_pwd_abc"), QStringList());
  }
}

TEST_F(SecureStoreTest, TheStoreAndItsKeyFileAreTheUsersAloneWhateverTheUmask) {
  const mode_t old = ::umask(0);
  auto store = make(std::make_shared<FakeKeyring>(false));
  wait(store->write("svc_pwd_1", "a"));
  wait(store->write("svc_pwd_1", "b"));
  ::umask(old);
  EXPECT_EQ(Mode(store->filePath()), 0600u);
  EXPECT_EQ(Mode(store->keyFilePath()), 0600u);
  EXPECT_EQ(Mode(folder), 0700u);
}

TEST_F(SecureStoreTest, AStoreSealedUnderTheKeyringFailsWhileTheKeyringIsAwayAndIsNotResealed) {
  auto keyring = std::make_shared<FakeKeyring>(true);
  wait(make(keyring)->write("svc_pwd_1", "kept"));
  const QByteArray sealed = ReadAll(folder + "/secure_store.json");

  keyring->available = false;
  auto store = make(keyring);
  // An error, not nullopt: an empty answer would look as if no password had ever been saved.
  EXPECT_THROW(wait(store->read("svc_pwd_1")), SecureStoreError);
  // Sealing under a new key here would replace the file and lose "kept", so the write has to be
  // refused. The checks below confirm that the file is unchanged and that no key file appeared.
  EXPECT_THROW(wait(store->write("svc_pwd_2", "new")), SecureStoreError);
  EXPECT_EQ(ReadAll(folder + "/secure_store.json"), sealed);
  EXPECT_FALSE(QFile::exists(store->keyFilePath()));

  keyring->available = true;
  EXPECT_EQ(wait(make(keyring)->read("svc_pwd_1")), QString("kept"));
}

TEST_F(SecureStoreTest, ASealedFileThatDoesNotOpenIsKeptAsideAndTheStoreStartsAgain) {
  const auto corruptions = std::vector<std::function<QByteArray(QByteArray)>>{
      [](QByteArray) { return QByteArray("{ not json"); },
      [](QByteArray s) {  // one bit of the sealed text flipped
        // The search text is 11 characters long, so + 12 lands on the second character of the
        // sealed value. It becomes 'A', or 'B' if it already was 'A', so the byte is sure to
        // change while the JSON stays valid.
        const int at = s.indexOf("\"sealed\": \"") + 12;
        s[at] = s[at] == 'A' ? 'B' : 'A';
        return s;
      },
  };
  for (const auto& corrupt : corruptions) {
    QDir(tmp.path()).removeRecursively();
    auto keyring = std::make_shared<FakeKeyring>(true);
    wait(make(keyring)->write("svc_pwd_1", "x"));
    const QByteArray bad = corrupt(ReadAll(folder + "/secure_store.json"));
    {
      QFile f(folder + "/secure_store.json");
      ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
      f.write(bad);
    }
    auto store = make(keyring);
    // Only the first call reports the damage. It also moves the file aside, so the next read finds
    // an empty store and the write after it starts a new sealed file.
    EXPECT_THROW(wait(store->read("svc_pwd_1")), SecureStoreError);
    EXPECT_EQ(ReadAll(folder + "/secure_store.json.corrupt-20260101-080000"), bad);
    EXPECT_EQ(wait(store->read("svc_pwd_1")), std::nullopt);
    wait(store->write("svc_pwd_1", "y"));
    EXPECT_EQ(wait(make(keyring)->read("svc_pwd_1")), QString("y"));
  }
}

TEST_F(SecureStoreTest, AFailedWriteThrowsAndLeavesTheSealedFileAsItWas) {
  auto keyring = std::make_shared<FakeKeyring>(false);
  auto store = make(keyring);
  wait(store->write("svc_pwd_1", "old"));
  const QByteArray sealed = ReadAll(store->filePath());
  // Where the temporary file would go, a folder of the same name blocks the rename.
  QDir().mkpath(store->filePath() + ".blocked");
  // The real file steps aside and the folder takes its path; a file cannot be renamed over a
  // folder, so the save fails at its last step. Afterwards the test undoes the swap.
  QFile::rename(store->filePath(), store->filePath() + ".keep");
  QDir().rename(store->filePath() + ".blocked", store->filePath());
  EXPECT_THROW(wait(store->write("svc_pwd_1", "new")), SecureStoreError);
  QDir(store->filePath()).removeRecursively();
  QFile::rename(store->filePath() + ".keep", store->filePath());
  EXPECT_EQ(ReadAll(store->filePath()), sealed);
  // The same store object must still answer "old": a value whose write failed must not remain in
  // memory.
  EXPECT_EQ(wait(store->read("svc_pwd_1")), QString("old"));
}

TEST_F(SecureStoreTest, CallsMadeWhileTheKeyringIsSlowLandInCallOrder) {
  auto keyring = std::make_shared<FakeKeyring>(true);
  keyring->held = true;
  auto store = make(keyring);
  // All four calls are made before the keyring answers. In call order the key is set to 1, removed
  // and set to 3, so the read must give 3; any other order could show 1 or nothing.
  auto a = store->write("k", "1");
  auto b = store->remove("k");
  auto c = store->write("k", "3");
  auto d = store->read("k");
  keyring->release();
  wait(std::move(a));
  wait(std::move(b));
  wait(std::move(c));
  EXPECT_EQ(wait(std::move(d)), QString("3"));
  // The waiting calls share one key: a second keyring write would mean that another key had been
  // created.
  EXPECT_EQ(keyring->writes, 1);
}

// ---- Started as root: whether the store is root's is the process's own answer ----

class RootSecureStoreTest : public SecureStoreTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the store is root's only when the test runs as root";
  }
  std::unique_ptr<SecureStore> makeAsRoot(std::shared_ptr<SecureKeyring> keyring) {
    // Leaves the root field out, unlike make(), so the store takes its default and the process's
    // own user decides.
    return std::make_unique<SecureStore>(SecureStore::Deps{folder, std::move(keyring), &scheduler});
  }
  // What an earlier start left: two secrets sealed under a key in the keyring.
  std::shared_ptr<FakeKeyring> sealedUnderTheKeyring() {
    // Starts from an empty folder because the tests call this once per round. The returned keyring
    // has already counted one write, the creation of the key, and later checks build on that
    // count.
    QDir(tmp.path()).removeRecursively();
    auto keyring = std::make_shared<FakeKeyring>(true);
    auto earlier = make(keyring);
    wait(earlier->write("svc_pwd_1", "kept"));
    wait(earlier->write("svc_pwd_2", "second"));
    EXPECT_EQ(SealedUnder(earlier->filePath()), "keyring");
    return keyring;
  }
};

TEST_F(RootSecureStoreTest, AStoreSealedUnderTheKeyringMovesToTheKeyFileAndOpensWithoutKeyring) {
  // Each kind of call gets a turn as the first one, since any of them may be what triggers the
  // move to the key file.
  struct FirstCall {
    const char* name;
    std::function<void(SecureStore&)> call;
    std::optional<QString> second, third;  // what the store holds afterwards
  };
  const FirstCall calls[] = {
      {"read", [](SecureStore& s) { EXPECT_EQ(wait(s.read("svc_pwd_1")), QString("kept")); },
       "second", std::nullopt},
      {"write", [](SecureStore& s) { wait(s.write("svc_pwd_3", "third")); }, "second", "third"},
      {"remove", [](SecureStore& s) { wait(s.remove("svc_pwd_2")); }, std::nullopt, std::nullopt},
  };
  for (const FirstCall& c : calls) {
    SCOPED_TRACE(c.name);
    auto keyring = sealedUnderTheKeyring();
    auto store = makeAsRoot(keyring);
    c.call(*store);
    // Even a plain read reseals the store under the key file.
    EXPECT_EQ(SealedUnder(store->filePath()), "file");
    EXPECT_EQ(Mode(store->keyFilePath()), 0600u);
    EXPECT_EQ(Mode(folder), 0700u);
    EXPECT_EQ(wait(store->read("svc_pwd_1")), QString("kept"));
    // The count spans both stores, so the key is fetched once for the move and the read just above
    // no longer needs the keyring.
    EXPECT_EQ(keyring->reads, 1);
    EXPECT_EQ(keyring->writes, 1);  // the earlier start's key only
    // The old key stays in the keyring after the move; it is not deleted.
    EXPECT_EQ(keyring->entries.size(), 1);

    // The next start gets a keyring that is unavailable, and the zero count below shows that it
    // was not even asked.
    auto noKeyring = std::make_shared<FakeKeyring>(false);
    auto next = makeAsRoot(noKeyring);
    EXPECT_EQ(wait(next->read("svc_pwd_1")), QString("kept"));
    EXPECT_EQ(wait(next->read("svc_pwd_2")), c.second);
    EXPECT_EQ(wait(next->read("svc_pwd_3")), c.third);
    EXPECT_EQ(noKeyring->reads + noKeyring->writes, 0);
  }
}

TEST_F(RootSecureStoreTest, AFreshStoreNeverReadsOrWritesTheKeyring) {
  // The keyring is available on purpose: the store has to pass it over by choice, not because it
  // failed.
  auto keyring = std::make_shared<FakeKeyring>(true);
  auto store = makeAsRoot(keyring);
  EXPECT_EQ(wait(store->read("svc_pwd_1")), std::nullopt);
  wait(store->write("svc_pwd_1", "a"));
  wait(store->write("wg_client_private_key", "cHJpdmF0ZQ=="));
  wait(store->remove("svc_pwd_1"));
  EXPECT_EQ(wait(makeAsRoot(keyring)->read("wg_client_private_key")), QString("cHJpdmF0ZQ=="));
  EXPECT_EQ(SealedUnder(store->filePath()), "file");
  EXPECT_EQ(Mode(store->keyFilePath()), 0600u);
  EXPECT_EQ(keyring->reads, 0);
  EXPECT_EQ(keyring->writes, 0);
}

TEST_F(RootSecureStoreTest, AStoreSealedUnderTheKeyringStaysAsItIsWhileTheKeyringGivesNoKey) {
  const std::pair<const char*, std::function<void(FakeKeyring&)>> keyrings[] = {
      // What the system keyring answers when it does not answer in time.
      {"no answer", [](FakeKeyring& k) { k.available = false; }},
      {"no entry", [](FakeKeyring& k) { k.entries.clear(); }},
  };
  for (const auto& [name, spoil] : keyrings) {
    SCOPED_TRACE(name);
    auto keyring = sealedUnderTheKeyring();
    const QByteArray sealed = ReadAll(folder + "/secure_store.json");
    // Listed before the keyring is spoiled, so the comparison below reveals any new key file or
    // set-aside copy. A missing key does not make the sealed file corrupt, so it must stay under
    // its own name.
    const QStringList files = QDir(folder).entryList(QDir::Files | QDir::Hidden);
    spoil(*keyring);
    auto store = makeAsRoot(keyring);
    EXPECT_THROW(wait(store->read("svc_pwd_1")), SecureStoreError);
    EXPECT_THROW(wait(store->write("svc_pwd_3", "new")), SecureStoreError);
    EXPECT_THROW(wait(store->remove("svc_pwd_2")), SecureStoreError);
    EXPECT_EQ(ReadAll(folder + "/secure_store.json"), sealed);
    EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden), files);
    // Still the single write from the setup: no replacement key was put into the keyring.
    EXPECT_EQ(keyring->writes, 1);
  }
}

TEST_F(RootSecureStoreTest, AStoreThatCannotMoveToTheKeyFileStillOpensUnderTheKeyring) {
  auto keyring = sealedUnderTheKeyring();
  {
    QFile damaged(folder + "/secure_store.key");
    ASSERT_TRUE(damaged.open(QIODevice::WriteOnly));
    // Too little to serve as a key, so the move cannot finish. The store then keeps working under
    // the keyring and leaves this file as it found it instead of overwriting it.
    damaged.write("short");
  }
  auto store = makeAsRoot(keyring);
  EXPECT_EQ(wait(store->read("svc_pwd_1")), QString("kept"));
  wait(store->write("svc_pwd_3", "third"));
  EXPECT_EQ(wait(makeAsRoot(keyring)->read("svc_pwd_3")), QString("third"));
  EXPECT_EQ(SealedUnder(store->filePath()), "keyring");
  EXPECT_EQ(ReadAll(folder + "/secure_store.key"), "short");
}

TEST(SystemKeyringTest, WithoutASessionBusTheStoreFallsBackToTheKeyFileAtOnce) {
  QTemporaryDir tmp;
  const QByteArray saved = qgetenv("DBUS_SESSION_BUS_ADDRESS");
  const QByteArray savedRuntime = qgetenv("XDG_RUNTIME_DIR");
  qunsetenv("DBUS_SESSION_BUS_ADDRESS");
  // A session bus can also be found through a socket in the runtime folder, so clearing the
  // address alone might still reach a running one. An empty folder rules that out.
  qputenv("XDG_RUNTIME_DIR", tmp.path().toUtf8());
  // With no keyring passed in, the store has to use its own, the system one.
  SecureStore store(SecureStore::Deps{tmp.path() + "/store", nullptr, nullptr, /*root=*/false});
  QElapsedTimer elapsed;
  elapsed.start();
  RunTask(store.write("svc_pwd_1", "x"));
  // The limit, in milliseconds, separates failing at once from sitting through a long wait for a
  // bus that is not there.
  EXPECT_LT(elapsed.elapsed(), 2500);
  EXPECT_TRUE(QFile::exists(store.keyFilePath()));
  // An address that was unset or empty before simply stays unset.
  if (!saved.isEmpty()) qputenv("DBUS_SESSION_BUS_ADDRESS", saved);
  if (savedRuntime.isEmpty()) qunsetenv("XDG_RUNTIME_DIR");
  else qputenv("XDG_RUNTIME_DIR", savedRuntime);
}

}  // namespace
