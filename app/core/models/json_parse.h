// The one way the app turns JSON text into values. Every answer, page and stored file goes
// through it: arrays and objects nested deeper than kMaxJsonDepth are refused while the text is
// parsed, since copying, comparing or printing a value recurses once per level and a deep enough
// answer overflows the stack of the root process.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

namespace json_parse {

// Levels of arrays and objects, the outermost one included. Nothing the app reads comes near it.
inline constexpr int kMaxJsonDepth = 64;

// The JSON value of the text. A syntax error or a deeper nesting throws
// nlohmann::ordered_json::parse_error (a number out of a double's range, out_of_range, as the
// parser has it); with allowExceptions false the same refusals give a discarded value.
nlohmann::ordered_json parse(std::string_view text, bool allowExceptions = true);

}  // namespace json_parse
