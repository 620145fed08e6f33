// The debug log's line format, its place, its mode and whole lines under concurrent writers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "host/debug_log.h"
#include "platform/paths/paths.h"

namespace {

const std::regex kStamp(R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] )");

TEST(DebugLog, LineFormat) {
  struct Case {
    std::string text;
    std::string body;  // what follows the time stamp
  };
  const Case cases[] = {
      {"VpnPlugin registered", "VpnPlugin registered\r\n"},
      {"", "\r\n"},
      {std::string("before\0after", 12), "before\r\n"},
      {"two\nlines", "two\r\nlines\r\n"},
      {"已连接 ok", "已连接 ok\r\n"},
  };
  for (const Case& c : cases) {
    std::string line = FormatDebugLogLine(c.text);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, kStamp)) << line;
    EXPECT_EQ(line.substr(m.length()), c.body);
  }
}

TEST(DebugLog, LivesBesideTheExecutable) {
  EXPECT_EQ(DebugLogPath(), platform::paths::ExecutableDir() + "/vpn_debug.log");
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(DebugLog, ConcurrentWritersGiveWholeLines) {
  const std::string tag = "DebugLogTest " + std::to_string(getpid()) + " ";
  const std::string filler(300, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) DebugLog(tag + std::to_string(t) + " " + filler);
    });
  }
  for (auto& th : threads) th.join();
  std::string all = ReadAll(DebugLogPath());
  std::istringstream lines(all);
  std::string line;
  int mine = 0;
  while (std::getline(lines, line)) {
    if (line.find(tag) == std::string::npos) continue;
    ++mine;
    EXPECT_TRUE(std::regex_search(line, kStamp)) << line;
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.back(), '\r');
    EXPECT_EQ(line.find(filler), line.size() - 1 - filler.size());
  }
  EXPECT_EQ(mine, 200);
}

// An older log that others could read is private again once the host writes to it.
TEST(DebugLog, AWiderModeIsNarrowedTo0600WhenOpened) {
  char tmpl[] = "/tmp/tbq_log_XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string path = dir + "/vpn_debug.log";
  std::ofstream(path) << "old\r\n";
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  ASSERT_TRUE(AppendDebugLogLine(path, "new\r\n"));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(ReadAll(path), "old\r\nnew\r\n");
  std::filesystem::remove_all(dir);
}

}  // namespace
