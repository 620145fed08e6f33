#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace toolkit {

class EncodableValue;
using EncodableList = std::vector<EncodableValue>;
using EncodableMap = std::map<std::string, EncodableValue>;

using EncodableVariant = std::variant<std::monostate, bool, int32_t, int64_t, double, std::string,
                                      std::vector<uint8_t>, EncodableList, EncodableMap>;

// One value that crosses the method channel. It owns everything it holds, so a copy never
// shares state with its source. std::get_if, std::holds_alternative and std::visit work on it
// as on the variant it derives from.
class EncodableValue : public EncodableVariant {
 public:
  using EncodableVariant::EncodableVariant;

  EncodableValue() = default;
  // A string literal is text, never a bool; a null pointer is the null value, not a crash.
  EncodableValue(const char* text)
      : EncodableVariant(text ? EncodableVariant(std::string(text)) : EncodableVariant()) {}
  EncodableValue(std::nullptr_t) {}

  bool IsNull() const { return std::holds_alternative<std::monostate>(*this); }

  friend bool operator==(const EncodableValue& a, const EncodableValue& b) {
    return static_cast<const EncodableVariant&>(a) == static_cast<const EncodableVariant&>(b);
  }
  friend bool operator!=(const EncodableValue& a, const EncodableValue& b) { return !(a == b); }
};

}  // namespace toolkit
