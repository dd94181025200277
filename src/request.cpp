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

namespace nc {

namespace {

// Member names of the request are short; a longer one matches none of them
// and is passed over without being decoded. (A name spelled with escapes or
// with letters that fold to ASCII takes at most six bytes a letter.)
constexpr std::size_t longestName = 128;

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

}  // namespace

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

std::optional<request> readRequest(std::istream& in) {
  const auto input = readAll(in);
  if (!input) return std::nullopt;
  return decodeRequest(std::string_view(input->data.get(), input->size));
}

}  // namespace nc
