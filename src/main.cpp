#include "main.h"

#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <iterator>
#include <new>
#include <variant>
#include <thread>
#include <vector>

#include "commands.h"
#include "confine.h"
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
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // a reader that went away: the line is lost, the run goes on
      line.remove_prefix(static_cast<std::size_t>(n));
    }
  };
}

// --- The process ----------------------------------------------------------------

void prepareProcess() {
  // A platform that stops reading must not end the run by a signal in the
  // middle of a change: a failed write is ignored and the run goes on to its
  // end and its exit status.
  ::signal(SIGPIPE, SIG_IGN);
  // The API key lives in this process's memory; no core file may carry it
  // out, nor may another process of the same user read the memory.
  ::prctl(PR_SET_DUMPABLE, 0L, 0L, 0L, 0L);
  const rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
}

// --- Redaction -------------------------------------------------------------------

namespace {

constexpr std::string_view redacted = "[apiKey]";

std::atomic<std::size_t> formsWorkedOut{0};

std::string withoutQuotes(std::string s) {
  s.pop_back();
  s.erase(0, 1);
  return s;
}

// The position of the next occurrence of `form` at or after `from`. The
// search takes time linear in the text and the form, whatever their bytes.
std::size_t findFrom(std::string_view text, std::string_view form, std::size_t from) {
  if (from > text.size() || form.size() > text.size() - from) return std::string_view::npos;
  const void* at = ::memmem(text.data() + from, text.size() - from, form.data(), form.size());
  return at ? static_cast<std::size_t>(static_cast<const char*>(at) - text.data()) : std::string_view::npos;
}

// Walks an encoded line piece by piece, a piece being one byte or one of the
// writer's escapes (\X or \uXXXX), only ever forwards. Escapes occur only
// inside strings and every backslash of a text is itself escaped, so a walk
// from the start of the line finds each one.
struct pieceWalker {
  std::string_view line;
  std::size_t start = 0;  // the start of the piece the walk stands on

  std::size_t endOf(std::size_t s) const {
    if (line[s] != '\\') return s + 1;
    const std::size_t size = s + 1 < line.size() && line[s + 1] == 'u' ? 6 : 2;
    return std::min(line.size(), s + size);
  }
  // The start of the piece that holds byte `i`, at or after the last one asked.
  std::size_t pieceOf(std::size_t i) {
    for (std::size_t e; (e = endOf(start)) <= i;) start = e;
    return start;
  }
};

// Replaces every non-overlapping occurrence of any form, scanning once from
// the left; at one position the longest form wins (the forms come longest
// first). What was put in is never scanned again, so a key that is a piece of
// "[apiKey]" leaves the replacement whole. An occurrence that begins or ends
// inside one of the writer's escapes takes the whole escape with it: a key
// beginning with 0 after "\u0000", or with c after "\u003c", would otherwise
// leave half an escape behind and the line would no longer be JSON.
void redactLine(std::string& line, const std::vector<std::string>& forms) {
  std::vector<std::size_t> next(forms.size());
  bool any = false;
  for (std::size_t f = 0; f < forms.size(); ++f) {
    next[f] = findFrom(line, forms[f], 0);
    any = any || next[f] != std::string_view::npos;
  }
  if (!any) return;
  std::string out;
  out.reserve(line.size());
  pieceWalker walk{line};
  std::size_t from = 0;
  while (true) {
    std::size_t best = std::string_view::npos, which = 0;
    for (std::size_t f = 0; f < forms.size(); ++f) {
      if (next[f] != std::string_view::npos && next[f] < from) next[f] = findFrom(line, forms[f], from);
      if (next[f] < best) best = next[f], which = f;
    }
    if (best == std::string_view::npos) break;
    const std::size_t begin = std::max(from, walk.pieceOf(best));
    out.append(line, from, begin - from);
    out += redacted;
    from = walk.endOf(walk.pieceOf(best + forms[which].size() - 1));
  }
  out.append(line, from);
  line = std::move(out);
}

}  // namespace

