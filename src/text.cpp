/*
 * Builds the text helpers on one UTF-8 reader, decodeRune: validating, trimming, case mapping,
 * case-blind comparison and quoting step through their input by the length it returns, and
 * appendUtf8 writes code points back. The quoted form and its reader are a pair, and the formatter
 * uses the quoting for its %q. The rest turns durations, times, numbers, IP addresses and form
 * values into text or reads them strictly, giving nothing instead of a partial result. The
 * functions share no mutable state, so they can be called in any order; some append to a string
 * the caller owns.
 */
#include "text.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdio>
#include <limits>

namespace nc {

// --- UTF-8 -----------------------------------------------------------------

rune decodeRune(std::string_view s, std::size_t pos) {
  // The bytes are compared as unsigned values: where char is signed, a byte from 0x80 up would be
  // negative and fail the range tests below.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // Each failure returns this same value, so a caller moves on by one byte and tries again there.
  // A three-byte sequence cut off after two bytes therefore reads as two bad runes, not one.
  const rune bad{0xFFFD, 1, false};
  if (pos >= s.size()) return bad;
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t len;
  char32_t cp;
  char32_t min;
  // C0 and C1 could only start overlong forms, and F5 to FF would lie above U+10FFFF, so the
  // ranges leave them out. Continuation bytes, 80 to BF, cannot lead either.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1Fu, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0Fu, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07u, min = 0x10000;
  } else {
    return bad;
  }
  // This must come before the loop, which reads up to len - 1 bytes past pos without a check of
  // its own.
  if (pos + len > s.size()) return bad;
  for (std::size_t i = 1; i < len; ++i) {
    const unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return bad;
    // Each continuation byte adds six bits. For C3 A9 the lead gives 3, and 3 << 6 | 0x29 is 0xE9.
    cp = (cp << 6) | (b & 0x3Fu);
  }
  // The length is known to fit the lead byte, but not the value: E0 80 80 decodes to 0, below the
  // 0x800 a three-byte form must reach, and is refused as overlong.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return bad;
  return {cp, len, true};
}

// Writes one to four bytes by the size of the value. U+20AC takes the three-byte branch: 0xE0 | 2,
// 0x80 | 2 and 0x80 | 0x2C give E2 82 AC. A surrogate or a value past U+10FFFF is replaced first,
// so what is appended is valid UTF-8.
void appendUtf8(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string validUtf8(std::string_view s) {
  std::string out;
  // A first guess, not a limit: one invalid byte grows to the three bytes of U+FFFD.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const rune r = decodeRune(s, i);
    if (r.valid)
      out.append(s.substr(i, r.len));
    else
      appendUtf8(out, 0xFFFD);
    // The length is at least 1 for invalid input too, which is what makes this loop and the others
    // like it end.
    i += r.len;
  }
  return out;
}

// --- Unicode text ----------------------------------------------------------

bool isSpace(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // The run of spaces U+2000 to U+200A is tested as a range. U+200B, the zero-width space,
      // lies just past it and does not count.
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// The trim must come first, or a space after the dot would hide it: " Example.COM. " becomes
// "example.com". One dot goes and no more, so "a.." keeps one, and "." becomes empty.
std::string normalName(std::string_view name) {
  std::string n = lower(trim(name));
  if (!n.empty() && n.back() == '.') n.pop_back();
  return n;
}

// The result is a view into the caller's text and lives no longer than that text. An invalid byte
// counts as content and stops the trimming; text that is all white space gives an empty view.
std::string_view trim(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    const rune r = decodeRune(s, start);
    if (!r.valid || !isSpace(r.cp)) break;
    start += r.len;
  }
  // Find the end of the last non-space character by scanning forwards, since
  // UTF-8 cannot be read backwards safely when it may be invalid.
  std::size_t end = start;
  for (std::size_t i = start; i < s.size();) {
    const rune r = decodeRune(s, i);
    i += r.len;
    // The end moves only past content, so inner spaces are kept once something follows them, while
    // a trailing run leaves it where it was.
    if (!r.valid || !isSpace(r.cp)) end = i;
  }
  return s.substr(start, end - start);
}

