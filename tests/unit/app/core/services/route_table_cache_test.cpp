/*
 * Checks that RouteTableCache keeps one JSON file per service, named after the cleaned service id,
 * and returns an entry only when the route URL matches as well. Broken files count as misses, with
 * _readEntry giving the reason behind each. The last two tests redirect process-wide environment
 * variables to steer the choice of cache folder, so they must put the old values back before they
 * end.
 */
#include "app/core/services/route_table_cache.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <cstdlib>
#include <unistd.h>

#include "tests/app_testing/manual_scheduler.h"

namespace {

QByteArray ReadAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Does not create parent folders: the target folder must exist already.
void WriteAll(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(bytes);
}

TEST(RouteTableCacheTest, SaveWritesTheEntryAndLoadReadsItBack) {
  QTemporaryDir dir;
  ManualScheduler clock(QDateTime(QDate(2026, 5, 6), QTime(7, 8, 9, 10)));
  RouteTableCache cache(clock, dir.path());
  // The arguments are content hash, etag, last-modified, URL, routes and service id. Surrounding
  // spaces are trimmed and the blank etag is left out of the JSON. The id "svc/1 a" becomes
  // svc_1_a in the file name but stays as it is inside the file.
  cache.save(" abc123 ", " ", "Tue, 01 Dec 2026 10:00:00 GMT", " https://r.example/t ",
             {"10.0.0.0/8", "172.16.0.0/12"}, " svc/1 a ");
  const QString file = dir.filePath("svc_1_a.json");
  EXPECT_EQ(ReadAll(file).toStdString(),
            R"({"serviceId":"svc/1 a","routeUrl":"https://r.example/t","routes":["10.0.0.0/8","172.16.0.0/12"],)"
            R"("lastModified":"Tue, 01 Dec 2026 10:00:00 GMT","contentHash":"abc123","savedAt":"2026-05-06T07:08:09.010"})");

  const auto entry = cache.tryLoadEntry("https://r.example/t ", "svc/1 a");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->routes, QStringList({"10.0.0.0/8", "172.16.0.0/12"}));
  EXPECT_EQ(entry->etag, std::nullopt);
  EXPECT_EQ(entry->contentHash, QString("abc123"));
  EXPECT_EQ(entry->savedAt, "2026-05-06T07:08:09.010");

  // Another URL for the same service is a miss; the next save replaces the file.
  EXPECT_FALSE(cache.tryLoadEntry("https://r.example/other", "svc/1 a"));
  // Both URLs map to svc_1_a.json, so this save overwrites the first entry, and the old URL
  // becomes a miss.
  cache.save("", "\"e\"", "", "https://r.example/other", {"1.0.0.0/8"}, "svc/1 a");
  EXPECT_FALSE(cache.tryLoadEntry("https://r.example/t", "svc/1 a"));
  EXPECT_EQ(cache.tryLoadEntry("https://r.example/other", "svc/1 a")->etag, QString("\"e\""));

  // Nothing to save without a key or routes.
  cache.save("h", "", "", "https://r.example/t", {}, "empty");
  cache.save("h", "", "", " ", {"1.0.0.0/8"}, "nourl");
  EXPECT_FALSE(QFile::exists(dir.filePath("empty.json")));
  EXPECT_FALSE(QFile::exists(dir.filePath("nourl.json")));
  EXPECT_FALSE(cache.tryLoadEntry("https://r.example/t", " "));

  cache.clearService(" svc/1 a ");
  EXPECT_FALSE(QFile::exists(file));
  cache.clearService("svc/1 a");  // nothing left: no failure
}

TEST(RouteTableCacheTest, FileStems) {
  // Letters, digits, dots, dashes and underscores in these ids stay; other characters become one
  // underscore each, counted per character and not per UTF-8 byte: two Chinese characters and "|"
  // give three. Replacing the slash in "../x" keeps the name inside the cache folder.
  const std::pair<const char*, const char*> cases[] = {
      {"svc-1.a_b", "svc-1.a_b"}, {"a/b c", "a_b_c"}, {"  ", "_anon"}, {"", "_anon"},
      {"服务|user", "___user"},  {"../x", ".._x"},
  };
  for (const auto& [id, stem] : cases)
    EXPECT_EQ(RouteTableCache::_safeFileStem(QString::fromUtf8(id)), QString(stem)) << id;
}

