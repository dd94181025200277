#include "json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "text.h"

namespace nc {

// --- The value tree ----------------------------------------------------------

namespace {

// Moves the children of v onto the stack, leaving v childless.
void detachChildren(jsonValue& v, std::vector<jsonValue>& stack) {
  for (auto& c : v.items) stack.push_back(std::move(c));
  v.items.clear();
  for (auto& m : v.members) stack.push_back(std::move(m.value));
  v.members.clear();
}

}  // namespace

jsonValue::jsonValue(const jsonValue&) = default;
jsonValue::jsonValue(jsonValue&&) noexcept = default;
jsonValue& jsonValue::operator=(const jsonValue&) = default;
jsonValue& jsonValue::operator=(jsonValue&&) noexcept = default;

// A deeply nested tree would overflow the stack if destroyed recursively, so
// the children are taken apart with an explicit worklist.
jsonValue::~jsonValue() {
  if (items.empty() && members.empty()) return;
  std::vector<jsonValue> stack;
  detachChildren(*this, stack);
  while (!stack.empty()) {
    jsonValue v = std::move(stack.back());
    stack.pop_back();
    detachChildren(v, stack);
  }
}

// --- The reader --------------------------------------------------------------

namespace {

// The first fault is the one kept: the steps after it only fail.
bool failAt(jsonReader& r, jsonProblem problem, std::size_t at) {
  if (!r.failed) {
    r.failed = true;
    r.problem = problem;
    r.problemAt = at;
  }
  return false;
}

bool fail(jsonReader& r, jsonProblem problem) { return failAt(r, problem, r.pos); }

void skipWhite(jsonReader& r) {
  while (r.pos < r.in.size() && isBlank(r.in[r.pos])) ++r.pos;
}

// The byte at the reader, or NUL at the end (NUL in the text is an error
// anywhere, so the two never need telling apart but in what is said of it).
char at(const jsonReader& r) { return r.pos < r.in.size() ? r.in[r.pos] : '\0'; }

// Fails where something else stands than what must: the end of the text, a
// NUL byte, or `problem`. The end of a text of white space alone is an empty
// text.
bool failHere(jsonReader& r, jsonProblem problem) {
  if (r.pos >= r.in.size()) {
    const bool blank = std::all_of(r.in.begin() + (r.in.starts_with("\xEF\xBB\xBF") ? 3 : 0), r.in.end(),
                                   [](char c) { return isBlank(c); });
    return fail(r, blank ? jsonProblem::empty : jsonProblem::endOfText);
  }
  if (r.in[r.pos] == '\0') return fail(r, jsonProblem::nulByte);
  return fail(r, problem);
}

// Fails where a separator or a closing bracket must follow a member or an
// item. A string followed at once by more than punctuation was most likely
// cut short by a quote inside it, which the fault then names.
bool failAfterValue(jsonReader& r, jsonProblem problem, char closer) {
  r.closer = closer;
  constexpr std::string_view punctuation = ",:{}[]";
  if (r.pos == r.stringEnd && r.pos < r.in.size() && r.in[r.pos] != '\0' &&
      punctuation.find(r.in[r.pos]) == std::string_view::npos)
    return failAt(r, jsonProblem::unescapedQuote, r.stringEnd - 1);
  return failHere(r, problem);
}

bool expect(jsonReader& r, char c) {
  if (r.failed) return false;
  skipWhite(r);
  if (at(r) != c) return failHere(r, jsonProblem::noValue);
  ++r.pos;
  return true;
}

// The colon after a member name.
bool expectColon(jsonReader& r) {
  if (r.failed) return false;
  skipWhite(r);
  if (at(r) != ':') return failAfterValue(r, jsonProblem::noColon, 0);
  ++r.pos;
  return true;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Four hex digits after "\u".
bool readUnit(jsonReader& r, char32_t& unit) {
  if (r.in.size() - r.pos < 4) return false;
  unit = 0;
  for (int k = 0; k < 4; ++k) {
    const int h = hexValue(r.in[r.pos++]);
    if (h < 0) return false;
    unit = unit << 4 | static_cast<char32_t>(h);
  }
  return true;
}

// One escape after its backslash, appended to `out` when there is one.
bool readEscape(jsonReader& r, std::string* out) {
  if (r.pos >= r.in.size()) return false;
  const char c = r.in[r.pos++];
  char plain = 0;
  switch (c) {
    case '"': plain = '"'; break;
    case '\\': plain = '\\'; break;
    case '/': plain = '/'; break;
    case 'b': plain = '\b'; break;
    case 'f': plain = '\f'; break;
    case 'n': plain = '\n'; break;
    case 'r': plain = '\r'; break;
    case 't': plain = '\t'; break;
    case 'u': {
      char32_t cp;
      if (!readUnit(r, cp)) return false;
      if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low surrogate must follow a high one
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        char32_t low;
        if (r.in.substr(r.pos, 2) != "\\u") return false;
        r.pos += 2;
        if (!readUnit(r, low) || low < 0xDC00 || low > 0xDFFF) return false;
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      }
      if (out) appendUtf8(*out, cp);
      return true;
    }
    default: return false;
  }
  if (out) *out += plain;
  return true;
}

// A string from its opening quote; decoded into `out` when given, else only
// checked. Invalid UTF-8 reads as U+FFFD.
bool scanString(jsonReader& r, std::string* out) {
  if (!expect(r, '"')) return false;
  const std::string_view in = r.in;
  if (out) {
    // Room for the whole text as written: decoding only shrinks it, but for
    // the rare invalid byte that grows into U+FFFD.
    std::size_t end = r.pos;
    while (end < in.size() && in[end] != '"') end += in[end] == '\\' ? 2 : 1;
    out->clear();
    out->reserve(std::min(end, in.size()) - r.pos);
  }
  while (true) {
    // The run of plain bytes up to the next quote, backslash, control
    // character or byte outside ASCII is taken whole.
    std::size_t run = r.pos;
    while (run < in.size()) {
      const auto b = static_cast<unsigned char>(in[run]);
      if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) break;
      ++run;
    }
    if (out) out->append(in, r.pos, run - r.pos);
    r.pos = run;
    if (r.pos >= in.size()) return fail(r, jsonProblem::endOfText);
    const auto b = static_cast<unsigned char>(in[r.pos]);
    if (b == '"') {
      r.stringEnd = ++r.pos;
      return true;
    }
    // Control characters, NUL included, must be escaped.
    if (b < 0x20) return fail(r, b == 0 ? jsonProblem::nulByte : jsonProblem::controlInText);
    if (b == '\\') {
      const std::size_t backslash = r.pos++;
      if (!readEscape(r, out))
        return failAt(r, r.pos >= in.size() ? jsonProblem::endOfText : jsonProblem::badEscape,
                      r.pos >= in.size() ? in.size() : backslash);
      continue;
    }
    const rune u = decodeRune(in, r.pos);
    if (out) {
      if (u.valid)
        out->append(in, r.pos, u.len);
      else
        *out += "\xEF\xBF\xBD";  // U+FFFD
    }
    r.pos += u.valid ? u.len : 1;
  }
}

// Whether a number that a double cannot hold is too large (rather than too
// small): its decimal exponent, from the position of its first significant
// digit and its exponent part, is positive.
bool overflows(std::string_view token) {
  std::size_t i = token.front() == '-' ? 1 : 0;
  long long magnitude = 0;
  bool significant = false;
  long long leadingZeros = 0;
  for (; i < token.size() && isDigit(token[i]); ++i) {
    if (token[i] != '0') significant = true;
    if (significant) ++magnitude;
  }
  if (i < token.size() && token[i] == '.') {
    for (++i; i < token.size() && isDigit(token[i]); ++i) {
      if (significant) continue;
      if (token[i] != '0')
        significant = true;
      else
        ++leadingZeros;
    }
  }
  long long exponent = 0;
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    const bool negative = token[i] == '-';
    if (token[i] == '-' || token[i] == '+') ++i;
    constexpr long long cap = 1'000'000'000;  // far beyond any double
    for (; i < token.size(); ++i) exponent = std::min(cap, exponent * 10 + (token[i] - '0'));
    if (negative) exponent = -exponent;
  }
  const long long digitsBefore = magnitude > 0 ? magnitude : -leadingZeros;
  return exponent + digitsBefore > 0;
}