namespace {

// The map sees valid code points only. The result may differ in length from the input, since a
// mapped code point can need more or fewer bytes.
template <class Map>
std::string mapRunes(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const rune r = decodeRune(s, i);
    appendUtf8(out, r.valid ? map(r.cp) : char32_t{0xFFFD});
    i += r.len;
  }
  return out;
}

char32_t toLower(char32_t cp) { return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))); }
char32_t toUpper(char32_t cp) { return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(cp))); }

}  // namespace

std::string lower(std::string_view s) { return mapRunes(s, toLower); }
std::string upper(std::string_view s) { return mapRunes(s, toUpper); }

// Works on bytes: those of a multi-byte sequence are 0x80 or above, outside A to Z, so they pass
// unchanged.
std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Two code points match when they are the same or agree in lower or in upper case. Both are
// needed: the two small sigmas, U+03C2 and U+03C3, differ in lower case but share one capital.
bool equalFold(std::string_view a, std::string_view b) {
  // Two positions, because equal letters may differ in length: the Kelvin sign takes three bytes
  // and matches the one-byte "k".
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const rune ra = decodeRune(a, i), rb = decodeRune(b, j);
    if (ra.cp != rb.cp && toLower(ra.cp) != toLower(rb.cp) && toUpper(ra.cp) != toUpper(rb.cp)) return false;
    i += ra.len;
    j += rb.len;
  }
  // Both texts must be used up; otherwise a prefix would equal the longer text.
  return i == a.size() && j == b.size();
}

// --- The quoted form -------------------------------------------------------

namespace {

// Writes the highest digit first and pads with zeros to the given width; hexDigit keeps the low
// four bits of each shifted value. 0x1F in four digits is 001f.
void appendHex(std::string& out, unsigned long v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += hexDigit(v >> shift);
}

// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool printable(char32_t cp) {
  if (cp == ' ') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN: case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC: case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE: case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM: case UTF8PROC_CATEGORY_SC: case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  appendQuoted(out, s);
  return out;
}

void appendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const rune r = decodeRune(s, i);
    if (!r.valid) {
      out += "\\x";
      // The raw byte is taken from the input, since the rune holds U+FFFD by now. unquote turns
      // \xNN back into that one byte, so invalid text survives the round trip.
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    const char32_t c = r.cp;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          appendHex(out, c, 2);
        } else if (printable(c)) {
          out.append(s.substr(i, r.len));
        } else if (c < 0x10000) {
          out += "\\u";
          appendHex(out, c, 4);
        } else {
          out += "\\U";
          appendHex(out, c, 8);
        }
    }
    i += r.len;
  }
  out += '"';
}


