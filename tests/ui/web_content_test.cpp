// What an elevated host decides at start about its web content: the engine's helper goes
// through the launcher only when root may run it and the web account is neither root nor the
// desktop user; otherwise the variable is gone, whoever set it, and the answer says why. Nor
// does it show the clipboard as text only where the clipboard lookup bound is Qt's own.
#include "host/ui/web_content.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "platform/process/web_account.h"
#include "toolkit/qt/clipboard_text_only.h"
#include "ui_test_support.h"

namespace fs = std::filesystem;

namespace {

class WebContentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to own the launcher";
    dir_ = MakeScratchFolder();
    ASSERT_FALSE(dir_.empty());
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    std::ofstream(dir_ + "/tobrelquin-webproc") << "x";
    fs::permissions(dir_ + "/tobrelquin-webproc", fs::perms::owner_all | fs::perms::group_read |
                                                      fs::perms::group_exec |
                                                      fs::perms::others_read |
                                                      fs::perms::others_exec);
    for (const char* v : {"PKEXEC_UID", "SUDO_UID"}) unsetenv(v);
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
    for (const char* v : {"PKEXEC_UID", "QTWEBENGINEPROCESS_PATH"}) unsetenv(v);
  }

  // The answer, with what the variable holds afterwards (empty: unset).
  std::pair<std::string, std::string> Confine() {
    lines_.clear();
    // As a caller's environment may bring it.
    setenv("QTWEBENGINEPROCESS_PATH", "/tmp/theirs", 1);
    const std::string why =
        ConfineWebContent(dir_, [this](const std::string& line) { lines_.push_back(line); });
    const char* v = std::getenv("QTWEBENGINEPROCESS_PATH");
    return {why, v ? v : ""};
  }

  std::string dir_;
  std::vector<std::string> lines_;
};

TEST_F(WebContentTest, TheHelperGoesThroughTheLauncherOnlyWhenItAndTheAccountMayBeTrusted) {
  const auto account = platform::process::FindWebAccount();
  ASSERT_TRUE(account.has_value());
  const std::string launcher = dir_ + "/tobrelquin-webproc";

  EXPECT_EQ(Confine(), std::make_pair(std::string(), launcher));
  EXPECT_EQ(lines_, std::vector<std::string>{"Host: web content runs through " + launcher});
  // Started for another desktop user than the web account: the same.
  setenv("PKEXEC_UID", std::to_string(account->uid + 1).c_str(), 1);
  EXPECT_EQ(Confine().second, launcher);

  // A desktop user who is the web account would get its renderers.
  setenv("PKEXEC_UID", std::to_string(account->uid).c_str(), 1);
  const std::string same = "web content cannot run unprivileged: the web account " +
                           account->name + " is the desktop user";
  EXPECT_EQ(Confine(), std::make_pair(same, std::string()));
  EXPECT_EQ(lines_, std::vector<std::string>{"Host: " + same + "; no web view is made"});
  unsetenv("PKEXEC_UID");

  fs::permissions(launcher, fs::perms::others_write, fs::perm_options::add);
  EXPECT_EQ(Confine(), std::make_pair("web content cannot run unprivileged: " + launcher +
                                          ": writable by group or others",
                                      std::string()));
  fs::remove(launcher);
  EXPECT_EQ(Confine(), std::make_pair("web content cannot run unprivileged: " + launcher +
                                          ": missing",
                                      std::string()));
}

// This binary has no clipboard lookup of its own: Qt's is the one bound, so no text-only view
// can be shown, and an elevated host that finds the same makes no web view.
TEST(WebContentClipboard, NoTextOnlyViewWhereTheLookupIsQts) {
  EXPECT_FALSE(toolkit::ShowClipboardAsTextOnly());
}

}  // namespace
