/*
 * Runs PreferencesStore against real files in a temporary folder and checks both what its getters
 * return and what ends up on disk. A restart is played by building a second store on the same
 * folder, so its values must have come from preferences.json. ManualScheduler supplies the time
 * used in the names of set-aside files, which lets the tests spell those names out in full.
 */
#include "app/core/services/preferences_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "tests/app_testing/manual_scheduler.h"

namespace {

QByteArray ReadAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Creates the parent folder first, so a test can plant a file before a store has run. A failed
// ASSERT_TRUE returns only from this helper, not from the calling test.
void WriteAll(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).path());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(bytes);
}

mode_t Mode(const QString& path) {
  struct stat st {};
  return ::stat(path.toLocal8Bit().constData(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

class PreferencesStoreTest : public ::testing::Test {
 protected:
  QTemporaryDir tmp;
  // Built from tmp, so it must stay declared after it. The fixture does not create this folder.
  QString folder = tmp.path() + "/Tobrelquin/Tobrelquin";
  ManualScheduler scheduler;
};

TEST_F(PreferencesStoreTest, ValuesSurviveARestartWithTheirTypesAndKeyOrder) {
  {
    PreferencesStore store(folder, scheduler);
    EXPECT_FALSE(store.getBool("split_routing_enabled").has_value());
    store.setBool("split_routing_enabled", false);
    store.setString("api_base_url", "https://svc.example");
    store.setInt("last_node_7", 12);
    store.setStringList("official_notice_read_ids", {"b", "a"});
    // Key "z" before "a" and 5.0 instead of 5 show whether key order and number type survive; the
    // dump below compares both as text.
    store.setJson("last_connected_node_by_service",
                  nlohmann::ordered_json::parse(R"({"z":{"id":3,"weight":5.0},"a":{}})"));
    store.setString("gone", "x");
    store.remove("gone");
  }
  PreferencesStore again(folder, scheduler);
  EXPECT_EQ(again.getBool("split_routing_enabled"), false);
  EXPECT_EQ(again.getString("api_base_url"), QString("https://svc.example"));
  EXPECT_EQ(again.getInt("last_node_7"), 12);
  EXPECT_EQ(again.getStringList("official_notice_read_ids"), QStringList({"b", "a"}));
  EXPECT_FALSE(again.contains("gone"));
  EXPECT_EQ(again.getJson("last_connected_node_by_service")->dump(),
            R"({"z":{"id":3,"weight":5.0},"a":{}})");
  const QByteArray text = ReadAll(again.filePath());
  // Sorted keys would put api_base_url first, so this shows insertion order.
  EXPECT_LT(text.indexOf("split_routing_enabled"), text.indexOf("api_base_url"));
}

TEST_F(PreferencesStoreTest, AValueOfAnotherTypeFailsTheTypedGetter) {
  // 5.0 is a float, 18446744073709551615 is 2^64 - 1 and exceeds a signed 64-bit integer, and one
  // number among strings spoils the whole list.
  WriteAll(folder + "/preferences.json",
           R"({"b":"true","i":5.0,"s":1,"l":["a",2],"big":18446744073709551615})");
  PreferencesStore store(folder, scheduler);
  EXPECT_THROW(store.getBool("b"), PreferencesError);
  EXPECT_THROW(store.getInt("i"), PreferencesError);
  EXPECT_THROW(store.getInt("big"), PreferencesError);
  EXPECT_THROW(store.getString("s"), PreferencesError);
  EXPECT_THROW(store.getStringList("l"), PreferencesError);
  EXPECT_EQ(store.getJson("s"), nlohmann::ordered_json(1));
}

TEST_F(PreferencesStoreTest, AFileThatDoesNotParseFailsOnceAndIsKeptAside) {
  for (const QByteArray& bad : {QByteArray("{\"split_routing_enabled\": tru"),
                                QByteArray("[true]"), QByteArray("")}) {
    SCOPED_TRACE(bad.toStdString());
    // Removes the previous round's set-aside file; under the same timestamp a leftover would push
    // this round's copy to a "-1" name.
    QDir(tmp.path()).removeRecursively();
    WriteAll(folder + "/preferences.json", bad);
    PreferencesStore store(folder, scheduler);
    // The file is read on first use: the constructor does not throw, the first getter does.
    EXPECT_THROW(store.getBool("split_routing_enabled"), PreferencesError);
    const QString aside = folder + "/preferences.json.corrupt-20260101-080000";
    EXPECT_EQ(ReadAll(aside), bad);
    // The store then starts empty, and writing does not touch the kept file.
    EXPECT_FALSE(store.getBool("split_routing_enabled").has_value());
    store.setBool("split_routing_enabled", true);
    EXPECT_EQ(ReadAll(aside), bad);
    EXPECT_EQ(PreferencesStore(folder, scheduler).getBool("split_routing_enabled"), true);
  }
}

TEST_F(PreferencesStoreTest, ASecondCorruptFileInTheSameSecondGetsItsOwnName) {
  for (int i = 0; i < 2; ++i) {
    WriteAll(folder + "/preferences.json", "{" + QByteArray::number(i));
    EXPECT_THROW(PreferencesStore(folder, scheduler).open(), PreferencesError);
  }
  EXPECT_EQ(ReadAll(folder + "/preferences.json.corrupt-20260101-080000"), "{0");
  EXPECT_EQ(ReadAll(folder + "/preferences.json.corrupt-20260101-080000-1"), "{1");
}

TEST_F(PreferencesStoreTest, AFailedWriteThrowsAndKeepsWhatTheFileHolds) {
  PreferencesStore store(folder, scheduler);
  store.setBool("auto_connect_on_launch", false);
  // The store's folder turns into a plain file: nothing can be written there any more.
  QDir(folder).removeRecursively();
  WriteAll(folder, "not a folder");
  EXPECT_THROW(store.setBool("auto_connect_on_launch", true), PreferencesError);
  EXPECT_THROW(store.remove("auto_connect_on_launch"), PreferencesError);
  // The value whose write failed must not linger in memory: the getter still says false, not true.
  EXPECT_EQ(store.getBool("auto_connect_on_launch"), false);
}

TEST_F(PreferencesStoreTest, TheFileIsTheUsersAloneWhateverTheUmask) {
  // A umask of 0 strips no permission bits, so 0600 and 0700 below can only come from the store
  // itself. Two writes cover both creating and replacing the file.
  const mode_t old = ::umask(0);
  PreferencesStore store(folder, scheduler);
  store.setString("app_locale", "en");
  store.setString("app_locale", "es");
  ::umask(old);
  EXPECT_EQ(Mode(store.filePath()), 0600u);
  EXPECT_EQ(Mode(folder), 0700u);
  // Hidden files are listed too, so a leftover temporary file would show up here.
  EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList{"preferences.json"});
}

}  // namespace
