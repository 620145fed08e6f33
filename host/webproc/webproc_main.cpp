// tobrelquin-webproc: what an elevated client's web engine starts in place of its own helper
// (QTWEBENGINEPROCESS_PATH). It drops to the web account and becomes the engine's helper in the
// same process: the engine gave it its descriptors (the zygote's socket is fd 3) and waits for
// this very pid, so there is no fork, no new session, and argv and the environment go on as
// they came. Root-owned and never setuid: the engine sets no-new-privs before it starts one.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/process/web_account.h"

#ifndef TBQ_WEBENGINE_PROCESS
#error "TBQ_WEBENGINE_PROCESS: the path of Qt's QtWebEngineProcess"
#endif

namespace {

[[noreturn]] void Fail(const std::string& why) {
  const std::string line = "tobrelquin-webproc: " + why + "\n";
  ssize_t n = write(STDERR_FILENO, line.data(), line.size());
  (void)n;
  _exit(126);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 1) Fail("no arguments");
  std::string whyNot;
  const auto account = platform::process::FindWebAccount(&whyNot);
  if (!account) Fail(whyNot);
  // Never the helper as root: any step that fails ends this process.
  if (const int step = platform::process::DropToWebAccount(*account)) {
    Fail("cannot run as " + account->name + " (step " + std::to_string(step) + ")");
  }
  execv(TBQ_WEBENGINE_PROCESS, argv);
  Fail(std::string("cannot start " TBQ_WEBENGINE_PROCESS ": ") + std::strerror(errno));
}
