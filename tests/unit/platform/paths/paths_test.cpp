// The XDG folders and their fallbacks.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/paths/paths.h"

namespace {

// An unset XDG variable and a relative one are treated alike: both fall back to a folder under
// HOME. HOME therefore has to be set before the calls, to make the expected paths fixed.
TEST(Paths, XdgFoldersAndTheirFallbacks) {
  setenv("HOME", "/home/u", 1);
  setenv("XDG_DATA_HOME", "/data", 1);
  unsetenv("XDG_CONFIG_HOME");
  setenv("TMPDIR", "/scratch", 1);
  EXPECT_EQ(platform::paths::DataHome(), "/data");
  EXPECT_EQ(platform::paths::ConfigHome(), "/home/u/.config");
  EXPECT_EQ(platform::paths::TempDir(), "/scratch");
  setenv("XDG_DATA_HOME", "relative", 1);  // not absolute: ignored
  unsetenv("TMPDIR");
  EXPECT_EQ(platform::paths::DataHome(), "/home/u/.local/share");
  EXPECT_EQ(platform::paths::TempDir(), "/tmp");
  EXPECT_EQ(platform::paths::ExecutableDir().front(), '/');
}

}  // namespace
