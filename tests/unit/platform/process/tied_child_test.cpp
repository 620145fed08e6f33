#include "platform/process/tied_child.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace {

struct Report {
  pid_t child = 0;
  int missingError = 0;   // the error of starting a binary that does not exist
  int aliveAfterThread = 0;  // the child still ran after the thread that started it ended
};

// The "host" runs in a forked process of its own (which this test then kills), so nothing
// here starts the forking thread in the test process itself.
[[noreturn]] void RunHost(int reportFd) {
  Report r;
  std::thread([&r] {
    int e = 0;
    r.child = platform::process::SpawnTiedChild("/bin/sleep", {"sleep", "30"}, &e);
    pid_t none = platform::process::SpawnTiedChild("/nonexistent/bin", {"x"}, &r.missingError);
    if (none != 0) r.missingError = -1;
  }).join();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  r.aliveAfterThread = r.child > 0 && kill(r.child, 0) == 0;
  ssize_t n = write(reportFd, &r, sizeof r);
  (void)n;
  for (;;) pause();
}

TEST(TiedChild, EndsWhenTheHostIsKilledNotWhenItsStartingThreadEnds) {
  // Orphans come to this process, so the child can be reaped and its end read.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t host = fork();
  ASSERT_GE(host, 0);
  if (host == 0) {
    close(fds[0]);
    RunHost(fds[1]);
  }
  close(fds[1]);
  Report r;
  ASSERT_EQ(read(fds[0], &r, sizeof r), static_cast<ssize_t>(sizeof r));
  close(fds[0]);
  EXPECT_EQ(r.missingError, ENOENT);
  ASSERT_GT(r.child, 0);
  EXPECT_EQ(r.aliveAfterThread, 1);

  kill(host, SIGKILL);
  waitpid(host, nullptr, 0);
  int status = 0;
  pid_t reaped = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (reaped == 0 && std::chrono::steady_clock::now() < deadline) {
    reaped = waitpid(r.child, &status, WNOHANG);
    if (reaped == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (reaped != r.child) {
    kill(r.child, SIGKILL);
    FAIL() << "the child outlived its host";
  }
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

}  // namespace