keyForms formsOf(std::string_view key) {
  ++formsWorkedOut;
  keyForms k{std::string(key), {}};
  // The key as messages quote it, as the form body of a call carries it (an
  // answer may echo the request), and each of them as the writer encodes it
  // inside a string.
  std::string quotedKey = withoutQuotes(quoted(key));
  std::string wire = formBody({{"", std::string(key)}}).substr(1);
  for (std::string form : {std::string(key), std::move(quotedKey), std::move(wire)}) {
    std::string encoded = withoutQuotes(jsonString(form));
    k.forms.push_back(std::move(form));
    k.forms.push_back(std::move(encoded));
  }
  std::sort(k.forms.begin(), k.forms.end(),
            [](const std::string& a, const std::string& b) { return a.size() != b.size() ? a.size() > b.size() : a < b; });
  k.forms.erase(std::unique(k.forms.begin(), k.forms.end()), k.forms.end());
  return k;
}

std::size_t keyFormsWorkedOut() { return formsWorkedOut; }

std::string plugin::scrub(std::string line) {
  const std::string& key = sec.APIKey;
  // A key of fewer than 4 bytes is written as it is: it is no key Namecheap
  // gives out (its keys have 32 characters), and so short a text stands in
  // ordinary words and member names, which replacing it would garble. Every
  // form of the key is at least as long as the key, so a shorter line holds
  // none; a longer one pays for comparing the key with the one whose forms
  // are at hand.
  if (key.size() >= 4 && line.size() >= key.size()) {
    if (redaction.key != key) redaction = formsOf(key);
    redactLine(line, redaction.forms);
  }
  return line;
}

void plugin::emit(const jsonOut& message) { emitLine(encodeJson(message)); }

void plugin::emitLine(std::string line) {
  line = scrub(std::move(line));
  line += '\n';
  if (out) out(line);
}

void plugin::progress(std::string_view status) { emit({{"t", "progress"}, {"status", std::string(status)}}); }

void plugin::publish(std::string_view type, jsonOut payload) {
  emit({{"t", "publish"}, {"type", std::string(type)}, {"payload", std::move(payload)}});
}

namespace {

// A result message; the text is moved in, never copied: it may be as large
// as the request.
jsonOut resultMessage(bool ok, std::string text) {
  jsonOut m;
  m.fields.push_back({"t", "result"});
  m.fields.push_back({"ok", ok});
  m.fields.push_back({ok ? "output" : "error", jsonOut(std::move(text))});
  return m;
}

// The result line of a run, its text the pieces one after another. Each
// piece is encoded straight into its place in a line sized once, and dropped
// as soon as it is in, so that the answers are never held twice.
std::string resultLine(bool ok, std::deque<std::string>& pieces) {
  const std::string shell = encodeJson(resultMessage(ok, ""));
  const std::string member = ok ? R"("output":"")" : R"("error":"")";
  const std::size_t at = shell.find(member) + member.size() - 1;
  std::size_t size = shell.size() + 64;
  for (const auto& piece : pieces) size += jsonTextSize(piece);
  std::string line;
  line.reserve(size);
  line.append(shell, 0, at);
  for (; !pieces.empty(); pieces.pop_front()) appendJsonText(line, pieces.front());
  line.append(shell, at);
  return line;
}

// An answer of several with its number before it, and a blank line before
// it but for the first. The answers are held until the run ends: a short one
// is put in a string of its exact size, which drops the spare room it was
// built with; a long one (beyond a memory page) gets the number in place,
// since copying it would hold it twice for a moment.
std::string numbered(std::string answer, std::size_t n) {
  constexpr std::size_t copiedUpTo = 4096;
  const std::string prefix = format(n > 1 ? "\n\n%d. " : "%d. ", n);
  if (answer.size() > copiedUpTo) return answer.insert(0, prefix);
  std::string piece;
  piece.reserve(prefix.size() + answer.size());
  piece += prefix;
  piece += answer;
  return piece;
}

// The message of an error, its text moved out rather than copied.
std::string takeMessage(error& e) {
  if (auto* r = std::get_if<refusal>(&e)) return std::move(r->text);
  if (auto* f = std::get_if<failure>(&e)) return std::move(f->text);
  return message(e);
}

}  // namespace

