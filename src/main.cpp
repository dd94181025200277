#include "main.h"

#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <thread>
#include <vector>

#include "commands.h"
#include "text.h"

namespace nc {

// --- Time --------------------------------------------------------------------

clock systemClock() {
  return clock{[] { return std::chrono::system_clock::now(); },
               [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); },
               [] { return std::chrono::steady_clock::now(); }};
}

// --- Output ------------------------------------------------------------------

sink standardOutput() {
  return [](std::string_view line) {
    while (!line.empty()) {
      const ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
      if (n <= 0) return;
      line.remove_prefix(static_cast<std::size_t>(n));
    }
  };
}

namespace {

// Replaces every non-overlapping occurrence of `key`, scanning from the left.
void replaceAll(std::string& text, std::string_view key, std::string_view with) {
  if (key.empty()) return;
  std::string out;
  std::size_t from = 0;
  for (std::size_t at; (at = text.find(key, from)) != std::string::npos; from = at + key.size()) {
    out.append(text, from, at - from);
    out += with;
  }
  if (from == 0) return;
  out.append(text, from);
  text = std::move(out);
}

constexpr std::string_view redacted = "[apiKey]";

// Where the piece of an encoded line that holds byte `i` ends: after the
// writer's escape (\X or \uXXXX) when the byte is part of one.
std::size_t pieceEnd(std::string_view line, std::size_t i, const std::vector<std::size_t>& pieceStart) {
  const std::size_t s = pieceStart[i];
  if (line[s] != '\\') return i + 1;
  const std::size_t size = s + 1 < line.size() && line[s + 1] == 'u' ? 6 : 2;
  return std::min(line.size(), s + size);
}

// Replaces every non-overlapping occurrence of `key` in an encoded line,
// scanning from the left. An occurrence that begins or ends inside one of the
// writer's escapes takes the whole escape with it: a key beginning with 0
// after "\u0000", or with c after "\u003c", would otherwise leave half an
// escape behind and the line would no longer be JSON.
void redactLine(std::string& line, std::string_view key) {
  if (key.empty() || line.find(key) == std::string::npos) return;
  // Escapes occur only inside strings, and every backslash of a text is
  // itself escaped, so a scan from the left finds each one.
  std::vector<std::size_t> pieceStart(line.size());
  for (std::size_t i = 0; i < line.size();) {
    const std::size_t size = line[i] != '\\' ? 1 : i + 1 < line.size() && line[i + 1] == 'u' ? 6 : 2;
    for (std::size_t j = i; j < std::min(line.size(), i + size); ++j) pieceStart[j] = i;
    i += size;
  }
  std::string out;
  std::size_t from = 0;
  for (std::size_t at; (at = line.find(key, from)) != std::string::npos;) {
    const std::size_t begin = std::max(from, pieceStart[at]);
    out.append(line, from, begin - from);
    out += redacted;
    from = pieceEnd(line, at + key.size() - 1, pieceStart);
  }
  out.append(line, from);
  line = std::move(out);
}

// The key inside a string as the JSON writer encodes it (without the quotes).
std::string encodedForm(std::string_view s) {
  std::string e = jsonString(s);
  return e.substr(1, e.size() - 2);
}

// The key as the quoted form of messages shows it (without the quotes).
std::string quotedForm(std::string_view s) {
  std::string q = quoted(s);
  return q.substr(1, q.size() - 2);
}

}  // namespace

std::string plugin::scrub(std::string_view text) const {
  std::string clean(text);
  if (sec.APIKey.size() < 4) return clean;
  replaceAll(clean, sec.APIKey, redacted);
  return clean;
}

namespace {

// Removes the key from every text of a message before it is encoded, in the
// raw form and in the quoted form that messages use for values, so that no
// escape of the writer or of a message can carry it out.
void scrubTexts(jsonOut& v, std::string_view key, std::string_view keyQuoted) {
  auto clean = [&](std::string& s) {
    replaceAll(s, key, redacted);
    if (keyQuoted != key) replaceAll(s, keyQuoted, redacted);
  };
  clean(v.s);
  for (auto& item : v.list) clean(item);
  for (auto& f : v.fields) scrubTexts(f.value, key, keyQuoted);
}

}  // namespace

