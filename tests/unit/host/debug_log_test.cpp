// The debug log's line format, its place, its mode, whole lines under concurrent writers and its
// turn past the size bound.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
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
  // The older file too: the log may turn meanwhile, with lines of other tests beside these.
  std::string all = ReadAll(DebugLogPath() + ".1") + ReadAll(DebugLogPath());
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

// Writers as the host has them: threads under the log lock, and further processes of the client
// in the same folder, which share only the file's own lock with them.
struct Writers {
  static constexpr int kThreads = 3;
  static constexpr int kProcesses = 3;
  static constexpr int kAll = kThreads + kProcesses;
  static std::string Text(int writer, int seq) {
    return "w" + std::to_string(writer) + " " + std::to_string(seq) + " " + std::string(60, 'x');
  }
  static void Run(const std::string& path, off_t bound, int linesEach) {
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
      // Formed before the fork: the child only writes.
      std::vector<std::string> lines;
      for (int i = 0; i < linesEach; ++i)
        lines.push_back(FormatDebugLogLine(Text(kThreads + p, i)));
      const pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        char go;
        if (read(gate[0], &go, 1) != 1) _exit(2);
        for (const std::string& line : lines)
          if (!AppendDebugLogLine(path, line, bound)) _exit(1);
        _exit(0);
      }
      children.push_back(child);
    }
    std::atomic<bool> start{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        while (!start) std::this_thread::yield();
        for (int i = 0; i < linesEach; ++i) {
          std::lock_guard<std::mutex> lock(DebugLogMutex());
          AppendDebugLogLine(path, FormatDebugLogLine(Text(t, i)), bound);
        }
      });
    }
    ASSERT_EQ(write(gate[1], "gggggggg", kProcesses), kProcesses);
    start = true;
    for (auto& th : threads) th.join();
    for (const pid_t child : children) {
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    close(gate[0]);
    close(gate[1]);
  }
};

TEST(DebugLog, TurnsPastItsBoundWithEveryLineWholeOnceAndTheNewestLast) {
  const std::regex kLine(R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] w(\d) (\d+) x{60}\r$)");
  struct Case {
    const char* name;
    off_t bound;
    int linesEach;
    bool all;  // everything written is still there: one turn at most
  } cases[] = {
      // About 1.5 bounds in all: one turn, every line in one of the two files.
      {"one turn", 32 << 10, 85, true},
      // About a hundred turns: the oldest lines go with each older file, the rest have no gap.
      {"many turns", 2 << 10, 400, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char tmpl[] = "/tmp/tbq_log_XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    const std::string path = dir + "/vpn_debug.log";
    Writers::Run(path, c.bound, c.linesEach);
    ASSERT_TRUE(AppendDebugLogLine(path, FormatDebugLogLine("newest"), c.bound));

    const std::string older = ReadAll(path + ".1"), live = ReadAll(path);
    EXPECT_LE(older.size(), static_cast<size_t>(c.bound));
    EXPECT_LE(live.size(), static_cast<size_t>(c.bound));
    EXPECT_NE(live.find("] newest\r\n"), std::string::npos);
    EXPECT_EQ(live.size() - live.rfind("] newest\r\n"), 10u) << "not the last line";
    // Each writer's lines, oldest first across the older file and the live one.
    std::map<int, std::vector<int>> seen;
    std::istringstream lines(older + live);
    std::string line;
    int whole = 0;
    while (std::getline(lines, line)) {
      std::smatch m;
      if (line.find("] newest") != std::string::npos) continue;
      ASSERT_TRUE(std::regex_match(line, m, kLine)) << "split or mixed: " << line;
      seen[std::stoi(m[1])].push_back(std::stoi(m[2]));
      ++whole;
    }
    // Writers that finished early may be gone with the older files; the others end complete.
    if (c.all) {
      ASSERT_EQ(seen.size(), static_cast<size_t>(Writers::kAll));
      EXPECT_EQ(whole, Writers::kAll * c.linesEach);
    }
    for (const auto& [writer, seqs] : seen) {
      SCOPED_TRACE("writer " + std::to_string(writer));
      // Once each, in order, ending at the writer's last line: none lost in a turn.
      ASSERT_FALSE(seqs.empty());
      EXPECT_EQ(seqs.back(), c.linesEach - 1);
      for (size_t i = 1; i < seqs.size(); ++i) ASSERT_EQ(seqs[i], seqs[i - 1] + 1);
      if (c.all) {
        EXPECT_EQ(seqs.front(), 0);
      }
    }
    std::filesystem::remove_all(dir);
  }
}

// The older file's name is taken as it is: a link planted there is replaced, not written
// through; where no second file can be made, the live one starts again so the bound holds.
TEST(DebugLog, TheTurnNeverWritesThroughALinkAndAlwaysKeepsTheBound) {
  char tmpl[] = "/tmp/tbq_log_XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string path = dir + "/vpn_debug.log", older = path + ".1";
  const std::string target = dir + "/target";
  std::ofstream(target) << "keep";
  const std::string full(95, 'a');
  ASSERT_EQ(symlink(target.c_str(), older.c_str()), 0);
  ASSERT_TRUE(AppendDebugLogLine(path, full, 100));
  ASSERT_TRUE(AppendDebugLogLine(path, "next\r\n", 100));
  struct stat st {};
  ASSERT_EQ(lstat(older.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(ReadAll(older), full);
  EXPECT_EQ(ReadAll(target), "keep");
  EXPECT_EQ(ReadAll(path), "next\r\n");

  // A folder at the older file's name: the turn cannot rename, so the live file starts again.
  std::filesystem::remove(older);
  std::filesystem::create_directory(older);
  ASSERT_TRUE(AppendDebugLogLine(path, full, 100));
  EXPECT_EQ(ReadAll(path), full);
  std::filesystem::remove_all(dir);
}

}  // namespace