bool scanNumber(jsonReader& r, jsonNumber* out) {
  if (r.failed) return false;
  skipWhite(r);
  const std::string_view in = r.in;
  const std::size_t start = r.pos;
  std::size_t i = start;
  auto digits = [&] {
    const std::size_t from = i;
    while (i < in.size() && isDigit(in[i])) ++i;
    return i > from;
  };
  if (i < in.size() && in[i] == '-') ++i;
  if (i < in.size() && in[i] == '0') {
    ++i;
    if (i < in.size() && isDigit(in[i])) return fail(r, jsonProblem::badNumber);  // a leading zero
  } else if (!digits()) {
    return fail(r, jsonProblem::badNumber);
  }
  bool integer = true;
  if (i < in.size() && in[i] == '.') {
    ++i;
    integer = false;
    if (!digits()) return fail(r, jsonProblem::badNumber);
  }
  if (i < in.size() && (in[i] == 'e' || in[i] == 'E')) {
    ++i;
    integer = false;
    if (i < in.size() && (in[i] == '+' || in[i] == '-')) ++i;
    if (!digits()) return fail(r, jsonProblem::badNumber);
  }
  r.pos = i;
  if (!out) return true;
  const std::string_view token = in.substr(start, i - start);
  const char* first = token.data();
  const char* last = token.data() + token.size();
  *out = jsonNumber{};
  if (integer) {
    // Integers that fit in 64 bits stay exact; larger ones read as doubles.
    if (token.front() == '-') {
      long long v;
      if (std::from_chars(first, last, v).ec == std::errc{}) {
        *out = jsonNumber{static_cast<double>(v), true, v};
        return true;
      }
    } else {
      unsigned long long v;
      if (std::from_chars(first, last, v).ec == std::errc{}) {
        const bool fits = v <= static_cast<unsigned long long>(std::numeric_limits<long long>::max());
        *out = jsonNumber{static_cast<double>(v), fits, fits ? static_cast<long long>(v) : 0};
        return true;
      }
    }
  }
  double v = 0;
  const auto [end, ec] = std::from_chars(first, last, v);
  if (ec == std::errc::result_out_of_range) {
    const bool negative = token.front() == '-';
    v = overflows(token) ? std::numeric_limits<double>::infinity() : 0.0;
    if (negative) v = -v;
  } else if (ec != std::errc{} || end != last) {
    return fail(r, jsonProblem::badNumber);
  }
  out->number = v;
  return true;
}

