// What every input of a fuzz target must keep, shared by the targets (built
// with clang and libFuzzer) and by their corpus replay test (built with g++).
// Each check runs the code under test on one input and gives a description of
// what went wrong, or an empty text.
//
// Everything here runs offline: the endpoints and the address service sit on
// a loopback port that refuses every connection, the name-server finder gives
// an error, and the clock's sleep returns at once.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "api.h"
#include "clock.h"
#include "commands.h"
#include "deployment.h"
#include "json.h"
#include "main.h"
#include "plugin.h"
#include "settings.h"
#include "test_run.h"
#include "text.h"

namespace ncfuzz {

// --- The offline world -----------------------------------------------------------

// A loopback TCP port that refuses every connection: bound, never listening,
// and held for the life of the process so that nothing else can take it.
inline int refusingPort() {
  static const int port = [] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), size) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) != 0)
      std::abort();
    return static_cast<int>(ntohs(a.sin_port));
  }();
  return port;
}

inline nc::deployment offlineDeployment() {
  const std::string base = "http://127.0.0.1:" + std::to_string(refusingPort());
  nc::deployment env;
  env.productionEndpoint = base + "/xml.response";
  env.sandboxEndpoint = base + "/xml.response";
  env.addressService = base + "/ip";
  env.findAuthServers = [](const std::string&) {
    return nc::serverList(std::unexpected(std::string("no name servers offline")));
  };
  return env;
}

// Time moves only when the run sleeps, and a sleep returns at once.
struct instantClock {
  nc::timePoint t{std::chrono::seconds{1767268800}};  // 2026-01-01T12:00:00Z
  nc::clock get() {
    return nc::clock{[this] { return t; },
                     [this](std::chrono::nanoseconds d) {
                       if (d.count() > 0) t += std::chrono::duration_cast<nc::timePoint::duration>(d);
                     },
                     [this] { return nc::steadyPoint(t.time_since_epoch()); }};
  }
};

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
struct scratchDir {
  std::string path;
  scratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ncdns-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    path = pattern;
  }
  ~scratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  scratchDir(const scratchDir&) = delete;
  scratchDir& operator=(const scratchDir&) = delete;

  // Empties the directory, so that no input sees what an earlier one left
  // (a call log would make the pacing depend on the order of inputs).
  void clear() const {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(path, ec)) std::filesystem::remove_all(e.path(), ec);
  }
};

// Makes a directory the current one for as long as the object lives.
struct inDirectory {
  int saved;
  explicit inDirectory(const std::string& dir) : saved(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (saved < 0 || ::chdir(dir.c_str()) != 0) std::abort();
  }
  ~inDirectory() {
    if (::fchdir(saved) != 0) std::abort();
    ::close(saved);
  }
  inDirectory(const inDirectory&) = delete;
  inDirectory& operator=(const inDirectory&) = delete;
};

// --- Message lines -------------------------------------------------------------------

namespace detail {

inline bool membersAscending(const nc::jsonValue& v) {
  for (std::size_t i = 1; i < v.members.size(); ++i)
    if (!(v.members[i - 1].name < v.members[i].name)) return false;
  for (const auto& m : v.members)
    if (!membersAscending(m.value)) return false;
  for (const auto& item : v.items)
    if (!membersAscending(item)) return false;
  return true;
}

inline const nc::jsonValue* member(const nc::jsonValue& object, std::string_view name) {
  for (const auto& m : object.members)
    if (m.name == name) return &m.value;
  return nullptr;
}

inline bool isString(const nc::jsonValue* v) { return v && v->t == nc::jsonValue::type::string; }

// The members of an object are exactly these names.
inline bool hasExactly(const nc::jsonValue& object, std::initializer_list<std::string_view> names) {
  if (object.members.size() != names.size()) return false;
  for (auto n : names)
    if (!member(object, n)) return false;
  return true;
}

}  // namespace detail

