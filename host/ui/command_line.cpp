/*
 * Turns raw argv bytes into checked UTF-8, picks out unknown options and blanks link values in
 * place. The functions keep no state between calls, but HideLinkValues changes argv itself, so
 * what reads link arguments has to run before it.
 */
#include "host/ui/command_line.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>

namespace {

constexpr size_t kMaxUtf16Units = 32767;

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Folds A to Z only, independent of the locale; other bytes must match exactly.
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::string Utf8Strict(std::string_view bytes) {
  size_t units = 0;
  size_t i = 0;
  while (i < bytes.size()) {
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    size_t length;
    uint32_t cp;
    if (b0 < 0x80) {
      length = 1;
      cp = b0;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
      // 0xC0 and 0xC1 could only start overlong forms, so two-byte sequences begin at 0xC2.
      length = 2;
      cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      length = 3;
      cp = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      length = 4;
      cp = b0 & 0x07;
    } else {
      return {};
    }
    // A sequence cut off by the end of the text makes the whole result empty.
    if (i + length > bytes.size()) return {};
    for (size_t k = 1; k < length; ++k) {
      const auto b = static_cast<unsigned char>(bytes[i + k]);
      if ((b & 0xC0) != 0x80) return {};
      cp = (cp << 6) | (b & 0x3F);
    }
    // Overlong forms, surrogates and code points past U+10FFFF are not text.
    if ((length == 3 && cp < 0x800) || (length == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return {};
    }
    const size_t needed = cp >= 0x10000 ? 2 : 1;
    // With 32767 units counted, the text is cut before this character. With 32766 counted, a
    // character of two units would reach 32768 and leave one unit free, so the result is empty
    // instead.
    if (units + needed > kMaxUtf16Units) {
      // The cut would leave half a surrogate pair, which does not convert.
      if (units < kMaxUtf16Units) return {};
      break;
    }
    units += needed;
    i += length;
  }
  // After a cut, `i` is the start of the first character that did not fit, so the prefix ends on a
  // whole character.
  return std::string(bytes.substr(0, i));
}

std::vector<std::string> CommandLineArgumentsUtf8(int argc, const char* const* argv) {
  std::vector<std::string> args;
  // A null or invalid argument still adds an empty string, so later ones keep their positions.
  for (int i = 1; i < argc; ++i) args.push_back(argv[i] ? Utf8Strict(argv[i]) : std::string());
  return args;
}

std::optional<std::string> UnknownOption(int argc, const char* const* argv) {
  static constexpr std::string_view kOwn[] = {"--connect-after-elevate", "--auto-connect",
                                              "--autotest", "--version"};
  for (int i = 1; i < argc; ++i) {
    // Empty arguments pass, as their first byte is the terminator; a lone "-" goes on and is
    // reported.
    if (!argv[i] || argv[i][0] != '-') continue;
    const std::string_view a = argv[i];
    if (EqualsIgnoringAsciiCase(a, "--elevated-relaunch")) continue;
    // Compared exactly, unlike the relaunch switch: "--Version" counts as unknown.
    if (std::find(std::begin(kOwn), std::end(kOwn), a) != std::end(kOwn)) continue;
    return std::string(a);
  }
  return std::nullopt;
}

std::string UnknownOptionLine(std::string_view option) {
  // The caller's bytes go to a terminal: nothing that could steer it.
  std::string shown;
  // Works on bytes: an option of 70 shows its first 64, then "...".
  for (char c : option.substr(0, 64)) {
    const auto b = static_cast<unsigned char>(c);
    shown += b < 0x20 || b == 0x7f ? '?' : c;
  }
  if (option.size() > 64) shown += "...";
  return "Tobrelquin: unknown option \"" + shown +
         "\"; running as root it takes no options but its own";
}

void HideLinkValues(int argc, char** argv) {
  constexpr std::string_view kScheme = "larkspan:";
  for (int i = 1; i < argc; ++i) {
    if (!argv[i]) continue;
    const size_t length = std::strlen(argv[i]);
    // The length test comes first, so the view never reaches past a short argument.
    if (length < kScheme.size() ||
        !EqualsIgnoringAsciiCase(std::string_view(argv[i], kScheme.size()), kScheme)) {
      continue;
    }
    // The terminator and the scheme stay: "larkspan:abc" has 12 bytes, and the last 3 become zero.
    std::memset(argv[i] + kScheme.size(), 0, length - kScheme.size());
  }
}

bool IsElevatedRelaunch(int argc, const char* const* argv) {
  for (int i = 0; i < argc; ++i) {
    if (argv[i] && EqualsIgnoringAsciiCase(argv[i], "--elevated-relaunch")) return true;
  }
  return false;
}
