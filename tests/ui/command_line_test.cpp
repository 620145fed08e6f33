/*
 * Checks the functions that turn argv into text, recognise the host's own options and blank the
 * values in a link. Several tests run a table of inputs and expected answers in one loop, which
 * prints the input or its last argument on failure. The functions differ over element 0: the text
 * conversion drops it, the option check passes over it, and the relaunch check looks at it like
 * the others. HideLinkValues writes into the arguments it is given, so its test owns writable
 * strings.
 */
#include "host/ui/command_line.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

TEST(Utf8StrictTest, KeepsTextAndEmptiesWhatIsNotUtf8) {
  struct Case {
    std::string in;
    std::string out;
  };
  // One bad byte empties the whole text: "ab\xff" gives "" and not "ab". The last entry needs its
  // length of 3, as a string built from the literal alone would end at the NUL.
  const Case cases[] = {
      {"", ""},
      {"--connect larkspan://x", "--connect larkspan://x"},
      {"\xe4\xb8\xad\xe6\x96\x87", "\xe4\xb8\xad\xe6\x96\x87"},  // 中文
      {"\xf0\x9f\x94\x92", "\xf0\x9f\x94\x92"},                  // U+1F512
      {"ab\xff", ""},
      {"\x80", ""},                  // continuation without a lead byte
      {"\xc0\xaf", ""},              // overlong '/'
      {"\xe0\x80\xaf", ""},          // overlong '/'
      {"\xed\xa0\x80", ""},          // a surrogate
      {"\xf4\x90\x80\x80", ""},      // past U+10FFFF
      {"x\xe4\xb8", ""},             // cut short
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const Case& c : cases) EXPECT_EQ(Utf8Strict(c.in), c.out) << c.in;
}

TEST(Utf8StrictTest, StopsAt32767Utf16Units) {
  const std::string full(32767, 'a');
  EXPECT_EQ(Utf8Strict(full), full);
  // Text over the limit is cut, not refused: unit 32768 is dropped and the rest kept.
  EXPECT_EQ(Utf8Strict(full + "b"), full);
  const std::string lock = "\xf0\x9f\x94\x92";  // two UTF-16 units
  EXPECT_EQ(Utf8Strict(full + lock), full);
  // The cut would split the pair.
  EXPECT_EQ(Utf8Strict(std::string(32766, 'a') + lock), "");
  // 32765 + 2 = 32767 units is an exact fit, though the text is 32769 bytes long: the limit counts
  // units, not bytes.
  EXPECT_EQ(Utf8Strict(std::string(32765, 'a') + lock), std::string(32765, 'a') + lock);
}

TEST(CommandLineArgumentsUtf8Test, DropsTheProgramPathAndKeepsPlaces) {
  const char* argv[] = {"/opt/tobrelquin/tobrelquin", "one", "\xff\xfe", "two words", nullptr};
  // The argument that is not UTF-8 leaves an empty entry, so "two words" stays at index 2.
  EXPECT_EQ(CommandLineArgumentsUtf8(4, argv),
            (std::vector<std::string>{"one", "", "two words"}));
  EXPECT_TRUE(CommandLineArgumentsUtf8(1, argv).empty());
  EXPECT_TRUE(CommandLineArgumentsUtf8(0, argv).empty());
}

TEST(IsElevatedRelaunchTest, AnyElementInAnyCase) {
  struct Case {
    std::vector<const char*> argv;
    bool relaunched;
  };
  const Case cases[] = {
      {{"tobrelquin"}, false},
      {{"tobrelquin", "--elevated-relaunch", "--connect-after-elevate"}, true},
      {{"tobrelquin", "--connect-after-elevate", "--Elevated-RELAUNCH"}, true},
      {{"--elevated-relaunch"}, true},
      {{"tobrelquin", "--elevated-relaunch=1"}, false},
      {{"tobrelquin", "x--elevated-relaunch"}, false},
      {{"tobrelquin", "--elevated_relaunch"}, false},
  };
  for (const Case& c : cases) {
    // These vectors have no closing null pointer, so argc is the only bound the function may rely
    // on.
    EXPECT_EQ(IsElevatedRelaunch(static_cast<int>(c.argv.size()), c.argv.data()), c.relaunched)
        << c.argv.back();
  }
}

// What an elevated host refuses: every option but its own, Qt's and the web engine's among them.
TEST(UnknownOptionTest, OnlyTheHostsOwnOptionsPass) {
  struct Case {
    std::vector<const char*> argv;
    std::optional<std::string> refused;
  };
  // Words without a leading dash pass, and a refused option comes back spelled as it was given.
  // Case is ignored for the relaunch option but not for "--auto-connect": "--ELEVATED-relaunch"
  // passes while "--Auto-Connect" is refused.
  const Case cases[] = {
      {{"tobrelquin"}, std::nullopt},
      {{"tobrelquin", "larkspan://import?zu_url=x", "plain", "--auto-connect", "--autotest",
        "--connect-after-elevate", "--ELEVATED-relaunch", "--version"},
       std::nullopt},
      {{"-platform"}, std::nullopt},  // the program path is no option
      {{"tobrelquin", "-platform", "vnc"}, "-platform"},
      {{"tobrelquin", "larkspan://x", "-platformpluginpath", "/tmp/p"}, "-platformpluginpath"},
      {{"tobrelquin", "--webEngineArgs", "--single-process"}, "--webEngineArgs"},
      {{"tobrelquin", "--remote-debugging-port=9222"}, "--remote-debugging-port=9222"},
      {{"tobrelquin", "--autotest-not"}, "--autotest-not"},
      {{"tobrelquin", "--Auto-Connect"}, "--Auto-Connect"},
      {{"tobrelquin", "--elevated-relaunch=1"}, "--elevated-relaunch=1"},
      {{"tobrelquin", "-"}, "-"},
      {{"tobrelquin", "--"}, "--"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UnknownOption(static_cast<int>(c.argv.size()), c.argv.data()), c.refused)
        << c.argv.back();
  }
  EXPECT_EQ(UnknownOptionLine("-platform"),
            "Tobrelquin: unknown option \"-platform\"; running as root it takes no options but "
            "its own");
  // Control bytes never reach the terminal, and a long option is cut.
  const std::string line = UnknownOptionLine("-x\x1b]0;t\x07" + std::string(100, 'y'));
  EXPECT_EQ(line.find('\x1b'), std::string::npos);
  EXPECT_EQ(line.find('\x07'), std::string::npos);
  EXPECT_NE(line.find("-x?]0;t?yyy"), std::string::npos);
  // Eight characters precede the y's, so finding 56 of them before the dots means at least 64 of
  // the 108 were kept.
  EXPECT_NE(line.find(std::string(56, 'y') + "...\""), std::string::npos);
}

TEST(HideLinkValuesTest, OnlyALinksValuesAreOverwritten) {
  std::string program = "tobrelquin", link = "LARKSPAN://import?password=pw", other = "plain";
  std::string bare = "larkspan:";
  std::vector<char*> argv = {program.data(), link.data(), other.data(), bare.data(), nullptr};
  const std::string before = link;
  HideLinkValues(4, argv.data());
  EXPECT_EQ(program, "tobrelquin");
  EXPECT_EQ(link.substr(0, 9), "LARKSPAN:");
  // The bytes are overwritten in place, so the length stays 29: the 9 of the scheme and its colon,
  // then 20 NULs.
  EXPECT_EQ(link.substr(9), std::string(before.size() - 9, '\0'));
  EXPECT_EQ(other, "plain");
  EXPECT_EQ(bare, "larkspan:");
}

}  // namespace