// One message as a run writes it.
struct message {
  std::string kind;  // "progress", "result" or "publish"
  nc::jsonValue value;
};

// Checks one line as handed to the output sink: one compact JSON object with
// a line feed at its end and nowhere else, written under the rules of writing
// (members in ascending byte order, the escapes that keep a line safe to
// embed, valid UTF-8), and of one of the three kinds with its members.
inline std::string checkLine(std::string_view line, message& out) {
  if (line.empty() || line.back() != '\n') return "a line does not end in a line feed";
  const std::string_view body = line.substr(0, line.size() - 1);
  if (nc::validUtf8(body) != body) return "a line is not valid UTF-8";
  for (const char c : body) {
    if (static_cast<unsigned char>(c) < 0x20) return "a line holds a raw control character";
    if (c == '<' || c == '>' || c == '&') return "a line holds a raw <, > or &";
  }
  if (body.find("\xE2\x80\xA8") != std::string_view::npos || body.find("\xE2\x80\xA9") != std::string_view::npos)
    return "a line holds a raw line or paragraph separator";
  auto parsed = nc::parseJson(body);
  if (!parsed) return "a line is not JSON: " + parsed.error();
  nc::jsonValue& v = *parsed;
  if (v.t != nc::jsonValue::type::object) return "a line is not a JSON object";
  if (!detail::membersAscending(v)) return "members are not in ascending byte order";
  const nc::jsonValue* t = detail::member(v, "t");
  if (!detail::isString(t)) return "a message has no kind";
  out.kind = t->text;
  if (out.kind == "progress") {
    if (!detail::hasExactly(v, {"status", "t"}) || !detail::isString(detail::member(v, "status")))
      return "a progress message has other members than a status";
  } else if (out.kind == "result") {
    const nc::jsonValue* ok = detail::member(v, "ok");
    if (!ok || ok->t != nc::jsonValue::type::boolean) return "a result has no ok flag";
    const char* text = ok->boolean ? "output" : "error";
    if (!detail::hasExactly(v, {"ok", text, "t"}) || !detail::isString(detail::member(v, text)))
      return "a result holds other members than its ok flag and its text";
  } else if (out.kind == "publish") {
    const nc::jsonValue* payload = detail::member(v, "payload");
    const nc::jsonValue* type = detail::member(v, "type");
    if (!detail::hasExactly(v, {"payload", "t", "type"}) || !payload ||
        payload->t != nc::jsonValue::type::object || !detail::isString(type))
      return "a publish message holds other members than a payload and its type";
    if (type->text == "refused") {
      const nc::jsonValue* domain = detail::member(*payload, "domain");
      const bool shaped = detail::isString(detail::member(*payload, "command")) &&
                          detail::isString(detail::member(*payload, "reason")) &&
                          payload->members.size() == (domain ? 3u : 2u);
      if (!shaped) return "a refused event holds other members than command, reason and domain";
      if (domain && (!detail::isString(domain) || domain->text.empty()))
        return "a refused event holds an empty domain";
    }
  } else {
    return "a message of unknown kind " + nc::quoted(out.kind);
  }
  out.value = std::move(v);
  return "";
}

// --- The request decoder and dispatch: the whole run ------------------------------

namespace detail {

inline int requestField(std::string_view name) {
  return nc::matchField(name, {"work", "config", "connections", "workingDirectory"});
}

}  // namespace detail

// Whether the request names a non-empty working directory. The run writes its
// call log (and would write backups) there, so a fuzzer must not run such a
// request: it could make the run write files anywhere on the machine. Member
// names are matched as the decoder matches them, in any letter case.
inline bool namesWorkingDirectory(std::string_view input) {
  auto root = nc::parseJson(input);
  if (!root || root->t != nc::jsonValue::type::object) return false;
  for (const auto& m : root->members)
    if (detail::requestField(m.name) == 3 && m.value.t == nc::jsonValue::type::string && !m.value.text.empty())
      return true;
  return false;
}

