// Reading a service's JSON answers: the text form of a value and the few coercions every record
// shares. A value of a type a rule does not allow raises JsonTypeError, which fails the whole
// record; nothing is guessed from a wrong type.
#pragma once

#include <QString>
#include <QStringList>
#include <nlohmann/json.hpp>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

using Json = nlohmann::ordered_json;

// A JSON value of the wrong type. Not an ApiException: callers treat it as any other failure.
class JsonTypeError : public std::runtime_error {
 public:
  explicit JsonTypeError(const std::string& what) : std::runtime_error(what) {}
};

namespace json_values {

// The text form: a text itself; a whole number in decimal digits; a number with a fraction or an
// exponent in its shortest form with a digit after the point ("5.0" stays "5.0"); true and false.
// null, objects and arrays give their compact JSON text.
QString textForm(const Json& v);

// The value under key when the object has it and it is not null.
const Json* present(const Json& object, const char* key);
// The first of two keys that is present and not null.
const Json* firstPresent(const Json& object, const char* key, const char* otherKey);

QString textOrEmpty(const Json& object, const char* key);
std::optional<QString> textOrNull(const Json& object, const char* key);

// Array: the text form of every element; a non-empty JSON text: that one text; else empty.
QStringList textList(const Json* v);
QStringList textList(const Json& object, const char* key);

// A JSON number's integer part, truncated toward zero and held within qint64.
qint64 wholeNumber(const Json& number);
// The key's whole number; nullopt when absent or null; JsonTypeError for any non-number.
std::optional<qint64> wholeNumberOrNull(const Json& object, const char* key);
// A JSON number's integer part, else the value's text form as a decimal integer, else nullopt.
std::optional<qint64> lenientWholeNumber(const Json* v);
// Optional sign and decimal digits, nothing else, within qint64.
std::optional<qint64> parseDecimalInt(const QString& text);

// The key's JSON text; nullopt when absent or null; JsonTypeError for any other type.
std::optional<QString> strictText(const Json& object, const char* key);

// JsonTypeError unless v is an object.
void requireObject(const Json& v, const char* what);

inline int clampToInt(qint64 v) {
  if (v > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (v < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return static_cast<int>(v);
}

}  // namespace json_values