TEST(RouteTableCacheTest, BrokenFilesAreMisses) {
  const QDateTime now(QDate(2026, 1, 2), QTime(3, 4, 5));
  // The reasons differ by kind: "bad-json" is valid JSON that is not an object, "bad-entry" lacks
  // a usable id or route, and "error:" covers wrong field types as well as text that does not
  // parse at all.
  const std::pair<QByteArray, QString> cases[] = {
      {"[1,2]", "bad-json"},
      {"\"x\"", "bad-json"},
      {R"({"serviceId":"s","routeUrl":"u","routes":["  ", null]})", "bad-entry"},
      {R"({"serviceId":"s","routeUrl":"u"})", "bad-entry"},
      {R"({"serviceId":" ","routeUrl":"u","routes":["1.0.0.0/8"]})", "bad-entry"},
      {R"({"serviceId":"s","routeUrl":"u","routes":[]})", "bad-entry"},
      {R"({"serviceId":5,"routeUrl":"u","routes":["1.0.0.0/8"]})", "error:"},
      {R"({"serviceId":"s","routeUrl":"u","routes":"1.0.0.0/8"})", "error:"},
      {R"({"serviceId":"s","routeUrl":"u","routes":["1.0.0.0/8"],"etag":1})", "error:"},
      {R"({"serviceId":"s","routeUrl":"u","routes":["1.0.0.0/8"],"savedAt":false})", "error:"},
      {R"({"serviceId":"s","routeUrl":"u","routes":["1.0.0.0/8"],)", "error:"},
      {"", "error:"},
  };
  for (const auto& [bytes, reason] : cases) {
    // Holds either the reason as a QString or the entry itself.
    const auto read = RouteTableCache::_readEntry(bytes, now);
    ASSERT_TRUE(std::holds_alternative<QString>(read)) << bytes.toStdString();
    EXPECT_TRUE(std::get<QString>(read).startsWith(reason))
        << bytes.toStdString() << " gave " << std::get<QString>(read).toStdString();
  }
  // What is tolerated: null routes are dropped, the number 2 becomes "2", a blank etag counts as
  // none, and a missing savedAt is filled from now.
  const auto ok = RouteTableCache::_readEntry(
      R"({"serviceId":" s ","routeUrl":"u","routes":[" 1.0.0.0/8 ",null,2],"etag":" ","contentHash":null})", now);
  ASSERT_TRUE(std::holds_alternative<RouteTableCacheEntry>(ok));
  const auto& e = std::get<RouteTableCacheEntry>(ok);
  EXPECT_EQ(e.serviceId, "s");
  EXPECT_EQ(e.routes, QStringList({"1.0.0.0/8", "2"}));
  EXPECT_EQ(e.etag, std::nullopt);
  EXPECT_EQ(e.savedAt, "2026-01-02T03:04:05.000");

  QTemporaryDir dir;
  RouteTableCache cache(Scheduler::system(), dir.path());
  WriteAll(dir.filePath("s.json"), "{not json");
  EXPECT_FALSE(cache.tryLoadEntry("u", "s"));
}

TEST(RouteTableCacheTest, CacheFolderUnderXdgCacheHomeWithFallbacks) {
  QTemporaryDir dir;
  // qgetenv gives a null array for an unset variable and an empty one for a variable set to
  // nothing; the restore loop relies on that difference.
  const QByteArray saved = qgetenv("XDG_CACHE_HOME"), savedData = qgetenv("XDG_DATA_HOME");
  setenv("XDG_CACHE_HOME", dir.filePath("cache").toUtf8().constData(), 1);
  EXPECT_EQ(RouteTableCache::_cacheDir(), dir.filePath("cache/Tobrelquin/route_table_cache"));
  EXPECT_TRUE(QFileInfo(RouteTableCache::_cacheDir()).isDir());
  // A cache folder that cannot be made: the next folder in line.
  WriteAll(dir.filePath("file"), "x");
  // No folder can be created beneath a plain file, not even by root, so this candidate fails
  // whoever runs the test.
  setenv("XDG_CACHE_HOME", dir.filePath("file").toUtf8().constData(), 1);
  setenv("XDG_DATA_HOME", dir.filePath("data").toUtf8().constData(), 1);
  EXPECT_EQ(RouteTableCache::_cacheDir(), dir.filePath("data/Tobrelquin/route_table_cache"));
  RouteTableCache cache;
  cache.save("", "", "", "https://r", {"1.0.0.0/8"}, "x");
  EXPECT_TRUE(QFile::exists(dir.filePath("data/Tobrelquin/route_table_cache/x.json")));
  for (const auto& [name, value] : {std::pair{"XDG_CACHE_HOME", saved}, std::pair{"XDG_DATA_HOME", savedData}}) {
    if (value.isNull()) {
      unsetenv(name);
    } else {
      setenv(name, value.constData(), 1);
    }
  }
}

TEST(RouteTableCacheTest, RootNeverFallsBackToTheSharedTemporaryFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  QTemporaryDir dir;
  WriteAll(dir.filePath("file"), "x");
  // The order matters: the loop below blocks the first three, and TMPDIR, the fourth, stays
  // usable.
  const char* names[] = {"XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "TMPDIR"};
  QByteArray saved[4];
  for (int i = 0; i < 4; ++i) saved[i] = qgetenv(names[i]);
  // No home folder can be made; the temporary folder could.
  for (int i = 0; i < 3; ++i) setenv(names[i], dir.filePath("file").toUtf8().constData(), 1);
  setenv("TMPDIR", dir.filePath("tmp").toUtf8().constData(), 1);
  QDir().mkpath(dir.filePath("tmp"));
  // An empty path means no cache folder, even though the temporary folder could have held one.
  EXPECT_EQ(RouteTableCache::_cacheDir(), QString());
  EXPECT_FALSE(QFileInfo::exists(dir.filePath("tmp/Tobrelquin")));
  for (int i = 0; i < 4; ++i) {
    if (saved[i].isNull()) {
      unsetenv(names[i]);
    } else {
      setenv(names[i], saved[i].constData(), 1);
    }
  }
}

}  // namespace
