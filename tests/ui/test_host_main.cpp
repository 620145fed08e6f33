// The host with its test seams filled from the environment, for tests that start real host
// processes side by side:
//   TBQ_TEST_LOCK_DIR      folder of the single-instance lock and the activation socket
//   TBQ_TEST_RETRY_MS      interval of a relaunched instance's retries
//   TBQ_TEST_MESSAGE_FILE  the message box appends "text|caption" here instead of showing
//   TBQ_TEST_RECORD        the fake tunnels record here
//   TBQ_TEST_OPENER        what an elevated URL launcher starts in place of /usr/bin/xdg-open
#include <cstdlib>
#include <string>

#include "host/ui/host_main.h"
#include "recording_deps.h"

namespace {
std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}
}  // namespace

int main(int argc, char** argv) {
  HostOptions options;
  options.lockFolder = Env("TBQ_TEST_LOCK_DIR");
  if (options.lockFolder.empty()) return 2;
  if (const std::string ms = Env("TBQ_TEST_RETRY_MS"); !ms.empty()) {
    options.retryInterval = std::chrono::milliseconds(std::atoi(ms.c_str()));
  }
  const std::string messages = Env("TBQ_TEST_MESSAGE_FILE");
  options.showMessage = [messages](const QString& text, const QString& caption) {
    AppendLine(messages, (text + "|" + caption).toStdString());
  };
  options.window = RecordingDeps(Env("TBQ_TEST_RECORD"));
  options.window.urlOpener = Env("TBQ_TEST_OPENER");
  // The test app reads its own seams after the host has cleared a user's environment.
  options.keptVariablePrefixes = {"TBQ_TEST"};
  return RunHost(argc, argv, std::move(options));
}