bool scanLiteral(jsonReader& r, std::string_view word) {
  if (r.failed) return false;
  skipWhite(r);
  if (r.in.substr(r.pos, word.size()) != word) return fail(r, jsonProblem::badLiteral);
  r.pos += word.size();
  return true;
}

}  // namespace

jsonReader readerFor(std::string_view input) {
  jsonReader r{input};
  if (input.starts_with("\xEF\xBB\xBF")) r.pos = 3;
  return r;
}

jsonKind peekKind(jsonReader& r) {
  if (r.failed) return jsonKind::bad;
  skipWhite(r);
  switch (at(r)) {
    case 'n': return jsonKind::null;
    case 't':
    case 'f': return jsonKind::boolean;
    case '"': return jsonKind::string;
    case '[': return jsonKind::array;
    case '{': return jsonKind::object;
    default: return isDigit(at(r)) || at(r) == '-' ? jsonKind::number : jsonKind::bad;
  }
}

bool readNull(jsonReader& r) { return scanLiteral(r, "null"); }

bool readBoolean(jsonReader& r, bool& out) {
  if (r.failed) return false;
  skipWhite(r);
  out = at(r) == 't';
  return scanLiteral(r, out ? "true" : "false");
}

bool readNumber(jsonReader& r, jsonNumber& out) { return scanNumber(r, &out); }