// The API keys that a request may hand the run, trimmed as the run trims
// them: every "apiKey" field of every connection named "namecheap".
// `effective` is the key when the request names exactly one, on a path with
// no duplicates at any step.
struct requestKeys {
  std::vector<std::string> all;
  std::optional<std::string> effective;
};

inline requestKeys keysOf(std::string_view input) {
  requestKeys keys;
  auto root = nc::parseJson(input);
  if (!root || root->t != nc::jsonValue::type::object) return keys;
  using type = nc::jsonValue::type;
  int steps = 0;  // members passed on the way to a key; 4 for exactly one path
  int paths = 0;
  for (const auto& c : root->members) {
    if (detail::requestField(c.name) != 2) continue;
    ++steps;
    if (c.value.t != type::object) continue;
    for (const auto& conn : c.value.members) {
      if (conn.name != "namecheap") continue;
      ++steps;
      if (conn.value.t != type::object) continue;
      for (const auto& f : conn.value.members) {
        if (nc::matchField(f.name, {"kind", "preset", "fields"}) != 2) continue;
        ++steps;
        if (f.value.t != type::object) continue;
        for (const auto& field : f.value.members) {
          if (field.name != "apiKey") continue;
          ++steps;
          ++paths;
          if (field.value.t == type::string) keys.all.emplace_back(nc::trim(field.value.text));
        }
      }
    }
  }
  if (steps == 4 && paths == 1 && keys.all.size() == 1) keys.effective = keys.all.front();
  return keys;
}

namespace detail {

inline bool plainKey(std::string_view key) {
  for (const char c : key)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

// The run redacts the key in each encoded line as a whole, punctuation and
// literals included, so a key made of JSON punctuation or spelling a part of
// true or false turns lines into something that is no longer JSON. Real keys
// are hexadecimal digits; the line checks apply only to keys like them.
inline bool keyKeepsLinesReadable(std::string_view key) {
  if (key.size() < 4) return true;  // not redacted at all
  constexpr std::string_view literals = "true false";
  return plainKey(key) && literals.find(key) == std::string_view::npos;
}

}  // namespace detail

// Runs the request through `run` in the current directory and checks what it
// wrote: every line a well-formed message, exactly one result and last, its ok
// flag agreeing with the exit status, an unreadable request answered by the
// one line, and the API key in no line. The caller makes the current directory
// a scratch directory and leaves out requests that name a working directory.
inline std::string checkRequest(std::string_view input) {
  const requestKeys keys = keysOf(input);
  bool linesReadable = true;
  for (const auto& k : keys.all) linesReadable = linesReadable && detail::keyKeepsLinesReadable(k);

  instantClock clock;
  std::istringstream in{std::string(input)};
  std::vector<std::string> pieces;
  const int status = nc::run(
      in, [&](std::string_view line) { pieces.emplace_back(line); }, clock.get(), offlineDeployment());

  if (status != 0 && status != 1) return "the exit status is " + std::to_string(status);
  if (pieces.empty()) return "the run wrote nothing";
  std::vector<message> messages(pieces.size());
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (!linesReadable) {
      if (pieces[i].empty() || pieces[i].find('\n') != pieces[i].size() - 1) return "a line is not one line";
      continue;
    }
    if (auto problem = checkLine(pieces[i], messages[i]); !problem.empty())
      return problem + " (line " + std::to_string(i + 1) + ": " + pieces[i] + ")";
  }
  // The fixed sentence, then what is wrong: that the text is empty, or where
  // in it what is wrong stands.
  const std::string unreadable = R"({"error":"The request on stdin could not be read. )";
  const bool readable = pieces.size() != 1 || !pieces.front().starts_with(unreadable);
  if (!readable) {
    const std::string_view why = std::string_view(pieces.front()).substr(unreadable.size());
    const bool placed = why.starts_with("It is empty: ") ||
                        (why.starts_with("At line ") && why.find(", column ") != std::string_view::npos);
    if (!placed || !why.ends_with(R"(.","ok":false,"t":"result"})"
                                  "\n"))
      return "an unreadable request is answered without what is wrong and where: " + pieces.front();
  }
  if (!nc::parseJson(input) && readable) return "input that is no JSON was read as a request";
  if (linesReadable) {
    for (std::size_t i = 0; i + 1 < messages.size(); ++i)
      if (messages[i].kind == "result") return "a result is not the last line";
    const message& last = messages.back();
    if (last.kind != "result") return "the last line is not a result";
    if (detail::member(last.value, "ok")->boolean != (status == 0)) return "the ok flag disagrees with the exit status";
  }
  // A key that appears inside the text that replaces it cannot be checked.
  if (readable && keys.effective && keys.effective->size() >= 4 && detail::plainKey(*keys.effective) &&
      std::string_view("apiKey").find(*keys.effective) == std::string_view::npos) {
    for (const auto& p : pieces)
      if (p.find(*keys.effective) != std::string::npos) return "the API key was written: " + p;
  }
  return "";
}