std::optional<std::string> unquote(std::string_view s) {
  // The size test also refuses a lone quote, which would otherwise serve as both the opening and
  // the closing one.
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return std::nullopt;
  s = s.substr(1, s.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    // A bare quote inside means the text ended earlier, and a line feed has to be written as \n.
    if (c == '"' || c == '\n') return std::nullopt;
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    // A backslash as the last inner character had escaped the closing quote, so the text has no
    // real end.
    if (++i >= s.size()) return std::nullopt;
    const char e = s[i++];
    switch (e) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case '\\': out += '\\'; break;
      case '"': out += '"'; break;
      case 'x': case 'u': case 'U': {
        const std::size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        // The width is fixed, and i already stands past the letter. Too few digits fail here,
        // before the loop would read past the end.
        if (i + n > s.size()) return std::nullopt;
        unsigned long v = 0;
        for (std::size_t k = 0; k < n; ++k) {
          const int h = hexValue(s[i + k]);
          if (h < 0) return std::nullopt;
          v = v * 16 + static_cast<unsigned long>(h);
        }
        i += n;
        if (e == 'x') {
          out += static_cast<char>(v);
        } else {
          // Refused here because appendUtf8 would quietly put U+FFFD in its place.
          if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
          appendUtf8(out, static_cast<char32_t>(v));
        }
        break;
      }
      case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
        // Three octal digits, at most 255.
        if (i + 2 > s.size()) return std::nullopt;
        unsigned v = static_cast<unsigned>(e - '0');
        for (std::size_t k = 0; k < 2; ++k) {
          const char d = s[i + k];
          if (d < '0' || d > '7') return std::nullopt;
          v = v * 8 + static_cast<unsigned>(d - '0');
        }
        // Three octal digits reach 511, but one byte is written: \101 is 65, "A", \377 is 255, and
        // \400 is refused.
        if (v > 255) return std::nullopt;
        i += 2;
        out += static_cast<char>(v);
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

// --- The formatter ---------------------------------------------------------

std::string formatArgs(std::string_view fmt, std::initializer_list<fmtArg> args) {
  // Room for every text as it is, so that a large one is copied once, into
  // its place (the quoted form may still grow by its escapes).
  std::size_t room = fmt.size() + 32;
  // 20 characters hold the longest integer, -9223372036854775808; the 2 added to a text is for the
  // quotes of %q.
  for (const fmtArg& a : args) room += a.k == fmtArg::kind::text ? a.s.size() + 2 : 20;
  std::string out;
  out.reserve(room);
  auto next = args.begin();
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    const char c = fmt[i];
    // A percent sign at the very end has no verb and is copied as it is.
    if (c != '%' || i + 1 >= fmt.size()) {
      out += c;
      continue;
    }
    const char verb = fmt[i + 1];
    if (verb == '%') {
      out += '%';
      ++i;
      continue;
    }
    // An unknown verb, or one with no argument left, stays in the output: the percent sign is
    // copied here and its letter on the next turn. Arguments left over at the end are ignored.
    if ((verb != 's' && verb != 'd' && verb != 'q') || next == args.end()) {
      out += c;
      continue;
    }
    const fmtArg& a = *next++;
    ++i;
    // The argument's kind decides its text, not the verb, so %s takes an integer too. The number
    // needs a name of its own because textForm is a view into it.
    const std::string number = a.k == fmtArg::kind::integer ? std::to_string(a.i) : std::string();
    const std::string_view textForm = a.k == fmtArg::kind::integer ? std::string_view(number) : a.s;
    if (verb == 'q')
      appendQuoted(out, textForm);
    else
      out += textForm;
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// --- Durations ---------------------------------------------------------------

namespace {

// The digits of v / 10^prec with trailing zeros of the fraction dropped.
std::string fraction(unsigned long long v, int prec) {
  std::string frac;
  bool printing = false;
  for (int k = 0; k < prec; ++k) {
    const unsigned long long digit = v % 10;
    // Digits come lowest first, and zeros are skipped until the first other digit. For v = 1050
    // and prec = 3 the 0 is dropped, then 5 and 0 are kept, giving "1.05".
    printing = printing || digit != 0;
    if (printing) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  std::string out = std::to_string(v);
  if (!frac.empty()) out += "." + frac;
  return out;
}

}  // namespace

std::string durationText(std::chrono::nanoseconds d) {
  long long ns = d.count();
  if (ns == 0) return "0s";
  const bool negative = ns < 0;
  // Negating as unsigned also works for the smallest 64-bit value, whose positive counterpart does
  // not fit a signed one.
  unsigned long long u = negative ? 0ULL - static_cast<unsigned long long>(ns) : static_cast<unsigned long long>(ns);
  std::string out;
  if (u < 1'000'000'000ULL) {
    // Below one second: ns, µs or ms with a fraction.
    if (u < 1000)
      out = std::to_string(u) + "ns";
    else if (u < 1'000'000)
      out = fraction(u, 3) + "\u00b5s";
    else
      out = fraction(u, 6) + "ms";
  } else {
    const unsigned long long seconds = u / 1'000'000'000ULL;
    const unsigned long long nanos = u % 1'000'000'000ULL;
    // The seconds within the minute and the nanoseconds are joined into one number, so that
    // fraction places the point: 1 s and 500,000,000 ns become "1.5s".
    std::string secText = fraction(seconds % 60 * 1'000'000'000ULL + nanos, 9) + "s";
    const unsigned long long minutes = seconds / 60;
    if (minutes == 0) {
      out = secText;
    } else {
      const unsigned long long hours = minutes / 60;
      // Minutes are written even when zero once there are hours: 3600 s gives 0 minutes and 1
      // hour, so "1h0m0s".
      out = std::to_string(minutes % 60) + "m" + secText;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return negative ? "-" + out : out;
}

std::string waitWords(std::chrono::nanoseconds d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + " s";
}

utcTime utc(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // floor rounds towards the past, where a cast would round towards zero. One second before 1970
  // thus falls on 1969-12-31 at 23:59:59, and the time within the day is not negative.
  const auto secs = floor<seconds>(t);
  const auto days = floor<std::chrono::days>(secs);
  const year_month_day ymd{days};
  const hh_mm_ss hms{secs - days};
  return {static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
          static_cast<long>(hms.hours().count()), static_cast<long>(hms.minutes().count()),
          static_cast<long>(hms.seconds().count())};
}

std::string utcText(std::chrono::system_clock::time_point t) {
  const utcTime u = utc(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02ld:%02ld:%02ld UTC", u.year, u.month, u.day, u.hours, u.minutes,
                u.seconds);
  return buf;
}

std::string groupedNumber(long long n) {
  const std::string digits = std::to_string(n);
  const std::size_t sign = n < 0 ? 1 : 0;
  std::string out = digits.substr(0, sign);
  for (std::size_t i = sign; i < digits.size(); ++i) {
    // A comma goes where a multiple of three digits remains: in 8000 three remain after the 8,
    // giving "8,000". The test against sign keeps one from leading, so -123456 is "-123,456".
    if (i > sign && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// --- Integers --------------------------------------------------------------

std::optional<long long> parseInteger(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  unsigned long long v = 0;
  // The negative side reaches one further than the positive, so the sign must be known before the
  // digits are read.
  const unsigned long long limit = negative ? 9223372036854775808ULL : 9223372036854775807ULL;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const unsigned digit = static_cast<unsigned>(c - '0');
    // Tests v * 10 + digit > limit without computing it, as it could overflow. With v =
    // 922337203685477580 and the positive limit, a 7 still passes and an 8 is refused.
    if (v > (limit - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  // The smallest value is returned by name, since its magnitude does not fit a long long and could
  // not be negated there.
  if (negative) return v == 9223372036854775808ULL ? std::numeric_limits<long long>::min() : -static_cast<long long>(v);
  return static_cast<long long>(v);
}

// --- IP address text -------------------------------------------------------

std::optional<std::array<std::uint8_t, 4>> parseIPv4(std::string_view s) {
  std::array<std::uint8_t, 4> out{};
  std::size_t part = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t digits = 0;
    unsigned value = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (digits == 1 && value == 0) return std::nullopt;  // no leading zeros
      value = value * 10 + static_cast<unsigned>(s[i] - '0');
      // Checked at each digit, so value stays small however long the run of digits is.
      if (++digits > 3 || value > 255) return std::nullopt;
      ++i;
    }
    if (digits == 0) return std::nullopt;
    out[part++] = static_cast<std::uint8_t>(value);
    if (part == 4) break;
    if (i >= s.size() || s[i] != '.') return std::nullopt;
    ++i;
  }
  // Reached after the fourth number; a fifth part or trailing text makes the whole input fail.
  if (i != s.size()) return std::nullopt;
  return out;
}

std::optional<std::array<std::uint8_t, 16>> parseIPv6(std::string_view s) {
  std::array<std::uint8_t, 16> out{};
  int ellipsis = -1;  // the byte position of "::"
  std::size_t i = 0;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    i = 2;
    if (i == s.size()) return out;
  }
  std::size_t n = 0;  // bytes filled
  while (n < 16) {
    // A dotted IPv4 tail may stand where the last two groups would.
    std::size_t j = i;
    unsigned value = 0;
    std::size_t digits = 0;
    // Reads up to five digits, so that a group of five is seen as too long rather than split. The
    // position i stays at the group's start, because a dotted tail has to be read again from there
    // as decimal.
    while (j < s.size() && hexValue(s[j]) >= 0 && digits < 5) {
      value = value * 16 + static_cast<unsigned>(hexValue(s[j]));
      ++j;
      ++digits;
    }
    if (digits == 0 || digits > 4) {
      return std::nullopt;
    }
    if (j < s.size() && s[j] == '.') {
      // Without "::" the dotted tail must fill exactly the last four bytes; with one, the gap
      // makes up the difference.
      if (ellipsis < 0 && n != 12) return std::nullopt;
      if (n + 4 > 16) return std::nullopt;
      const auto v4 = parseIPv4(s.substr(i));
      if (!v4) return std::nullopt;
      for (int k = 0; k < 4; ++k) out[n++] = (*v4)[static_cast<std::size_t>(k)];
      i = s.size();
      break;
    }
    out[n++] = static_cast<std::uint8_t>(value >> 8);
    out[n++] = static_cast<std::uint8_t>(value & 0xFF);
    i = j;
    if (i == s.size()) break;
    // A single colon at the end is refused, while the first colon of a closing "::" passes because
    // another follows it.
    if (s[i] != ':' || i + 1 == s.size()) return std::nullopt;
    ++i;
    if (s[i] == ':') {
      if (ellipsis >= 0) return std::nullopt;
      ellipsis = static_cast<int>(n);
      ++i;
      if (i == s.size()) break;
    }
  }
  if (i != s.size()) return std::nullopt;
  if (n < 16) {
    if (ellipsis < 0) return std::nullopt;
    const std::size_t gap = 16 - n;
    // Moves the groups after "::" to the end, last byte first, so that overlapping ranges do not
    // overwrite bytes still to be moved. For "1::2", n is 4, the "::" stands at 2 and the gap is
    // 12: bytes 2 and 3 go to 14 and 15, and the next loop clears 2 to 13.
    for (std::size_t k = n; k-- > static_cast<std::size_t>(ellipsis);) out[k + gap] = out[k];
    for (std::size_t k = static_cast<std::size_t>(ellipsis); k < static_cast<std::size_t>(ellipsis) + gap; ++k) out[k] = 0;
  } else if (ellipsis >= 0) {
    return std::nullopt;  // "::" must stand for at least one group
  }
  return out;
}

bool ipAddress::isIPv4() const {
  for (int k = 0; k < 10; ++k)
    if (bytes[static_cast<std::size_t>(k)] != 0) return false;
  return bytes[10] == 0xFF && bytes[11] == 0xFF;
}

std::optional<ipAddress> parseIP(std::string_view s) {
  ipAddress a;
  if (s.find(':') == std::string_view::npos) {
    const auto v4 = parseIPv4(s);
    if (!v4) return std::nullopt;
    a.bytes[10] = a.bytes[11] = 0xFF;
    std::copy(v4->begin(), v4->end(), a.bytes.begin() + 12);
    return a;
  }
  const auto v6 = parseIPv6(s);
  if (!v6) return std::nullopt;
  a.bytes = *v6;
  return a;
}

std::string ipv4Text(const std::array<std::uint8_t, 4>& a) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
}

std::string ipv6Text(const std::array<std::uint8_t, 16>& a) {
  unsigned groups[8];
  for (int k = 0; k < 8; ++k)
    groups[k] = static_cast<unsigned>(a[static_cast<std::size_t>(2 * k)]) << 8 | a[static_cast<std::size_t>(2 * k + 1)];
  // RFC 5952 4.2: the longest run of two or more zero groups, the first when tied.
  int bestStart = -1, bestLen = 0;
  for (int k = 0; k < 8;) {
    if (groups[k] != 0) {
      ++k;
      continue;
    }
    int len = 0;
    while (k + len < 8 && groups[k + len] == 0) ++len;
    // The strict comparison keeps the first of equal runs: 2001:db8:0:0:1:0:0:1 is written
    // 2001:db8::1:0:0:1. A single zero group is not shortened.
    if (len >= 2 && len > bestLen) bestStart = k, bestLen = len;
    k += len;
  }
  std::string out;
  for (int k = 0; k < 8; ++k) {
    if (k == bestStart) {
      out += "::";
      // One less than the run, since the loop's own step adds the last.
      k += bestLen - 1;
      continue;
    }
    // After "::" the text already ends in a colon, and a further one would make the address
    // unreadable.
    if (!out.empty() && out.back() != ':') out += ':';
    char buf[8];
    std::snprintf(buf, sizeof buf, "%x", groups[k]);
    out += buf;
  }
  return out;
}

std::string ipText(const ipAddress& a) {
  if (a.isIPv4()) return ipv4Text({a.bytes[12], a.bytes[13], a.bytes[14], a.bytes[15]});
  return ipv6Text(a.bytes);
}

// --- Form encoding -----------------------------------------------------------

void urlEncode(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (const char ch : s) {
    // As a signed char, a byte from 0x80 up would give a negative index into hex below. The two
    // bytes of U+00E9 become %C3%A9, and a plus sign becomes %2B, distinct from the "+" of a
    // space.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0x0F];
    }
  }
}

}  // namespace nc
