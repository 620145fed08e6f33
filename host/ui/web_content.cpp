/*
 * Checks whether web content can run under a separate account and leaves the outcome in the
 * process environment. An empty answer from WhyNotConfined means its checks passed; other text is
 * both logged and returned.
 */
#include "host/ui/web_content.h"

#include <cstdlib>

#include "host/installed_tree.h"
#include "platform/process/session_env.h"
#include "platform/process/web_account.h"

namespace {

constexpr const char* kHelperVariable = "QTWEBENGINEPROCESS_PATH";

std::string WhyNotConfined(const std::string& exeFolder) {
  if (auto why = host::CheckWebLauncher(exeFolder)) return *why;
  std::string whyNot;
  const auto account = platform::process::FindWebAccount(&whyNot);
  if (!account) return whyNot;
  // The desktop user's files and X cookie are what a renderer exploit must not get either.
  if (platform::process::InvokingUid() == account->uid) {
    return "the web account " + account->name + " is the desktop user";
  }
  return {};
}

}  // namespace

std::string ConfineWebContent(const std::string& exeFolder,
                              const std::function<void(const std::string&)>& log) {
  const std::string why = WhyNotConfined(exeFolder);
  if (!why.empty()) {
    // Also drops a value inherited from the parent process, which would otherwise still name a
    // helper.
    unsetenv(kHelperVariable);
    const std::string text = "web content cannot run unprivileged: " + why;
    log("Host: " + text + "; no web view is made");
    return text;
  }
  const std::string launcher = exeFolder + "/" + host::kWebLauncherName;
  // The 1 replaces a value that is already set.
  setenv(kHelperVariable, launcher.c_str(), 1);
  log("Host: web content runs through " + launcher);
  return {};
}