// --- The command line: splitting and dispatch ------------------------------------------

inline constexpr std::string_view openQuote =
    "Refused: a quote is not closed. Put a value with spaces in one pair of double or single quotes. Nothing was "
    "changed.";

namespace detail {

inline bool isSeparator(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The text without separators and quote characters: what splitting keeps of a
// line, in order. (The characters dropped are ASCII and never part of a longer
// UTF-8 sequence.)
inline std::string kept(std::string_view s) {
  std::string out;
  for (const char c : s)
    if (!isSeparator(c) && c != '"' && c != '\'') out += c;
  return out;
}

}  // namespace detail

// Splits the line and checks the result against what the quoting rule
// promises: nothing is lost, added or reordered but separators and quotes; a
// line without quotes gives non-empty arguments without separators and is
// never refused; a refusal is the one open-quote text and a closing quote
// cures it; a lone quote after a line that splits is refused; and arguments
// written back in quotes split into themselves.
inline std::string checkSplit(std::string_view line) {
  const auto args = nc::split(line);
  const std::string text = nc::validUtf8(line);
  const bool hasQuote = text.find_first_of("\"'") != std::string::npos;
  if (!args) {
    if (!nc::isRefusal(args.error()) || nc::message(args.error()) != openQuote)
      return "a refusal that is not the open-quote one: " + nc::message(args.error());
    if (!hasQuote) return "a line without quotes was refused";
    const std::string line1 = std::string(line) + "\"", line2 = std::string(line) + "'";
    if (!nc::split(line1) && !nc::split(line2)) return "no closing quote ends the open quote";
    return "";
  }
  std::string joined;
  for (const auto& a : *args) {
    if (nc::validUtf8(a) != a) return "an argument is not valid UTF-8";
    if (!hasQuote && (a.empty() || a.find_first_of(" \t\n\r") != std::string::npos))
      return "an argument of a line without quotes is empty or holds a separator";
    joined += a;
  }
  if (detail::kept(joined) != detail::kept(text)) return "the arguments do not hold what the line holds";
  if (nc::split(std::string(line) + " \"")) return "a lone quote after the line is not refused";

  std::string requoted;
  for (const auto& a : *args) {
    const char q = a.find('"') == std::string::npos ? '"' : a.find('\'') == std::string::npos ? '\'' : 0;
    if (!q) return "";  // holds both quote characters: it cannot be written back as one argument
    if (!requoted.empty()) requoted += ' ';
    requoted += q + a + q;
  }
  const auto again = nc::split(requoted);
  if (!again || *again != *args) return "the arguments written back in quotes split differently";
  return "";
}

namespace detail {

// A text as a message line of the plugin carries it, the API key redacted.
inline std::string asWritten(const nc::plugin& p, const std::string& text) {
  nc::plugin probe;
  std::string line;
  nctest::startRun(probe, {.out = [&](std::string_view l) { line = l; }, .sec = p.sec});
  probe.progress(text);
  auto v = nc::parseJson(line);
  const nc::jsonValue* status = v ? member(*v, "status") : nullptr;
  return isString(status) ? status->text : line;
}

}  // namespace detail

// The API key of the plugin that `checkDispatch` builds.
inline constexpr std::string_view fuzzKey = "0f3c9a1b7d2e4f6081a2b3c4d5e6f708";

// Dispatches the line on an offline plugin in mode dryrun that lists
// example.com, with the working directory `dir`, and checks what it
// publishes: well-formed messages without the key and without a result; an
// open quote refused with one refused event of empty command; an unknown or
// missing command refused without an event; setup never failing and
// publishing nothing; and a command of the table publishing one refused event,
// naming the command, exactly when it fails.
inline std::string checkDispatch(std::string_view line, const std::string& dir) {
  std::vector<std::string> pieces;
  instantClock clock;
  nc::settings cfg;
  cfg.Domains = {"example.com"};
  nc::plugin p;
  nctest::startRun(p, {.out = [&](std::string_view l) { pieces.emplace_back(l); },
                       .time = clock.get(),
                       .env = offlineDeployment(),
                       .dir = dir,
                       .cfg = std::move(cfg),
                       .sec = {"fuzzuser", std::string(fuzzKey), "192.0.2.10"}});

  const auto answer = p.dispatch(line);

  std::vector<message> refusedEvents;
  for (const auto& piece : pieces) {
    message m;
    if (auto problem = checkLine(piece, m); !problem.empty()) return problem + " (" + piece + ")";
    if (piece.find(fuzzKey) != std::string::npos) return "the API key was written: " + piece;
    if (m.kind == "result") return "dispatch wrote a result";
    if (m.kind == "publish" && detail::member(m.value, "type")->text == "refused") refusedEvents.push_back(std::move(m));
  }
  auto eventCommand = [&] { return detail::member(*detail::member(refusedEvents[0].value, "payload"), "command")->text; };
  auto eventDomain = [&]() -> std::optional<std::string> {
    const nc::jsonValue* d = detail::member(*detail::member(refusedEvents[0].value, "payload"), "domain");
    return d ? std::optional(d->text) : std::nullopt;
  };
  auto eventReason = [&] { return detail::member(*detail::member(refusedEvents[0].value, "payload"), "reason")->text; };

  auto args = nc::split(nc::trim(line));
  if (!args) {
    if (answer.ok || answer.text != openQuote) return "an open quote was not refused";
    if (refusedEvents.size() != 1 || !eventCommand().empty() || eventDomain())
      return "an open quote did not publish one refused event without a command";
    return "";
  }
  if (!args->empty() && nc::lower(args->front()) == "namecheap") args->erase(args->begin());
  const std::string typed = args->empty() ? "" : args->front();
  const std::string word = nc::lower(typed);
  const bool tableCommand =
      word == "list" || word == "ensure" || word == "remove" || word == "restore" || word == "check";
  if (word == "setup") {
    if (!answer.ok) return "setup failed: " + answer.text;
    if (!refusedEvents.empty()) return "setup published a refused event";
  } else if (!tableCommand) {
    if (answer.ok || answer.text != nc::message(nc::unknownCommand(typed)))
      return "a line without a command was not refused as such";
    if (!refusedEvents.empty()) return "an unknown command published a refused event";
  } else if (answer.ok) {
    if (!refusedEvents.empty()) return "a command that succeeded published a refused event";
  } else {
    if (refusedEvents.size() != 1) return "a failed command did not publish exactly one refused event";
    if (eventCommand() != word) return "the refused event names the command " + nc::quoted(eventCommand());
    const std::string domain = args->size() > 1 ? detail::asWritten(p, nc::normaliseDomain((*args)[1])) : "";
    if (eventDomain().value_or("") != domain) return "the refused event names another domain";
    if (eventReason() != detail::asWritten(p, answer.text)) return "the refused event gives another reason";
  }
  return "";
}

// --- The XML envelope ---------------------------------------------------------------

namespace detail {

inline std::size_t occurrences(std::string_view text, std::string_view word) {
  std::size_t n = 0;
  for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

inline bool sameEnvelope(const nc::apiResponse& a, const nc::apiResponse& b) {
  auto sameHost = [](const nc::xmlHost& x, const nc::xmlHost& y) {
    return x.Name == y.Name && x.Type == y.Type && x.Address == y.Address && x.MXPref == y.MXPref && x.TTL == y.TTL;
  };
  const auto &ca = a.CommandResponse, &cb = b.CommandResponse;
  if (a.Status != b.Status || a.Errors.size() != b.Errors.size() || ca.Hosts.Hosts.size() != cb.Hosts.Hosts.size() ||
      ca.Domains.size() != cb.Domains.size())
    return false;
  for (std::size_t i = 0; i < a.Errors.size(); ++i)
    if (a.Errors[i].Number != b.Errors[i].Number || a.Errors[i].Message != b.Errors[i].Message) return false;
  for (std::size_t i = 0; i < ca.Hosts.Hosts.size(); ++i)
    if (!sameHost(ca.Hosts.Hosts[i], cb.Hosts.Hosts[i])) return false;
  for (std::size_t i = 0; i < ca.Domains.size(); ++i)
    if (ca.Domains[i].Name != cb.Domains[i].Name || ca.Domains[i].IsOurDNS != cb.Domains[i].IsOurDNS) return false;
  return ca.Hosts.Domain == cb.Hosts.Domain && ca.Hosts.EmailType == cb.Hosts.EmailType &&
         ca.Hosts.IsUsingOurDNS == cb.Hosts.IsUsingOurDNS && ca.SetHosts.IsSuccess == cb.SetHosts.IsSuccess &&
         ca.Paging.TotalItems == cb.Paging.TotalItems && ca.Paging.CurrentPage == cb.Paging.CurrentPage &&
         ca.Paging.PageSize == cb.Paging.PageSize;
}

}  // namespace detail

// Decodes the body and checks: no entry is made up (there are never more
// errors, hosts or domains than the body names such elements), no text is
// longer than the body, and white space after the document changes nothing.
inline std::string checkEnvelope(std::string_view body) {
  const auto r = nc::decodeEnvelope(body);
  const auto spaced = nc::decodeEnvelope(std::string(body) + "\r\n");
  if (r.has_value() != spaced.has_value()) return "white space after the document changes whether it decodes";
  if (!r) return "";
  if (!detail::sameEnvelope(*r, *spaced)) return "white space after the document changes what it decodes to";
  const auto& c = r->CommandResponse;
  if (r->Errors.size() > detail::occurrences(body, "Error") || c.Hosts.Hosts.size() > detail::occurrences(body, "host") ||
      c.Domains.size() > detail::occurrences(body, "Domain"))
    return "more entries than the body names";
  std::vector<const std::string*> texts{&r->Status, &c.Hosts.Domain, &c.Hosts.EmailType, &c.Hosts.IsUsingOurDNS,
                                        &c.SetHosts.IsSuccess};
  for (const auto& e : r->Errors) texts.insert(texts.end(), {&e.Number, &e.Message});
  for (const auto& h : c.Hosts.Hosts) texts.insert(texts.end(), {&h.Name, &h.Type, &h.Address, &h.MXPref, &h.TTL});
  for (const auto& d : c.Domains) texts.insert(texts.end(), {&d.Name, &d.IsOurDNS});
  for (const std::string* t : texts)
    if (t->size() > body.size()) return "a text is longer than the body";
  return "";
}

}  // namespace ncfuzz
