/*
 * Reads single values out of a parsed JSON object and coerces them to texts, lists and whole
 * numbers. The keyed readers look a key up through present, which treats null like a missing key,
 * and then hand the value to textForm or wholeNumber. Strict readers throw JsonTypeError on a
 * wrong type, and lenient ones fall back to the text form. Nothing is kept between calls.
 */
#include "app/core/models/json_values.h"

#include <cmath>
#include <limits>

namespace json_values {

namespace {

// Splits the dumped text at the exponent and rebuilds it: "1e+20" becomes "1.0e+20" and "1.5e-07"
// becomes "1.5e-7". The sign is taken off first so that zeros can be stripped from the front of
// the digits; the last digit stays.
QString floatText(const Json& v) {
  // nlohmann writes the shortest text that reads back to the same double, with ".0" on whole
  // values; an exponent gets a digit after the point and no padded exponent digits.
  std::string s = v.dump();
  const auto e = s.find_first_of("eE");
  if (e == std::string::npos) return QString::fromStdString(s);
  std::string mantissa = s.substr(0, e);
  std::string exponent = s.substr(e + 1);
  if (mantissa.find('.') == std::string::npos) mantissa += ".0";
  std::string sign;
  if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
    sign = exponent.substr(0, 1);
    exponent = exponent.substr(1);
  }
  while (exponent.size() > 1 && exponent[0] == '0') exponent.erase(0, 1);
  return QString::fromStdString(mantissa + "e" + sign + exponent);
}

}  // namespace

QString textForm(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return QString::fromStdString(v.get_ref<const std::string&>());
    case Json::value_t::boolean:
      return v.get<bool>() ? QStringLiteral("true") : QStringLiteral("false");
    // Signed and unsigned numbers are read apart so that values above the qint64 maximum keep
    // their digits.
    case Json::value_t::number_integer:
      return QString::number(v.get<qint64>());
    case Json::value_t::number_unsigned:
      return QString::number(v.get<quint64>());
    case Json::value_t::number_float:
      return floatText(v);
    default:
      return QString::fromStdString(v.dump());
  }
}

// The pointer refers into object and must not outlive it. A value that is not an object has no
// keys here and gives nullptr, so callers that need an object call requireObject first.
const Json* present(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// Null under the first key also moves on to the second; an empty text does not.
const Json* firstPresent(const Json& object, const char* key, const char* otherKey) {
  if (const Json* v = present(object, key)) return v;
  return present(object, otherKey);
}

QString textOrEmpty(const Json& object, const char* key) {
  const Json* v = present(object, key);
  return v ? textForm(*v) : QString();
}

std::optional<QString> textOrNull(const Json& object, const char* key) {
  const Json* v = present(object, key);
  if (!v) return std::nullopt;
  return textForm(*v);
}

QStringList textList(const Json* v) {
  QStringList out;
  if (!v) return out;
  if (v->is_array()) {
    for (const Json& e : *v) out.push_back(textForm(e));
  } else if (v->is_string() && !v->get_ref<const std::string&>().empty()) {
    out.push_back(textForm(*v));
  }
  return out;
}

QStringList textList(const Json& object, const char* key) { return textList(present(object, key)); }

qint64 wholeNumber(const Json& number) {
  // This test comes first because is_number_integer is also true for unsigned numbers, and reading
  // a large one as qint64 would change its value.
  if (number.is_number_unsigned()) {
    const quint64 u = number.get<quint64>();
    return u > quint64(std::numeric_limits<qint64>::max()) ? std::numeric_limits<qint64>::max()
                                                           : qint64(u);
  }
  if (number.is_number_integer()) return number.get<qint64>();
  // Truncation drops the fraction toward zero: -2.7 gives -2.
  const double d = std::trunc(number.get<double>());
  // The bound is 2^63, as the qint64 maximum has no exact double. Casting a double outside the
  // range is undefined, so both ends are caught before the cast; the negated test catches NaN as
  // well.
  if (!(d < 9.2233720368547758e18)) return std::numeric_limits<qint64>::max();
  if (!(d >= -9.2233720368547758e18)) return std::numeric_limits<qint64>::min();
  return static_cast<qint64>(d);
}

std::optional<qint64> wholeNumberOrNull(const Json& object, const char* key) {
  const Json* v = present(object, key);
  if (!v) return std::nullopt;
  if (!v->is_number()) throw JsonTypeError(std::string("\"") + key + "\" is not a number");
  return wholeNumber(*v);
}

std::optional<qint64> parseDecimalInt(const QString& text) {
  int i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
  // Empty text or a sign alone is not a number.
  if (i == text.size()) return std::nullopt;
  quint64 value = 0;
  const quint64 limit = negative ? quint64(std::numeric_limits<qint64>::max()) + 1
                                 : quint64(std::numeric_limits<qint64>::max());
  for (; i < text.size(); ++i) {
    const char16_t c = text[i].unicode();
    if (c < u'0' || c > u'9') return std::nullopt;
    value = value * 10 + (c - u'0');
    if (value > limit) return std::nullopt;
  }
  // The magnitude 2^63 does not fit a positive qint64, so the minimum is returned directly instead
  // of being negated.
  if (negative) return value == limit ? std::numeric_limits<qint64>::min() : -qint64(value);
  return qint64(value);
}

// The JSON number 443.0 gives 443, but the text "443.0" gives nullopt because the point is not a
// digit. Booleans, objects and arrays fail the same way.
std::optional<qint64> lenientWholeNumber(const Json* v) {
  if (!v) return std::nullopt;
  if (v->is_number()) return wholeNumber(*v);
  return parseDecimalInt(textForm(*v));
}

// Throws where textOrNull would convert: the number 5 is an error here, not "5".
std::optional<QString> strictText(const Json& object, const char* key) {
  const Json* v = present(object, key);
  if (!v) return std::nullopt;
  if (!v->is_string()) throw JsonTypeError(std::string("\"") + key + "\" is not a text");
  return textForm(*v);
}

void requireObject(const Json& v, const char* what) {
  if (!v.is_object()) throw JsonTypeError(std::string(what) + " is not a JSON object");
}

}  // namespace json_values