void plugin::fail(std::string text) { emit(resultMessage(false, std::move(text))); }

void plugin::refused(std::string_view command, std::string_view domain, const error& e) {
  jsonOut payload{{"command", std::string(command)}, {"reason", message(e)}};
  if (!domain.empty()) payload.fields.push_back({"domain", std::string(domain)});
  publish("refused", std::move(payload));
}

// --- The request ---------------------------------------------------------------

namespace {

// Member names of the request are short; a longer one matches none of them
// and is passed over without being decoded. (A name spelled with escapes or
// with letters that fold to ASCII takes at most six bytes a letter.)
constexpr std::size_t longestName = 128;

// The request as far as the run uses it: each work item's command line, the
// settings that the settings read, the fields of the "namecheap" connection
// and the working directory. Everything else is checked and skipped while
// reading, never held.
struct request {
  std::deque<std::string> work;
  jsonValue config;  // the settings by name, the last of each; containers inside them left empty
  bool hasConfig = false;
  std::vector<std::pair<std::string, std::string>> fields;  // of "namecheap", in order, later ones win
  bool badConnection = false;  // a connection that is not well formed
  std::string workingDirectory;
};

// A value whose kind is all that matters: scalars whole, containers empty.
bool readShallow(jsonReader& r, jsonValue& v) {
  v = jsonValue{};
  switch (peekKind(r)) {
    case jsonKind::array:
    case jsonKind::object:
      v.t = peekKind(r) == jsonKind::array ? jsonValue::type::array : jsonValue::type::object;
      return skipValue(r);
    case jsonKind::bad: return skipValue(r);
    default: return readValue(r, v);
  }
}

// A setting: "domains" keeps its entries, each read shallowly; the others
// are read shallowly.
bool readSetting(jsonReader& r, std::string_view name, jsonValue& v) {
  if (name != "domains" || peekKind(r) != jsonKind::array) return readShallow(r, v);
  v = jsonValue{};
  v.t = jsonValue::type::array;
  enterArray(r);
  for (bool first = true; moreItems(r, first);)
    if (!readShallow(r, v.items.emplace_back())) return false;
  return !r.failed;
}

constexpr std::string_view settingNames[] = {"domains", "mode", "clientIp", "sandbox", "defaultTtl"};

bool readConfig(jsonReader& r, request& q) {
  if (peekKind(r) == jsonKind::null) {
    q.config = jsonValue{};
    q.hasConfig = false;
    return readNull(r);
  }
  if (!enterObject(r)) return false;
  if (!q.hasConfig) {
    q.config = jsonValue{};
    q.config.t = jsonValue::type::object;
    q.hasConfig = true;
  }
  for (bool first = true; moreMembers(r, first);) {
    std::optional<std::string> name;
    if (!memberName(r, name, longestName)) return false;
    const bool known = name && std::find(std::begin(settingNames), std::end(settingNames), *name) != std::end(settingNames);
    if (!known) {
      if (!skipValue(r)) return false;
      continue;
    }
    // Names are matched exactly and the last one wins, so one slot a name.
    auto slot = std::find_if(q.config.members.begin(), q.config.members.end(),
                             [&](const jsonMember& m) { return m.name == *name; });
    if (slot == q.config.members.end()) slot = q.config.members.insert(slot, jsonMember{*name, {}});
    if (!readSetting(r, *name, slot->value)) return false;
  }
  return !r.failed;
}

// A string or null; the text is kept only when `text` is given.
bool readTextOrNull(jsonReader& r, std::string* text, bool& wasNull) {
  wasNull = peekKind(r) == jsonKind::null;
  if (wasNull) return readNull(r);
  if (peekKind(r) != jsonKind::string) return false;
  return text ? readString(r, *text) : skipValue(r);
}

// One connection, checked for its types; the fields are kept when `fields`
// is given. False when it is not well formed or the text is broken.
bool readConnection(jsonReader& r, std::vector<std::pair<std::string, std::string>>* fields) {
  if (fields) fields->clear();
  if (peekKind(r) == jsonKind::null) return readNull(r);
  if (peekKind(r) != jsonKind::object) return false;
  enterObject(r);
  for (bool first = true; moreMembers(r, first);) {
    std::optional<std::string> name;
    if (!memberName(r, name, longestName)) return false;
    bool wasNull = false;
    switch (name ? matchField(*name, {"kind", "preset", "fields"}) : -1) {
      case 0:
      case 1:
        if (!readTextOrNull(r, nullptr, wasNull)) return false;
        break;
      case 2:
        if (peekKind(r) == jsonKind::null) {
          if (fields) fields->clear();
          readNull(r);
          break;
        }
        if (peekKind(r) != jsonKind::object) return false;
        enterObject(r);
        for (bool firstField = true; moreMembers(r, firstField);) {
          std::optional<std::string> field;
          if (!memberName(r, field, longestName)) return false;
          const bool kept = fields && field && (*field == "apiUser" || *field == "apiKey" || *field == "clientIp");
          std::string value;
          if (!readTextOrNull(r, kept ? &value : nullptr, wasNull)) return false;
          if (kept) fields->emplace_back(std::move(*field), std::move(value));
        }
        break;
      default:
        if (!skipValue(r)) return false;
    }
  }
  return !r.failed;
}

// Later connections of the same name win; one that is not well formed makes
// the request unreadable unless "connections": null drops it again.
bool readConnections(jsonReader& r, request& q) {
  if (peekKind(r) == jsonKind::null) {
    q.fields.clear();
    q.badConnection = false;
    return readNull(r);
  }
  if (!enterObject(r)) return false;
  for (bool first = true; moreMembers(r, first);) {
    std::optional<std::string> name;
    if (!memberName(r, name, longestName)) return false;
    const bool namecheap = name && *name == "namecheap";
    std::vector<std::pair<std::string, std::string>> fields;
    const std::size_t before = r.pos;
    if (!readConnection(r, namecheap ? &fields : nullptr)) {
      if (r.failed) return false;
      // Well-formed text of the wrong shape: passed over, remembered.
      r.pos = before;
      if (!skipValue(r)) return false;
      q.badConnection = true;
      continue;
    }
    if (namecheap) q.fields = std::move(fields);
  }
  return !r.failed;
}

// A payload: only an object speaks, through its member "instruction".
// `line` is its command line; `broken` when its instruction is no text.
void readPayload(jsonReader& r, std::string& line, bool& broken) {
  line.clear();
  broken = false;
  if (peekKind(r) != jsonKind::object) {
    skipValue(r);
    return;
  }
  enterObject(r);
  for (bool first = true; moreMembers(r, first);) {
    std::optional<std::string> name;
    if (!memberName(r, name, longestName)) return;
    if (broken || !name || matchField(*name, {"instruction"}) != 0) {
      skipValue(r);
      continue;
    }
    switch (peekKind(r)) {
      case jsonKind::null:
        line.clear();
        readNull(r);
        break;
      case jsonKind::string: readString(r, line); break;
      default:
        broken = true;
        line.clear();
        skipValue(r);
    }
  }
}

// A work item to its command line (its instruction text): its instruction
// when present (also when empty), else the "instruction" of an object
// payload, else empty.
bool readWorkItem(jsonReader& r, std::string& line) {
  line.clear();
  if (peekKind(r) == jsonKind::null) return readNull(r);
  if (!enterObject(r)) return false;
  std::optional<std::string> instruction;
  bool hasPayload = false, payloadBroken = false;
  std::string payloadLine;
  for (bool first = true; moreMembers(r, first);) {
    std::optional<std::string> name;
    if (!memberName(r, name, longestName)) return false;
    switch (name ? matchField(*name, {"instruction", "payload"}) : -1) {
      case 0:
        if (peekKind(r) == jsonKind::null) {
          instruction.reset();
          readNull(r);
        } else if (peekKind(r) == jsonKind::string) {
          if (!readString(r, instruction.emplace())) return false;
        } else {
          return false;
        }
        break;
      case 1:
        if (peekKind(r) == jsonKind::null) {
          hasPayload = false;
          readNull(r);
        } else {
          hasPayload = true;
          readPayload(r, payloadLine, payloadBroken);
        }
        break;
      default:
        if (!skipValue(r)) return false;
    }
  }
  if (r.failed) return false;
  if (instruction)
    line = std::move(*instruction);
  else if (hasPayload && !payloadBroken)
    line = std::move(payloadLine);
  return true;
}

bool readWork(jsonReader& r, request& q) {
  q.work.clear();
  if (peekKind(r) == jsonKind::null) return readNull(r);
  if (!enterArray(r)) return false;
  for (bool first = true; moreItems(r, first);)
    if (!readWorkItem(r, q.work.emplace_back())) return false;
  return !r.failed;
}

std::optional<request> decodeRequest(std::string_view input) {
  jsonReader r = readerFor(input);
  request q;
  if (!enterObject(r)) return std::nullopt;
  for (bool first = true; moreMembers(r, first);) {
    std::optional<std::string> name;
    if (!memberName(r, name, longestName)) return std::nullopt;
    bool ok = true;
    switch (name ? matchField(*name, {"work", "config", "connections", "workingDirectory"}) : -1) {
      case 0: ok = readWork(r, q); break;
      case 1: ok = readConfig(r, q); break;
      case 2: ok = readConnections(r, q); break;
      case 3: {
        bool wasNull = false;
        std::string dir;
        ok = readTextOrNull(r, &dir, wasNull);
        if (ok && !wasNull) q.workingDirectory = std::move(dir);
        break;
      }
      default: ok = skipValue(r);
    }
    if (!ok) return std::nullopt;
  }
  if (!atEnd(r) || q.badConnection) return std::nullopt;
  return q;
}

// Standard input whole. The buffer grows with realloc, which moves large
// blocks by remapping their pages rather than copying them, so reading costs
// little more than the request itself.
struct inputBuffer {
  std::unique_ptr<char, decltype(&std::free)> data{nullptr, &std::free};
  std::size_t size = 0;
};

std::optional<inputBuffer> readAll(std::istream& in) {
  inputBuffer b;
  std::size_t capacity = 0;
  while (in) {
    if (b.size == capacity) {
      capacity = std::max<std::size_t>(capacity * 2, 1 << 16);
      char* grown = static_cast<char*>(std::realloc(b.data.get(), capacity));
      // A request larger than the memory available: `run` answers it.
      if (!grown) throw std::bad_alloc();
      (void)b.data.release();
      b.data.reset(grown);
    }
    in.read(b.data.get() + b.size, static_cast<std::streamsize>(capacity - b.size));
    b.size += static_cast<std::size_t>(in.gcount());
  }
  if (in.bad()) return std::nullopt;
  return b;
}

// The request, decoded; nothing when it cannot be read. The input is gone
// when this returns.
std::optional<request> readRequest(std::istream& in) {
  const auto input = readAll(in);
  if (!input) return std::nullopt;
  return decodeRequest(std::string_view(input->data.get(), input->size));
}

std::string currentDirectory() {
  std::string buf(PATH_MAX, '\0');  // the longest path getcwd gives
  if (!::getcwd(buf.data(), buf.size())) return "";
  buf.resize(std::char_traits<char>::length(buf.data()));
  return buf;
}

}  // namespace

