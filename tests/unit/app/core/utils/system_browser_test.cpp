/*
 * Opens addresses through a fake launcher that records the URLs it is handed, so no real browser
 * starts. The returned bool and the recorded list are checked together: refused text must give
 * false and also leave the list empty.
 */
#include "app/core/utils/system_browser.h"

#include <gtest/gtest.h>

#include "tests/app_testing/fake_plugins.h"

namespace {

TEST(SystemBrowser, OpensOnlyTrimmedWebAddresses) {
  // "portal.example:8080/x" is refused like the bare host: it names no http or https scheme, and
  // the part before its colon can itself be read as one. The upper-case row expects scheme and
  // host in lower case.
  const struct {
    const char* text;
    const char* opened;  // null: nothing opens
  } cases[] = {
      {"  https://portal.example/page?a=1  ", "https://portal.example/page?a=1"},
      {"HTTPS://PORTAL.EXAMPLE/", "https://portal.example/"},
      {"http://portal.example", "http://portal.example"},
      {"portal.example", nullptr},
      {"portal.example:8080/x", nullptr},
      {"mailto:ops@portal.example", nullptr},
      {"file:///etc/passwd", nullptr},
      {"larkspan://import?zu_url=x", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    FakeUrlLauncher launcher;
    EXPECT_EQ(openInSystemBrowser(&launcher, c.text), c.opened != nullptr) << c.text;
    if (c.opened) {
      ASSERT_EQ(launcher.launched.size(), 1) << c.text;
      EXPECT_EQ(launcher.launched[0].toString(), c.opened);
    } else {
      EXPECT_TRUE(launcher.launched.isEmpty()) << c.text;
    }
  }
}

TEST(SystemBrowser, ALauncherThatFailsOrIsMissingGivesFalse) {
  FakeUrlLauncher refusing;
  refusing.answer = false;
  EXPECT_FALSE(openInSystemBrowser(&refusing, "https://portal.example"));
  EXPECT_FALSE(openInSystemBrowser(nullptr, "https://portal.example"));
  EXPECT_FALSE(launchExternalUrl(nullptr, QUrl("https://portal.example")));
}

}  // namespace