bool readString(jsonReader& r, std::string& out) { return scanString(r, &out); }

bool readMemberName(jsonReader& r, std::optional<std::string>& out, std::size_t limit) {
  if (r.failed) return false;
  skipWhite(r);
  // The length as written bounds the decoded length from above but for
  // invalid bytes, which never spell a known name anyway.
  std::size_t end = r.pos + 1;
  if (limit != std::string::npos)
    while (end < r.in.size() && r.in[end] != '"' && end - r.pos - 1 <= limit) end += r.in[end] == '\\' ? 2 : 1;
  if (limit != std::string::npos && end - r.pos - 1 > limit) {
    out.reset();
    return scanString(r, nullptr);
  }
  out.emplace();
  return scanString(r, &*out);
}

bool enterObject(jsonReader& r) { return expect(r, '{'); }
bool enterArray(jsonReader& r) { return expect(r, '['); }

namespace {

// Before each member or item but the first, its comma, which the closing
// bracket must not follow.
bool separator(jsonReader& r, bool& first, char closer) {
  if (first) {
    first = false;
    return true;
  }
  if (at(r) != ',') return failAfterValue(r, jsonProblem::missingComma, closer);
  const std::size_t comma = r.pos++;
  skipWhite(r);
  if (at(r) == closer) {
    r.closer = closer;
    return failAt(r, jsonProblem::trailingComma, comma);
  }
  return true;
}

}  // namespace

bool moreMembers(jsonReader& r, bool& first) {
  if (r.failed) return false;
  skipWhite(r);
  if (at(r) == '}') {
    ++r.pos;
    return false;
  }
  if (!separator(r, first, '}')) return false;
  skipWhite(r);
  return at(r) == '"' || failHere(r, jsonProblem::noName);
}

bool moreItems(jsonReader& r, bool& first) {
  if (r.failed) return false;
  skipWhite(r);
  if (at(r) == ']') {
    ++r.pos;
    return false;
  }
  return separator(r, first, ']');
}

bool memberName(jsonReader& r, std::optional<std::string>& name, std::size_t limit) {
  return readMemberName(r, name, limit) && expectColon(r);
}

bool failKind(jsonReader& r, std::string_view wanted) {
  if (r.failed) return false;
  if (peekKind(r) == jsonKind::bad) return skipValue(r);
  r.wanted = wanted;
  return fail(r, jsonProblem::wrongKind);
}

bool skipValue(jsonReader& r) {
  // An explicit stack of open containers (true for an object): nesting of
  // any depth costs one bit a level and no recursion.
  std::vector<bool> open;
  std::vector<bool> firsts;
  while (true) {
    switch (peekKind(r)) {
      case jsonKind::null: readNull(r); break;
      case jsonKind::boolean: {
        bool b;
        readBoolean(r, b);
        break;
      }
      case jsonKind::number: scanNumber(r, nullptr); break;
      case jsonKind::string: scanString(r, nullptr); break;
      case jsonKind::array:
      case jsonKind::object:
        open.push_back(at(r) == '{');
        firsts.push_back(true);
        ++r.pos;
        break;
      case jsonKind::bad: return failHere(r, jsonProblem::noValue);
    }
    // Find the next value to read, closing the containers that end here.
    while (!open.empty() && !r.failed) {
      bool first = firsts.back();
      const bool more = open.back() ? moreMembers(r, first) : moreItems(r, first);
      firsts.back() = first;
      if (more) {
        if (open.back() && !(scanString(r, nullptr) && expectColon(r))) return false;
        break;
      }
      if (r.failed) return false;
      open.pop_back();
      firsts.pop_back();
    }
    if (r.failed) return false;
    if (open.empty()) return true;
  }
}

