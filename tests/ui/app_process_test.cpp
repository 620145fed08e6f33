// The product host with the real app: a copy of tobrelquin beside a copy of data/app.so starts
// offscreen and opens on the root's progress page. It runs as an unprivileged user (when the
// test is root) or at least without CAP_NET_ADMIN: unelevated, it locks in its own runtime
// folder, and its start-up repair can change nothing of the machine.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "ui_test_support.h"

extern char** environ;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr uid_t kNobody = 65534;

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(AppProcess, TheRealHostStartsTheRealAppOnItsProgressPage) {
  const std::string dir = MakeScratchFolder();
  ASSERT_FALSE(dir.empty());
  fs::create_directories(fs::path(dir) / "data/assets");
  fs::create_directories(fs::path(dir) / "runtime");
  fs::permissions(fs::path(dir) / "runtime", fs::perms::owner_all);
  fs::copy_file(TBQ_PRODUCT_HOST, fs::path(dir) / "tobrelquin");
  fs::copy_file(TBQ_WEB_LAUNCHER, fs::path(dir) / "tobrelquin-webproc");
  fs::copy_file(TBQ_PRODUCT_APP, fs::path(dir) / "data/app.so");
  const std::string log = dir + "/output";
  if (geteuid() == 0) {
    for (const auto& e : fs::recursive_directory_iterator(dir))
      ASSERT_EQ(chown(e.path().c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(chown(dir.c_str(), kNobody, kNobody), 0);
  }

  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    if (entry.rfind("QT_QPA_PLATFORM=", 0) && entry.rfind("XDG_", 0) && entry.rfind("HOME=", 0))
      env.push_back(entry);
  }
  for (const std::string& e : std::vector<std::string>{"QT_QPA_PLATFORM=offscreen", "HOME=" + dir,
                               "XDG_RUNTIME_DIR=" + dir + "/runtime",
                               "XDG_CONFIG_HOME=" + dir + "/config",
                               "XDG_DATA_HOME=" + dir + "/share", "XDG_CACHE_HOME=" + dir + "/cache"})
    env.push_back(e);
  // Without CAP_NET_ADMIN the host is not elevated, also when the test runs as root.
  std::vector<std::string> args = {"/usr/bin/setpriv", "--bounding-set", "-net_admin",
                                   "--inh-caps", "-net_admin"};
  if (geteuid() == 0) {
    for (const char* a : {"--reuid", "65534", "--regid", "65534", "--clear-groups"}) args.push_back(a);
  }
  args.insert(args.end(), {"--", dir + "/tobrelquin"});
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);

  int status = 0;
  bool exited = false;
  const bool shown = PumpUntil(
      [&] {
        if (!exited && waitpid(pid, &status, WNOHANG) == pid) exited = true;
        return exited || Slurp(log).find("[ VpnApp ] shown: rootProgress") != std::string::npos;
      },
      60s);
  EXPECT_TRUE(shown && !exited) << Slurp(log);
  if (!exited) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  fs::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
