// The request on standard input: read whole, then decoded into what the run
// uses of it.
#include "request.h"

#include <algorithm>
#include <cstdlib>
#include <istream>
#include <iterator>
#include <memory>
#include <new>

#include "json.h"
#include "settings.h"
#include "text.h"

namespace nc {

namespace {

// Member names of the request are short; a longer one matches none of them
// and is passed over without being decoded. (A name spelled with escapes or
// with letters that fold to ASCII takes at most six bytes a letter.)
constexpr std::size_t longestName = 128;

// What must stand where a value of another kind does, said to the person who
// writes the request.
constexpr std::string_view notAnObject =
    "the request must be a JSON object, such as {\"work\": [{\"instruction\": \"setup\"}]}";
constexpr std::string_view workNotAList = "`work` must be a list of work items, such as [{\"instruction\": \"setup\"}]";
constexpr std::string_view itemNotAnObject = "a work item must be an object, such as {\"instruction\": \"setup\"}";
constexpr std::string_view instructionNotText = "a work item's `instruction` must be text";
constexpr std::string_view configNotAnObject =
    "`config` must be an object of settings, such as {\"domains\": [\"example.com\"], \"mode\": \"dryrun\"}";
constexpr std::string_view connectionsNotAnObject = "`connections` must be an object of connections by name";
constexpr std::string_view connectionNotAnObject = "a connection must be an object holding its `fields`";
constexpr std::string_view kindNotText = "a connection's `kind` and `preset` must be text";
constexpr std::string_view fieldsNotAnObject = "a connection's `fields` must be an object of texts";
constexpr std::string_view fieldNotText = "each of a connection's `fields` must be text";
constexpr std::string_view directoryNotText = "`workingDirectory` must be text";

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

// Keeps the name of a member that matches nothing when it resembles a name
// the run reads and no name kept already resembles the same one: a handful
// at most, whatever the request holds.
void noteUnknown(std::vector<ignoredMember>& kept, const std::string& name, memberGroup where) {
  const auto like = resembles(name, where);
  if (!like) return;
  for (const auto& k : kept)
    if (k.like.name == like->name) return;
  kept.push_back({name, *like});
}

bool readConfig(jsonReader& r, request& q) {
  if (peekKind(r) == jsonKind::null) {
    q.config = jsonValue{};
    q.hasConfig = false;
    q.unknownSettings.clear();
    return readNull(r);
  }
  if (peekKind(r) != jsonKind::object) return failKind(r, configNotAnObject);
  enterObject(r);
  if (!q.hasConfig) {
    q.config = jsonValue{};
    q.config.t = jsonValue::type::object;
    q.hasConfig = true;
  }
  for (bool first = true; moreMembers(r, first);) {
    std::optional<std::string> name;
    if (!memberName(r, name, longestName)) return false;
    const bool known = name && isKnown(*name, memberGroup::setting);
    if (!known) {
      if (name) noteUnknown(q.unknownSettings, *name, memberGroup::setting);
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

// A string or null; the text is kept only when `text` is given. False for a
// value of another kind, which leaves the reader where it stands.
bool readTextOrNull(jsonReader& r, std::string* text, bool& wasNull) {
  wasNull = peekKind(r) == jsonKind::null;
  if (wasNull) return readNull(r);
  if (peekKind(r) != jsonKind::string) return false;
  return text ? readString(r, *text) : skipValue(r);
}

// What a connection keeps of its fields: those the run uses, and the names
// of those it does not that resemble one.
struct connectionFields {
  std::vector<std::pair<std::string, std::string>> used;
  std::vector<ignoredMember> unknown;
};

// One connection, checked for its types; its fields are kept when `fields`
// is given. False when it is not well formed (`wrong` then says where and
// how, and the reader stands where it was) or the text is broken.
bool readConnection(jsonReader& r, connectionFields* fields, std::optional<shapeFault>& wrong) {
  const auto misshapen = [&](std::string_view wanted) {
    wrong = shapeFault{r.pos, wanted};
    return false;
  };
  if (fields) *fields = {};
  if (peekKind(r) == jsonKind::null) return readNull(r);
  if (peekKind(r) != jsonKind::object) return misshapen(connectionNotAnObject);
  enterObject(r);
  for (bool first = true; moreMembers(r, first);) {
    std::optional<std::string> name;
    if (!memberName(r, name, longestName)) return false;
    bool wasNull = false;
    switch (name ? matchField(*name, {"kind", "preset", "fields"}) : -1) {
      case 0:
      case 1:
        if (!readTextOrNull(r, nullptr, wasNull)) return !r.failed && misshapen(kindNotText);
        break;
      case 2:
        if (peekKind(r) == jsonKind::null) {
          if (fields) *fields = {};
          readNull(r);
          break;
        }
        if (peekKind(r) != jsonKind::object) return !r.failed && misshapen(fieldsNotAnObject);
        enterObject(r);
        for (bool firstField = true; moreMembers(r, firstField);) {
          std::optional<std::string> field;
          if (!memberName(r, field, longestName)) return false;
          const bool used = field && isKnown(*field, memberGroup::field);
          const bool kept = fields && used;
          if (fields && field && !used) noteUnknown(fields->unknown, *field, memberGroup::field);
          std::string value;
          if (!readTextOrNull(r, kept ? &value : nullptr, wasNull)) return !r.failed && misshapen(fieldNotText);
          if (kept) fields->used.emplace_back(std::move(*field), std::move(value));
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
    q.unknownFields.clear();
    q.badConnection.reset();
    return readNull(r);
  }
  if (peekKind(r) != jsonKind::object) return failKind(r, connectionsNotAnObject);
  enterObject(r);
  for (bool first = true; moreMembers(r, first);) {
    std::optional<std::string> name;
    if (!memberName(r, name, longestName)) return false;
    const bool namecheap = name && *name == "namecheap";
    connectionFields fields;
    std::optional<shapeFault> wrong;
    const std::size_t before = r.pos;
    if (!readConnection(r, namecheap ? &fields : nullptr, wrong)) {
      if (r.failed) return false;
      // Well-formed text of the wrong shape: passed over, the first one
      // remembered.
      r.pos = before;
      if (!skipValue(r)) return false;
      if (!q.badConnection) q.badConnection = wrong;
      continue;
    }
    if (namecheap) {
      q.fields = std::move(fields.used);
      q.unknownFields = std::move(fields.unknown);
    }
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
  if (peekKind(r) != jsonKind::object) return failKind(r, itemNotAnObject);
  enterObject(r);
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
          return failKind(r, instructionNotText);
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
  if (peekKind(r) != jsonKind::array) return failKind(r, workNotAList);
  enterArray(r);
  for (bool first = true; moreItems(r, first);)
    if (!readWorkItem(r, q.work.emplace_back())) return false;
  return !r.failed;
}

}  // namespace

namespace {

// Why the request cannot be read, and where: "At line 3, column 14: …".
std::string unreadableAt(std::string_view input, std::size_t offset, std::string_view what) {
  const textPlace at = placeOf(input, offset);
  return format("At line %d, column %d: %s.", at.line, at.column, what);
}

std::string whyUnreadable(std::string_view input, const jsonReader& r) {
  if (r.problem == jsonProblem::empty)
    return "It is empty: a request is one JSON object, such as {\"work\": [{\"instruction\": \"setup\"}]}.";
  // Two requests one after the other are the likeliest reason for more text.
  if (r.problem == jsonProblem::moreAfter)
    return unreadableAt(input, r.problemAt, "more follows the end of the request's JSON object; a request is one "
                                            "object alone, and each request is a run of its own");
  return unreadableAt(input, r.problemAt, problemText(r));
}

}  // namespace

std::expected<request, std::string> decodeRequest(std::string_view input) {
  jsonReader r = readerFor(input);
  request q;
  if (peekKind(r) != jsonKind::object) {
    failKind(r, notAnObject);
    return std::unexpected(whyUnreadable(input, r));
  }
  enterObject(r);
  for (bool first = true; moreMembers(r, first);) {
    std::optional<std::string> name;
    if (!memberName(r, name, longestName)) break;
    bool ok = true;
    switch (name ? matchField(*name, {"work", "config", "connections", "workingDirectory"}) : -1) {
      case 0: ok = readWork(r, q); break;
      case 1: ok = readConfig(r, q); break;
      case 2: ok = readConnections(r, q); break;
      case 3: {
        bool wasNull = false;
        std::string dir;
        ok = readTextOrNull(r, &dir, wasNull) || failKind(r, directoryNotText);
        if (ok && !wasNull) q.workingDirectory = std::move(dir);
        break;
      }
      default: ok = skipValue(r);
    }
    if (!ok) break;
  }
  if (r.failed || !atEnd(r)) return std::unexpected(whyUnreadable(input, r));
  if (q.badConnection) return std::unexpected(unreadableAt(input, q.badConnection->at, q.badConnection->wanted));
  return q;
}

namespace {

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

}  // namespace

std::expected<request, std::string> readRequest(std::istream& in) {
  const auto input = readAll(in);
  if (!input) return std::unexpected(std::string("Standard input could not be read to its end."));
  return decodeRequest(std::string_view(input->data.get(), input->size));
}

}  // namespace nc