bool atEnd(jsonReader& r) {
  if (r.failed) return false;
  skipWhite(r);
  return r.pos == r.in.size() || failHere(r, jsonProblem::moreAfter);
}

bool readValue(jsonReader& r, jsonValue& out) {
  struct frame {
    jsonValue* v;
    bool first;
  };
  // Containers being filled; each is an element of the one below it, whose
  // vector grows only once the container above it is closed.
  std::vector<frame> open;
  jsonValue* slot = &out;
  while (true) {
    jsonValue& v = *slot;
    v = jsonValue{};
    switch (peekKind(r)) {
      case jsonKind::null: readNull(r); break;
      case jsonKind::boolean:
        v.t = jsonValue::type::boolean;
        readBoolean(r, v.boolean);
        break;
      case jsonKind::number: {
        jsonNumber n;
        readNumber(r, n);
        v.t = jsonValue::type::number;
        v.number = n.number;
        v.integral = n.integral;
        v.integer = n.integer;
        break;
      }
      case jsonKind::string:
        v.t = jsonValue::type::string;
        readString(r, v.text);
        break;
      case jsonKind::array:
      case jsonKind::object:
        v.t = at(r) == '{' ? jsonValue::type::object : jsonValue::type::array;
        ++r.pos;
        open.push_back({&v, true});
        break;
      case jsonKind::bad: return failHere(r, jsonProblem::noValue);
    }
    slot = nullptr;
    while (!open.empty() && !r.failed) {
      frame& f = open.back();
      if (f.v->t == jsonValue::type::object) {
        if (moreMembers(r, f.first)) {
          jsonMember m;
          std::optional<std::string> name;
          if (!memberName(r, name)) return false;
          m.name = std::move(*name);
          f.v->members.push_back(std::move(m));
          slot = &f.v->members.back().value;
          break;
        }
      } else if (moreItems(r, f.first)) {
        f.v->items.emplace_back();
        slot = &f.v->items.back();
        break;
      }
      if (r.failed) return false;
      open.pop_back();
    }
    if (r.failed) return false;
    if (!slot) return true;
  }
}

std::expected<jsonValue, std::string> parseJson(std::string_view input) {
  jsonReader r = readerFor(input);
  jsonValue v;
  if (!readValue(r, v) || !atEnd(r)) {
    const textPlace at = placeOf(input, r.problemAt);
    return std::unexpected(format("line %d, column %d: %s", at.line, at.column, problemText(r)));
  }
  return v;
}

textPlace placeOf(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  textPlace at;
  std::size_t lineStart = 0;
  for (std::size_t i = 0; i < offset; ++i)
    if (text[i] == '\n') ++at.line, lineStart = i + 1;
  if (lineStart == 0 && text.starts_with("\xEF\xBB\xBF")) lineStart = std::min<std::size_t>(3, offset);
  for (std::size_t i = lineStart; i < offset; ++at.column) i += decodeRune(text, i).len;
  return at;
}