void plugin::emit(const jsonOut& message) {
  std::string line;
  const std::string& key = sec.APIKey;
  if (key.size() >= 4) {
    jsonOut clean = message;
    const std::string keyQuoted = quotedForm(key);
    scrubTexts(clean, key, keyQuoted);
    line = encodeJson(clean);
    redactLine(line, key);
    // A key holding characters the writer escapes no longer matches itself
    // in the encoded line; match its encoded forms as well.
    for (const std::string& form : {encodedForm(key), encodedForm(keyQuoted)})
      if (form != key) redactLine(line, form);
  } else {
    line = encodeJson(message);
  }
  line += '\n';
  if (out) out(line);
}

void plugin::progress(std::string_view status) { emit({{"t", "progress"}, {"status", std::string(status)}}); }

void plugin::publish(std::string_view type, jsonOut payload) {
  emit({{"t", "publish"}, {"type", std::string(type)}, {"payload", std::move(payload)}});
}

void plugin::fail(std::string_view text) { emit({{"t", "result"}, {"ok", false}, {"error", std::string(text)}}); }

void plugin::refused(std::string_view command, std::string_view domain, const error& e) {
  jsonOut payload{{"command", std::string(command)}, {"reason", message(e)}};
  if (!domain.empty()) payload.fields.push_back({"domain", std::string(domain)});
  publish("refused", std::move(payload));
}

// --- The request ---------------------------------------------------------------

namespace {

struct workItem {
  std::optional<jsonValue> instruction;  // absent or null: no instruction
  std::optional<jsonValue> payload;
};

struct request {
  std::vector<workItem> work;
  jsonValue config;  // the merged "config" object (members of duplicates concatenated)
  bool hasConfig = false;
  std::vector<std::pair<std::string, jsonValue>> connections;  // later entries win
  std::string workingDirectory;
};

using type = jsonValue::type;

bool decodeWorkItem(jsonValue& v, workItem& item) {
  if (v.isNull()) return true;
  if (v.t != type::object) return false;
  for (auto& m : v.members) {
    switch (matchField(m.name, {"instruction", "payload"})) {
      case 0:
        if (m.value.isNull()) {
          item.instruction.reset();
        } else if (m.value.t == type::string) {
          item.instruction = std::move(m.value);
        } else {
          return false;
        }
        break;
      case 1:
        if (m.value.isNull())
          item.payload.reset();
        else
          item.payload = std::move(m.value);
        break;
      default:
        break;
    }
  }
  return true;
}

// Takes the tree apart (values are moved, never copied: a copy of a deeply
// nested value would recurse).
std::optional<request> decodeRequest(jsonValue& root) {
  if (root.t != type::object) return std::nullopt;
  request r;
  for (auto& m : root.members) {
    jsonValue& v = m.value;
    switch (matchField(m.name, {"work", "config", "connections", "workingDirectory"})) {
      case 0:
        r.work.clear();
        if (v.isNull()) break;
        if (v.t != type::array) return std::nullopt;
        for (auto& item : v.items) {
          workItem w;
          if (!decodeWorkItem(item, w)) return std::nullopt;
          r.work.push_back(std::move(w));
        }
        break;
      case 1:
        if (v.isNull()) {
          r.config = jsonValue{};
          r.hasConfig = false;
          break;
        }
        if (v.t != type::object) return std::nullopt;
        if (!r.hasConfig) {
          r.config = jsonValue{};
          r.config.t = type::object;
          r.hasConfig = true;
        }
        for (auto& c : v.members) r.config.members.push_back(std::move(c));
        break;
      case 2:
        if (v.isNull()) {
          r.connections.clear();
          break;
        }
        if (v.t != type::object) return std::nullopt;
        for (auto& c : v.members) r.connections.emplace_back(std::move(c.name), std::move(c.value));
        break;
      case 3:
        if (v.isNull()) break;
        if (v.t != type::string) return std::nullopt;
        r.workingDirectory = v.text;
        break;
      default:
        break;
    }
  }
  return r;
}

// The fields of a connection, checked for their types; later entries win.
std::optional<std::vector<std::pair<std::string, std::string>>> connectionFields(const jsonValue& c) {
  std::vector<std::pair<std::string, std::string>> fields;
  if (c.isNull()) return fields;
  if (c.t != type::object) return std::nullopt;
  for (const auto& m : c.members) {
    switch (matchField(m.name, {"kind", "preset", "fields"})) {
      case 0:
      case 1:
        if (!m.value.isNull() && m.value.t != type::string) return std::nullopt;
        break;
      case 2:
        if (m.value.isNull()) {
          fields.clear();
          break;
        }
        if (m.value.t != type::object) return std::nullopt;
        for (const auto& f : m.value.members) {
          if (f.value.isNull()) {
            fields.emplace_back(f.name, "");
          } else if (f.value.t == type::string) {
            fields.emplace_back(f.name, f.value.text);
          } else {
            return std::nullopt;
          }
        }
        break;
      default:
        break;
    }
  }
  return fields;
}

std::string currentDirectory() {
  std::string buf(4096, '\0');
  if (!::getcwd(buf.data(), buf.size())) return "";
  buf.resize(std::char_traits<char>::length(buf.data()));
  return buf;
}

}  // namespace