// --- The run -------------------------------------------------------------------

namespace {

constexpr std::string_view outOfMemory =
    "The request was too large for the memory available, and the run stopped; a command carried out before it "
    "stopped may have made its change, which `list <domain>` shows.";

// The result line of a run that ran out of memory, as `fail` writes it, for
// when not even that line can be made. It holds no API key to redact.
constexpr std::string_view outOfMemoryLine =
    R"({"error":"The request was too large for the memory available, and the run stopped; a command carried out )"
    R"(before it stopped may have made its change, which `list \u003cdomain\u003e` shows.","ok":false,"t":"result"})"
    "\n";

// Everything of the run after the plugin is made. Running out of memory
// anywhere in it throws std::bad_alloc, and whatever it holds is given back
// on the way out.
int runRequest(plugin& p, std::istream& in) {
  std::optional<request> req = readRequest(in);
  if (!req) {
    p.fail("The request on stdin could not be read.");
    return 1;
  }

  for (const auto& [name, value] : req->fields) {
    if (name == "apiUser") p.sec.APIUser = std::string(trim(value));
    if (name == "apiKey") p.sec.APIKey = std::string(trim(value));
    if (name == "clientIp") p.sec.ClientIP = std::string(trim(value));
  }

  auto [cfg, problem] = parseSettings(req->hasConfig ? &req->config : nullptr);
  if (!problem.empty()) {
    p.fail(std::move(problem));
    return 1;
  }
  p.cfg = std::move(cfg);
  p.dir = req->workingDirectory.empty() ? currentDirectory() : req->workingDirectory;
  // From here on the run reaches only what it needs: before its client and
  // before any command touches a file or the network.
  confineRun(p.env, p.dir);
  p.api = newClient(p);

  const std::size_t count = req->work.size();
  if (count == 0) {
    p.fail(message(unknownCommand("")));
    return 1;
  }

  p.progress(format("namecheap: %d command(s), mode %s", count, modeName(p.cfg.Mode)));

  // Each command line is dropped once carried out and each answer kept
  // until it is written, so that no text is held twice.
  std::deque<std::string> pieces;
  bool failed = false;
  for (std::size_t i = 0; i < count; ++i) {
    std::string line = std::move(req->work.front());
    req->work.pop_front();
    auto answer = p.dispatch(line);
    line = std::string();
    failed = failed || !answer;
    std::string piece = answer ? std::move(*answer) : takeMessage(answer.error());
    pieces.push_back(count > 1 ? numbered(std::move(piece), i + 1) : std::move(piece));
  }
  // The key is redacted from the line as a whole when it is written.
  p.emitLine(resultLine(!failed, pieces));
  return failed ? 1 : 0;
}

// The one result of a run that ran out of memory. Each line is made whole
// before it is written, so no result line has been written yet.
int endOutOfMemory(plugin& p) {
  try {
    p.fail(std::string(outOfMemory));
  } catch (const std::bad_alloc&) {
    if (p.out) p.out(outOfMemoryLine);
  }
  return 1;
}

}  // namespace

int run(std::istream& in, sink out, clock time, deployment env) {
  plugin p;
  p.out = std::move(out);
  p.time = std::move(time);
  p.env = std::move(env);
  p.authLookups = std::make_unique<serverBook>();
  // Held from the start and given back when memory runs out, so that the
  // result line can still be made; the run's own memory is given back too,
  // as the exception leaves the steps that hold it.
  auto reserve = std::make_unique<char[]>(64 * 1024);
  try {
    return runRequest(p, in);
  } catch (const std::bad_alloc&) {
    reserve.reset();
    return endOutOfMemory(p);
  }
}

}  // namespace nc
