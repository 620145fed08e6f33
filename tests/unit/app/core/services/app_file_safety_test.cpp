// The files and folders the app writes, which it writes as root when elevated: a link planted at
// any of their names (or their temporary names) is never followed, and a folder that is a link
// or someone else's is not used.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <functional>

#include "app/core/services/preferences_store.h"
#include "app/core/services/route_table_cache.h"
#include "app/core/services/secure_store.h"
#include "app/core/utils/app_debug_log.h"
#include "tests/app_testing/fake_keyring.h"
#include "tests/app_testing/manual_scheduler.h"
#include "tests/app_testing/run_task.h"

namespace {

const QByteArray kVictim = "root:do-not-touch\n";

class AppFileSafetyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(QDir().mkpath(folder));
    QFile victim(victimPath);
    ASSERT_TRUE(victim.open(QIODevice::WriteOnly));
    victim.write(kVictim);
    victim.close();
    QFile::setPermissions(victimPath, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther);
  }
  QString P(const QString& name) const { return folder + "/" + name; }
  void Plant(const QString& name) const {
    QFile::remove(P(name));
    ASSERT_EQ(symlink(victimPath.toLocal8Bit().constData(), P(name).toLocal8Bit().constData()), 0);
  }
  bool IsLink(const QString& path) const {
    struct stat st {};
    return lstat(path.toLocal8Bit().constData(), &st) == 0 && S_ISLNK(st.st_mode);
  }
  QByteArray Victim() const {
    QFile f(victimPath);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }
  mode_t Mode(const QString& path) const {
    struct stat st {};
    return ::stat(path.toLocal8Bit().constData(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }

  QTemporaryDir tmp;
  QString folder = tmp.path() + "/Tobrelquin/Tobrelquin";
  QString victimPath = tmp.path() + "/victim";
  ManualScheduler scheduler;
};

TEST_F(AppFileSafetyTest, APlantedLinkIsNeverWrittenThrough) {
  RouteTableCache cache(scheduler, folder);
  auto saveRoutes = [&] { cache.save("h", "", "", "https://r.example/t", {"10.0.0.0/8"}, "svc-1"); };
  auto secureWrite = [&] {
    SecureStore store(SecureStore::Deps{folder, std::make_shared<FakeKeyring>(false), &scheduler});
    try {
      RunTask(store.write("svc_pwd_1", "pw"));
    } catch (const std::exception&) {
    }
  };
  auto setPreference = [&] {
    for (int i = 0; i < 2; ++i) {
      try {
        PreferencesStore(folder, scheduler).setBool("k", true);
        return;
      } catch (const std::exception&) {
      }
    }
  };
  struct Case {
    const char* planted;
    std::function<void()> write;
    bool replaced;  // the name is a file of ours afterwards (else the write was refused)
  };
  const Case cases[] = {
      {"app_debug.log", [&] { AppDebugLog(scheduler, P("app_debug.log")).append("line"); }, false},
      // A link there does not parse: it is moved aside, itself, and the next write makes the file.
      {"preferences.json", setPreference, true},
      {"preferences.json.tmp", setPreference, false},
      {"svc-1.json", saveRoutes, true},
      {"svc-1.json.tmp", saveRoutes, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.planted);
    Plant(c.planted);
    c.write();
    EXPECT_EQ(Victim(), kVictim);
    EXPECT_EQ(Mode(victimPath), 0604u);
    if (c.replaced) {
      EXPECT_FALSE(IsLink(P(c.planted)));
      EXPECT_EQ(Mode(P(c.planted)), 0600u);
    }
    QFile::remove(P(c.planted));
  }

  // The secure store's sealed map and its key file.
  SecureStore probe(SecureStore::Deps{folder, std::make_shared<FakeKeyring>(false), &scheduler});
  for (const QString& path : {probe.filePath(), probe.keyFilePath()}) {
    SCOPED_TRACE(path.toStdString());
    QDir(folder).removeRecursively();
    ASSERT_TRUE(QDir().mkpath(folder));
    QFile::link(victimPath, path);
    secureWrite();
    EXPECT_EQ(Victim(), kVictim);
    EXPECT_EQ(Mode(victimPath), 0604u);
  }
}

TEST_F(AppFileSafetyTest, AStoreFolderThatIsALinkOrSomeoneElsesIsNotUsed) {
  const QString elsewhere = tmp.path() + "/elsewhere";
  ASSERT_TRUE(QDir().mkpath(elsewhere));
  QFile::setPermissions(elsewhere, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                       QFile::ReadOther | QFile::ExeOther);
  QDir(folder).removeRecursively();
  ASSERT_EQ(symlink(elsewhere.toLocal8Bit().constData(), folder.toLocal8Bit().constData()), 0);
  EXPECT_THROW(PreferencesStore(folder, scheduler).setBool("k", true), std::exception);
  RouteTableCache(scheduler, folder).save("h", "", "", "https://r.example/t", {"10.0.0.0/8"}, "svc-1");
  EXPECT_EQ(Mode(elsewhere), 0705u);  // not narrowed through the link
  EXPECT_TRUE(QDir(elsewhere).isEmpty());

  // A folder made by another user, as one squatted in the temporary folder would be.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
  QFile::remove(folder);
  ASSERT_TRUE(QDir().mkpath(folder));
  ASSERT_EQ(chown(folder.toLocal8Bit().constData(), 65534, 65534), 0);
  RouteTableCache(scheduler, folder).save("h", "", "", "https://r.example/t", {"10.0.0.0/8"}, "svc-1");
  EXPECT_TRUE(QDir(folder).isEmpty());
}

}  // namespace