std::string problemText(const jsonReader& r) {
  const std::string_view container = r.closer == '}' ? "object" : "list";
  switch (r.problem) {
    case jsonProblem::none: return "nothing is wrong";
    case jsonProblem::empty: return "the text is empty: it holds no JSON value";
    case jsonProblem::endOfText: return "the text ends before every text, list and object in it is closed";
    case jsonProblem::nulByte: return "a NUL byte stands here, which JSON text never holds";
    case jsonProblem::controlInText:
      return "a text holds a control character (such as a line break or a tab) as it is; JSON writes it as an "
             "escape such as \\n or \\t";
    case jsonProblem::badEscape:
      return "a backslash in a text begins no escape of JSON's (\\\" \\\\ \\/ \\b \\f \\n \\r \\t \\uXXXX); a backslash "
             "itself is written \\\\";
    case jsonProblem::unescapedQuote:
      return "a text ends at this double quote, yet more follows it; a double quote inside a text is written \\\"";
    case jsonProblem::missingComma:
      return format("a comma or the %s that closes the %s must come here", std::string(1, r.closer), container);
    case jsonProblem::trailingComma:
      return format("a comma stands before the %s that closes the %s, where JSON takes none; remove the comma",
                    std::string(1, r.closer), container);
    case jsonProblem::noName: return "a member name in double quotes must come here";
    case jsonProblem::noColon: return "a colon must follow the member name here";
    case jsonProblem::noValue:
      return "a value must come here: a text in double quotes, a number, true, false, null, a list or an object";
    case jsonProblem::badLiteral: return "true, false and null are written in full and in lower case";
    case jsonProblem::badNumber:
      return "a number is written with digits after a minus sign, a decimal point or an exponent, and with no "
             "leading 0";
    case jsonProblem::moreAfter: return "more follows the end of the JSON value, where only white space may";
    case jsonProblem::wrongKind: return std::string(r.wanted);
  }
  return {};
}

int matchField(std::string_view name, std::initializer_list<std::string_view> fields) {
  int i = 0;
  for (auto f : fields) {
    if (f == name) return i;
    ++i;
  }
  i = 0;
  for (auto f : fields) {
    if (equalFold(f, name)) return i;
    ++i;
  }
  return -1;
}

// --- Writing ---------------------------------------------------------------

jsonOut::jsonOut() = default;
jsonOut::jsonOut(std::string v) : t(type::string), s(std::move(v)) {}
jsonOut::jsonOut(const char* v) : t(type::string), s(v) {}
jsonOut::jsonOut(bool v) : t(type::boolean), b(v) {}
jsonOut::jsonOut(long long v) : t(type::integer), i(v) {}
jsonOut::jsonOut(std::vector<std::string> v) : t(type::stringList), list(std::move(v)) {}
jsonOut::jsonOut(std::initializer_list<jsonField> f) : t(type::object), fields(f) {}
jsonOut jsonList(std::size_t count, std::function<jsonOut(std::size_t index)> item) {
  jsonOut v;
  v.t = jsonOut::type::list;
  v.count = count;
  v.item = std::move(item);
  return v;
}

jsonOut::jsonOut(const jsonOut&) = default;
jsonOut::jsonOut(jsonOut&&) noexcept = default;
jsonOut& jsonOut::operator=(const jsonOut&) = default;
jsonOut& jsonOut::operator=(jsonOut&&) noexcept = default;
jsonOut::~jsonOut() = default;

namespace {

// How the writer encodes one character, or nothing when it is written as is.
std::string_view escapeOf(char32_t c, char (&buf)[7]) {
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\b': return "\\b";
    case '\f': return "\\f";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    case '<': return "\\u003c";
    case '>': return "\\u003e";
    case '&': return "\\u0026";
    case 0x2028: return "\\u2028";
    case 0x2029: return "\\u2029";
    default:
      if (c >= 0x20) return {};
      buf[0] = '\\', buf[1] = 'u', buf[2] = '0', buf[3] = '0', buf[4] = hexDigit(c >> 4), buf[5] = hexDigit(c);
      return {buf, 6};
  }
}

// Walks a text as the writer encodes it, handing each piece to `put`.
template <class Put>
void eachPiece(std::string_view s, Put put) {
  char buf[7];
  std::size_t plain = 0;  // start of the run of bytes written as they are
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x20 && b < 0x80 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
      ++i;
      continue;
    }
    const rune r = decodeRune(s, i);
    const std::string_view escape = r.valid ? escapeOf(r.cp, buf) : std::string_view("\xEF\xBF\xBD");  // U+FFFD
    if (escape.empty()) {
      i += r.len;
      continue;
    }
    put(s.substr(plain, i - plain));
    put(escape);
    i += r.valid ? r.len : 1;
    plain = i;
  }
  put(s.substr(plain));
}

}  // namespace

