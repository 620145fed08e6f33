#include "app/core/models/json_parse.h"

#include <string>

namespace json_parse {

namespace {

using Json = nlohmann::ordered_json;

// Thrown from the parser's callback: the parser stops at once and frees what it built.
struct TooDeep {};

}  // namespace

Json parse(std::string_view text, bool allowExceptions) {
  // The callback's depth is the number of containers already open around the new one.
  const Json::parser_callback_t refuseDeep = [](int depth, Json::parse_event_t event, Json&) {
    if ((event == Json::parse_event_t::array_start || event == Json::parse_event_t::object_start) &&
        depth >= kMaxJsonDepth)
      throw TooDeep{};
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), refuseDeep, allowExceptions);
  } catch (const TooDeep&) {
    if (!allowExceptions) return Json(Json::value_t::discarded);
    throw Json::parse_error::create(
        101, 0, "arrays and objects nested deeper than " + std::to_string(kMaxJsonDepth) + " levels",
        nullptr);
  }
}

}  // namespace json_parse