std::string instructionText(const jsonValue* instruction, const jsonValue* payload) {
  if (instruction && instruction->t == type::string) return instruction->text;
  if (!payload || payload->isNull()) return "";
  // Only an object payload carries a command line; a string, a number or an
  // array does not.
  const jsonValue* object = payload;
  std::string line;
  for (const auto& m : object->members) {
    if (matchField(m.name, {"instruction"}) != 0) continue;
    if (m.value.isNull()) {
      line.clear();
    } else if (m.value.t == type::string) {
      line = m.value.text;
    } else {
      return "";
    }
  }
  return line;
}

// --- The run -------------------------------------------------------------------

int run(std::istream& in, sink out, clock time, deployment env) {
  plugin p;
  p.out = std::move(out);
  p.time = std::move(time);
  p.env = std::move(env);

  const std::string input{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto root = in.bad() ? std::unexpected<std::string>("read failed") : parseJson(input);
  std::optional<request> req;
  if (root) req = decodeRequest(*root);
  std::vector<std::pair<std::string, std::string>> fields;
  if (req) {
    for (const auto& [name, conn] : req->connections) {
      if (name != "namecheap") {
        if (!connectionFields(conn)) req.reset();  // every connection must be well formed
        if (!req) break;
        continue;
      }
      auto f = connectionFields(conn);
      if (!f) {
        req.reset();
        break;
      }
      fields = std::move(*f);
    }
  }
  if (!req) {
    p.fail("The request on stdin could not be read.");
    return 1;
  }

  for (const auto& [name, value] : fields) {
    if (name == "apiUser") p.sec.APIUser = std::string(trim(value));
    if (name == "apiKey") p.sec.APIKey = std::string(trim(value));
    if (name == "clientIp") p.sec.ClientIP = std::string(trim(value));
  }

  auto [cfg, problem] = parseSettings(req->hasConfig ? &req->config : nullptr);
  if (!problem.empty()) {
    p.fail(problem);
    return 1;
  }
  p.cfg = std::move(cfg);
  p.dir = req->workingDirectory.empty() ? currentDirectory() : req->workingDirectory;
  p.api = newClient(p);

  if (req->work.empty()) {
    p.fail(message(unknownCommand("")));
    return 1;
  }

  p.progress(format("namecheap: %d command(s), mode %s", req->work.size(), p.cfg.Mode));

  std::vector<std::string> pieces;
  bool failed = false;
  for (std::size_t i = 0; i < req->work.size(); ++i) {
    const workItem& item = req->work[i];
    const std::string line = instructionText(item.instruction ? &*item.instruction : nullptr,
                                             item.payload ? &*item.payload : nullptr);
    auto answer = p.dispatch(line);
    std::string piece = answer ? *answer : message(answer.error());
    failed = failed || !answer;
    if (req->work.size() > 1) piece = format("%d. ", i + 1) + piece;
    pieces.push_back(std::move(piece));
  }
  const std::string joined = join(pieces, "\n\n");
  if (failed) {
    p.fail(joined);
    return 1;
  }
  p.emit({{"t", "result"}, {"ok", true}, {"output", p.scrub(joined)}});
  return 0;
}

}  // namespace nc
