// The host's command line: what it hands to the app, the one switch it reads itself, and what an
// elevated host refuses.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The text when it is valid UTF-8 of at most 32767 UTF-16 units (longer texts are cut there),
// else empty: an argument the app could not read reaches it as an empty string.
std::string Utf8Strict(std::string_view bytes);

// The arguments after the program path, each through Utf8Strict, in order.
std::vector<std::string> CommandLineArgumentsUtf8(int argc, const char* const* argv);

// The first argument after the program path that begins with "-" and is not one of the host's
// own ("--elevated-relaunch" in any letter case, "--connect-after-elevate", "--auto-connect",
// "--autotest", "--version"); nothing when there is none. An elevated host refuses it, since
// Qt and its web engine would take options of theirs from it.
std::optional<std::string> UnknownOption(int argc, const char* const* argv);

// The one line an elevated host prints for such an option before it leaves with status 2.
std::string UnknownOptionLine(std::string_view option);

// Overwrites in place everything after "larkspan:" of each link argument, so its values do not
// show in /proc/<pid>/cmdline, which every user can read. Copy the arguments first.
void HideLinkValues(int argc, char** argv);

// Whether any element, the program path included, is "--elevated-relaunch" in any letter case.
bool IsElevatedRelaunch(int argc, const char* const* argv);
