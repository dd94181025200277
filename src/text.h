// Text helpers shared by every module: UTF-8 reading, Unicode case mapping and
// trimming, the quoted form, the message formatter, form encoding, durations,
// strict integers and IP address text.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace nc {

// --- UTF-8 -----------------------------------------------------------------

// One code point read from UTF-8. A byte that does not begin a valid sequence
// (overlong forms, surrogates and values above U+10FFFF included) reads as
// U+FFFD with a length of 1.
struct rune {
  char32_t cp;
  std::size_t len;
  bool valid;
};
[[nodiscard]] rune decodeRune(std::string_view s, std::size_t pos);
void appendUtf8(std::string& out, char32_t cp);
// Every byte that is not part of a valid sequence becomes U+FFFD.
[[nodiscard]] std::string validUtf8(std::string_view s);

// --- ASCII characters ------------------------------------------------------

// Space, tab, line feed or carriage return: JSON's white space, and what
// separates the words of a command line.
[[nodiscard]] constexpr bool isBlank(char32_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// The value of a hexadecimal digit of either case; -1 for any other byte.
[[nodiscard]] constexpr int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// The lower-case hexadecimal digit of the value's last four bits.
[[nodiscard]] constexpr char hexDigit(unsigned long v) { return "0123456789abcdef"[v & 0xF]; }

// --- Unicode text ----------------------------------------------------------

// The Unicode White_Space property (ASCII white space included).
[[nodiscard]] bool isSpace(char32_t cp);
// Leading and trailing white space (ASCII and Unicode) removed.
[[nodiscard]] std::string_view trim(std::string_view s);
// Simple per-code-point case mapping; invalid bytes become U+FFFD.
[[nodiscard]] std::string lower(std::string_view s);
[[nodiscard]] std::string upper(std::string_view s);
// A name as typed or as DNS gives it, in the form names are compared in:
// trimmed, lower case, one trailing dot dropped.
[[nodiscard]] std::string normalName(std::string_view name);
// ASCII-only lower-casing, for names that are ASCII by their nature.
[[nodiscard]] std::string asciiLower(std::string_view s);
// Unicode case-insensitive equality (simple case folding), for JSON member names.
[[nodiscard]] bool equalFold(std::string_view a, std::string_view b);

// --- The quoted form (%q) --------------------------------------------------

// The text in double quotes with backslash escapes: \" and \\, \a \b \f \n \r
// \t \v, other control characters, DEL and invalid bytes as \xNN, other
// non-printable characters as \uNNNN or \UNNNNNNNN, printable ones unchanged.
[[nodiscard]] std::string quoted(std::string_view s);
// The quoted form appended to `out`.
void appendQuoted(std::string& out, std::string_view s);
// Reads a double-quoted text with the escapes above plus octal escapes (\NNN);
// the input includes the surrounding quotes. Nothing when it is not one.
[[nodiscard]] std::optional<std::string> unquote(std::string_view s);

// --- The formatter ---------------------------------------------------------

// One argument of `format`: a text, or an integer.
struct fmtArg {
  enum class kind { text, integer } k;
  std::string_view s;
  long long i = 0;
  fmtArg(std::string_view v) : k(kind::text), s(v) {}
  fmtArg(const std::string& v) : k(kind::text), s(v) {}
  fmtArg(const char* v) : k(kind::text), s(v) {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
  fmtArg(I v) : k(kind::integer), i(static_cast<long long>(v)) {}
};

// Fills "%s" (a text, unchanged), "%d" (a decimal integer) and "%q" (the
// quoted form) from the arguments in order; "%%" is a percent sign. The
// message texts of the system pass through here exactly as they are written.
[[nodiscard]] std::string formatArgs(std::string_view fmt, std::initializer_list<fmtArg> args);
template <class... A>
[[nodiscard]] std::string format(std::string_view fmt, const A&... args) {
  return formatArgs(fmt, {fmtArg(args)...});
}

// Texts joined with a separator.
[[nodiscard]] std::string join(const std::vector<std::string>& parts, std::string_view sep);

// --- Form encoding -----------------------------------------------------------

// Appends `s` as a form body (application/x-www-form-urlencoded) carries it:
// letters, digits and "-_.~" as they are, a space as "+", every other byte as
// %XX. Shared by the API's requests and the redaction of the key they carry.
void urlEncode(std::string& out, std::string_view s);

// --- Durations ---------------------------------------------------------------

// The short form of a duration: 3s, 45s, 1m0s, 1m30s, 1h0m0s, 1.5s, 250ms, 0s.
[[nodiscard]] std::string durationText(std::chrono::nanoseconds d);
// The whole seconds of a duration, cut down, followed by " s" ("60 s", "0 s"):
// the form of the confirmation's time, a budget rather than a measured wait.
[[nodiscard]] std::string waitWords(std::chrono::nanoseconds d);

// A time in UTC, to the second.
struct utcTime {
  int year;
  unsigned month, day;
  long hours, minutes, seconds;
};
[[nodiscard]] utcTime utc(std::chrono::system_clock::time_point t);

// A UTC time to the second: "2026-01-01 13:00:05 UTC".
[[nodiscard]] std::string utcText(std::chrono::system_clock::time_point t);

// --- Integers --------------------------------------------------------------

// The decimal digits with a comma between each group of three: "8,000".
[[nodiscard]] std::string groupedNumber(long long n);

// An optional sign and one or more ASCII digits, nothing else; fails outside
// the signed 64-bit range.
[[nodiscard]] std::optional<long long> parseInteger(std::string_view s);

// --- IP address text -------------------------------------------------------

// Dotted decimal: four numbers 0 to 255, ASCII digits, no leading zeros.
[[nodiscard]] std::optional<std::array<std::uint8_t, 4>> parseIPv4(std::string_view s);
// The text form of RFC 4291 (at most one "::", an optional dotted IPv4 tail),
// without a zone.
[[nodiscard]] std::optional<std::array<std::uint8_t, 16>> parseIPv6(std::string_view s);

// An address as 16 bytes, IPv4 addresses in their IPv4-mapped form.
struct ipAddress {
  std::array<std::uint8_t, 16> bytes{};
  bool operator==(const ipAddress&) const = default;
  [[nodiscard]] bool isIPv4() const;  // IPv4, or IPv4-mapped IPv6
};
// IPv4 (dotted) or IPv6 text; a zone is not accepted.
[[nodiscard]] std::optional<ipAddress> parseIP(std::string_view s);
// Dotted IPv4 for an IPv4 or IPv4-mapped address, RFC 5952 text otherwise.
[[nodiscard]] std::string ipText(const ipAddress& a);
[[nodiscard]] std::string ipv4Text(const std::array<std::uint8_t, 4>& a);
[[nodiscard]] std::string ipv6Text(const std::array<std::uint8_t, 16>& a);

}  // namespace nc
