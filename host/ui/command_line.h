// The host's command line: what it hands to the app and the one switch it reads itself.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The text when it is valid UTF-8 of at most 32767 UTF-16 units (longer texts are cut there),
// else empty: an argument the app could not read reaches it as an empty string.
std::string Utf8Strict(std::string_view bytes);

// The arguments after the program path, each through Utf8Strict, in order.
std::vector<std::string> CommandLineArgumentsUtf8(int argc, const char* const* argv);

// Whether any element, the program path included, is "--elevated-relaunch" in any letter case.
bool IsElevatedRelaunch(int argc, const char* const* argv);
