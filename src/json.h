// JSON in and out. Reading keeps member order and duplicates (a value tree
// built through nlohmann/json's SAX interface) so that the decoders can apply
// the system's lenient rules; writing is compact, with members in ascending
// byte order and the escapes that keep a line safe to embed.
#pragma once

#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nc {

struct jsonMember;

// One parsed JSON value. Trees of any depth are built and destroyed without
// recursion.
struct jsonValue {
  enum class type : unsigned char { null, boolean, number, string, array, object };
  type t = type::null;
  bool boolean = false;
  double number = 0;          // every number
  bool integral = false;      // the number was written as an integer that fits in 64 bits
  long long integer = 0;      // its value when integral
  std::string text;           // a string's value (invalid UTF-8 already read as U+FFFD)
  std::vector<jsonValue> items;     // array elements in order
  std::vector<jsonMember> members;  // object members in order, duplicates kept

  jsonValue() = default;
  jsonValue(const jsonValue&);
  jsonValue(jsonValue&&) noexcept;
  jsonValue& operator=(const jsonValue&);
  jsonValue& operator=(jsonValue&&) noexcept;
  ~jsonValue();

  [[nodiscard]] bool isNull() const { return t == type::null; }
};

struct jsonMember {
  std::string name;
  jsonValue value;
};

// Exactly one JSON value with optional white space around it. Invalid UTF-8
// inside strings reads as U+FFFD. The error is a short description.
[[nodiscard]] std::expected<jsonValue, std::string> parseJson(std::string_view input);

// The index of the field that a member name fills: an exact match first, else
// a match without regard to case; -1 when none does.
[[nodiscard]] int matchField(std::string_view name, std::initializer_list<std::string_view> fields);

// --- Writing ---------------------------------------------------------------

struct jsonField;

// A value to write: text, flag, integer, list of texts, or object.
struct jsonOut {
  enum class type : unsigned char { string, boolean, integer, stringList, object };
  type t = type::object;
  std::string s;
  bool b = false;
  long long i = 0;
  std::vector<std::string> list;
  std::vector<jsonField> fields;

  jsonOut();
  jsonOut(std::string v);
  jsonOut(const char* v);
  jsonOut(bool v);
  jsonOut(long long v);
  jsonOut(std::vector<std::string> v);
  jsonOut(std::initializer_list<jsonField> f);
  jsonOut(const jsonOut&);
  jsonOut(jsonOut&&) noexcept;
  jsonOut& operator=(const jsonOut&);
  jsonOut& operator=(jsonOut&&) noexcept;
  ~jsonOut();
};

struct jsonField {
  std::string name;
  jsonOut value;
};

// A JSON string literal: \" and \\, \b \f \n \r \t, other controls as \u00XX
// (lowercase hex), <, > and & as \u003c \u003e \u0026, U+2028 and U+2029 as
// \u2028 \u2029, invalid UTF-8 bytes as U+FFFD, everything else as is.
[[nodiscard]] std::string jsonString(std::string_view s);

// Compact, members of every object in ascending byte order of their names.
[[nodiscard]] std::string encodeJson(const jsonOut& v);

}  // namespace nc