std::size_t jsonTextSize(std::string_view s) {
  std::size_t n = 0;
  eachPiece(s, [&](std::string_view piece) { n += piece.size(); });
  return n;
}

void appendJsonText(std::string& out, std::string_view s) {
  // A little over, so that the closing quote and what follows fit too.
  out.reserve(out.size() + jsonTextSize(s) + 64);
  eachPiece(s, [&](std::string_view piece) { out += piece; });
}

std::string jsonString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  appendJsonText(out, s);
  out += '"';
  return out;
}

namespace {

void encodeInto(std::string& out, const jsonOut& v) {
  switch (v.t) {
    case jsonOut::type::string:
      out += '"';
      appendJsonText(out, v.s);
      out += '"';
      break;
    case jsonOut::type::boolean: out += v.b ? "true" : "false"; break;
    case jsonOut::type::integer: out += std::to_string(v.i); break;
    case jsonOut::type::stringList: {
      out += '[';
      for (std::size_t k = 0; k < v.list.size(); ++k) {
        if (k) out += ',';
        out += jsonString(v.list[k]);
      }
      out += ']';
      break;
    }
    case jsonOut::type::list: {
      out += '[';
      for (std::size_t k = 0; k < v.count; ++k) {
        if (k) out += ',';
        encodeInto(out, v.item(k));
      }
      out += ']';
      break;
    }
    case jsonOut::type::object: {
      std::vector<const jsonField*> sorted;
      sorted.reserve(v.fields.size());
      for (const auto& f : v.fields) sorted.push_back(&f);
      // std::string compares as unsigned bytes: ascending byte order.
      std::stable_sort(sorted.begin(), sorted.end(), [](const jsonField* a, const jsonField* b) { return a->name < b->name; });
      out += '{';
      for (std::size_t k = 0; k < sorted.size(); ++k) {
        if (k) out += ',';
        out += jsonString(sorted[k]->name);
        out += ':';
        encodeInto(out, sorted[k]->value);
      }
      out += '}';
      break;
    }
  }
}

// A value `level` containers deep, its items or members two spaces deeper.
void encodeIndented(std::string& out, const jsonOut& v, std::size_t level) {
  const std::string pad(2 * (level + 1), ' ');
  const std::string closePad(2 * level, ' ');
  // A container: each piece on a line of its own, or the brackets alone.
  auto container = [&](std::size_t count, char open, char close, const auto& piece) {
    out += open;
    if (count > 0) {
      out += '\n';
      for (std::size_t k = 0; k < count; ++k) {
        out += pad;
        piece(k);
        out += k + 1 < count ? ",\n" : "\n";
      }
      out += closePad;
    }
    out += close;
  };
  switch (v.t) {
    case jsonOut::type::string:
    case jsonOut::type::boolean:
    case jsonOut::type::integer: encodeInto(out, v); break;
    case jsonOut::type::stringList:
      container(v.list.size(), '[', ']', [&](std::size_t k) { out += jsonString(v.list[k]); });
      break;
    case jsonOut::type::list:
      container(v.count, '[', ']', [&](std::size_t k) { encodeIndented(out, v.item(k), level + 1); });
      break;
    case jsonOut::type::object:
      container(v.fields.size(), '{', '}', [&](std::size_t k) {
        out += jsonString(v.fields[k].name);
        out += ": ";
        encodeIndented(out, v.fields[k].value, level + 1);
      });
      break;
  }
}

}  // namespace

std::string encodeJson(const jsonOut& v) {
  std::string out;
  encodeInto(out, v);
  return out;
}

std::string encodeJsonIndented(const jsonOut& v) {
  std::string out;
  encodeIndented(out, v, 0);
  return out;
}

}  // namespace nc
