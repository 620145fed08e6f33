/*
 * Runs an Xvfb process for the length of the object's life. The constructor spawns it with the
 * write end of a pipe as descriptor 3 and reads the chosen number up to the line end, so 99
 * becomes ":99". Failures do not throw but leave the display empty. The destructor sends SIGTERM
 * and turns to SIGKILL after 3 s.
 */
#include "rig/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "rig/rig.h"

extern char** environ;

namespace rig {

Xvfb::Xvfb(int width, int height, const std::string& logName, std::vector<std::string> extra) {
  int fds[2];
  if (pipe(fds) != 0) return;
  // It writes the display number it chose to fd 3, then a line end.
  std::vector<std::string> args = {"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0",
                                   std::to_string(width) + "x" + std::to_string(height) + "x24",
                                   "-nolisten", "tcp"};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string log = LogDir() + "/" + logName;
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  // Without this close, read could not see end of file when the child dies early, and poll would
  // wait out its 10 s.
  close(fds[1]);
  std::string number;
  pollfd pfd{fds[0], POLLIN, 0};
  char c;
  while (pid_ > 0 && poll(&pfd, 1, 10000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') {
    number += c;
  }
  close(fds[0]);
  if (!number.empty()) display_ = ":" + number;
}

Xvfb::~Xvfb() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  if (!WaitUntil([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, 3s)) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

}  // namespace rig
