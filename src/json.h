// JSON in and out. Reading is strict about the text and keeps member order and
// duplicates, so that the decoders can apply the system's lenient rules: a
// reader that pulls one value at a time straight from the input (a decoder
// keeps what it needs and skips the rest without building it), and a value
// tree built on it. Writing is compact, with members in ascending byte order
// and the escapes that keep a line safe to embed.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <initializer_list>
#include <optional>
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

// --- Reading piece by piece --------------------------------------------------

// What is wrong with a JSON text: the first fault a reader met.
enum class jsonProblem : unsigned char {
  none,
  empty,           // nothing but white space
  endOfText,       // the text ends inside a value
  nulByte,         // a NUL byte, wherever it stands
  controlInText,   // a control character in a string, not escaped
  badEscape,       // a backslash that begins no escape
  unescapedQuote,  // more follows a string's closing quote at once: a quote inside it not escaped
  missingComma,    // neither a comma nor the closing bracket after a member or item
  trailingComma,   // a comma right before the closing bracket
  noName,          // no member name in quotes where one must stand
  noColon,         // no colon after a member name
  noValue,         // no value where one must stand
  badLiteral,      // true, false or null misspelt
  badNumber,       // a number cut short, or with a leading zero
  moreAfter,       // more than white space after the one value
  wrongKind,       // a value of another kind than its decoder takes (`wanted` says which)
};

// A reader over JSON text that remembers its first error: once `failed` is
// set every step fails, and `problem` and `problemAt` (a byte offset) say
// what and where. The text is never copied; only the strings a caller asks
// for are decoded. A NUL byte is an error wherever it stands, a number too
// large for a double reads as an infinity (a decoder that wants a number
// refuses it), and invalid UTF-8 inside strings reads as U+FFFD.
struct jsonReader {
  std::string_view in;
  std::size_t pos = 0;
  bool failed = false;
  jsonProblem problem = jsonProblem::none;
  std::size_t problemAt = 0;
  char closer = 0;                // missingComma, trailingComma: the bracket that closes the container
  std::string_view wanted = {};   // wrongKind: the decoder's words for what must stand there
  std::size_t stringEnd = std::string_view::npos;  // just past the closing quote of the last string read
};

enum class jsonKind : unsigned char { bad, null, boolean, number, string, array, object };

struct jsonNumber {
  double number = 0;
  bool integral = false;  // written as an integer that fits in 64 bits
  long long integer = 0;
};

// A reader at the start of the input (a UTF-8 byte order mark is skipped).
[[nodiscard]] jsonReader readerFor(std::string_view input);
// The kind of the value that follows, after white space; `bad` when none can.
[[nodiscard]] jsonKind peekKind(jsonReader& r);
// Each reads the value of its kind that follows, and fails on any other.
bool readNull(jsonReader& r);
bool readBoolean(jsonReader& r, bool& out);
bool readNumber(jsonReader& r, jsonNumber& out);
bool readString(jsonReader& r, std::string& out);
// A member name; nothing (and the name skipped) when it is longer than
// `limit` bytes as written, for a decoder whose names are all shorter.
bool readMemberName(jsonReader& r, std::optional<std::string>& out, std::size_t limit);
// Steps into a container; `more…` then says, before each member or item,
// whether one follows, and steps out at the end. A member's name and its
// colon are read by `memberName`.
bool enterObject(jsonReader& r);
bool enterArray(jsonReader& r);
[[nodiscard]] bool moreMembers(jsonReader& r, bool& first);
[[nodiscard]] bool moreItems(jsonReader& r, bool& first);
bool memberName(jsonReader& r, std::optional<std::string>& name, std::size_t limit = std::string::npos);
// Fails the reader at the value that follows, which is of a kind the decoder
// does not take; `wanted` (a text that outlives the reader) says what must
// stand there. A value that is no JSON at all fails as the reader finds it.
bool failKind(jsonReader& r, std::string_view wanted);
// Checks and passes over one value of any kind and depth, building nothing.
bool skipValue(jsonReader& r);
// White space to the end, and nothing else.
bool atEnd(jsonReader& r);
// The value that follows as a tree; containers nested in it at any depth.
bool readValue(jsonReader& r, jsonValue& out);

// Where a byte offset stands in a text, as an editor counts: lines from 1,
// split at line feeds, and characters from 1 within the line (a byte order
// mark at the start not counted).
struct textPlace {
  std::size_t line = 1;
  std::size_t column = 1;
};
[[nodiscard]] textPlace placeOf(std::string_view text, std::size_t offset);
// What the reader found wrong, as a clause without a full stop, such as "a
// comma stands before the } that closes an object, where JSON takes none".
[[nodiscard]] std::string problemText(const jsonReader& r);

// The index of the field that a member name fills: an exact match first, else
// a match without regard to case; -1 when none does.
[[nodiscard]] int matchField(std::string_view name, std::initializer_list<std::string_view> fields);

// --- Writing ---------------------------------------------------------------

struct jsonField;

// A value to write: text, flag, integer, list of texts, list of values, or
// object.
struct jsonOut {
  enum class type : unsigned char { string, boolean, integer, stringList, list, object };
  type t = type::object;
  std::string s;
  bool b = false;
  long long i = 0;
  std::vector<std::string> list;
  std::size_t count = 0;                               // a list's length
  std::function<jsonOut(std::size_t index)> item;      // a list's values, made as they are written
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
// The inside of that literal appended to `out`, which grows once, by its size.
void appendJsonText(std::string& out, std::string_view s);
[[nodiscard]] std::size_t jsonTextSize(std::string_view s);

// A list of `count` values of any kind, each made by `item` only when the
// writer reaches it, so that a long list is never held whole as values.
[[nodiscard]] jsonOut jsonList(std::size_t count, std::function<jsonOut(std::size_t index)> item);

// Compact, members of every object in ascending byte order of their names.
[[nodiscard]] std::string encodeJson(const jsonOut& v);
// For files a person may read: each member and item on a line of its own,
// indented two spaces a level, members in the order given; an empty list or
// object stays on its line as [] or {}. No line feed after the last line.
[[nodiscard]] std::string encodeJsonIndented(const jsonOut& v);

}  // namespace nc
