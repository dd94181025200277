#include "json.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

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

namespace {

class treeBuilder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  jsonValue root;
  bool done = false;

  bool null() override { return add(jsonValue{}); }
  bool boolean(bool v) override {
    jsonValue j;
    j.t = jsonValue::type::boolean;
    j.boolean = v;
    return add(std::move(j));
  }
  bool number_integer(number_integer_t v) override {
    jsonValue j;
    j.t = jsonValue::type::number;
    j.number = static_cast<double>(v);
    j.integral = true;
    j.integer = v;
    return add(std::move(j));
  }
  bool number_unsigned(number_unsigned_t v) override {
    jsonValue j;
    j.t = jsonValue::type::number;
    j.number = static_cast<double>(v);
    j.integral = v <= static_cast<number_unsigned_t>(std::numeric_limits<long long>::max());
    j.integer = j.integral ? static_cast<long long>(v) : 0;
    return add(std::move(j));
  }
  bool number_float(number_float_t v, const string_t&) override {
    jsonValue j;
    j.t = jsonValue::type::number;
    j.number = v;
    return add(std::move(j));
  }
  bool string(string_t& v) override {
    jsonValue j;
    j.t = jsonValue::type::string;
    j.text = std::move(v);
    return add(std::move(j));
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    jsonValue j;
    j.t = jsonValue::type::object;
    return open(std::move(j));
  }
  bool key(string_t& v) override {
    pendingKey = std::move(v);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    jsonValue j;
    j.t = jsonValue::type::array;
    return open(std::move(j));
  }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  std::vector<jsonValue*> open_;
  std::string pendingKey;

  jsonValue* place(jsonValue v) {
    if (open_.empty()) {
      root = std::move(v);
      done = true;
      return &root;
    }
    jsonValue* parent = open_.back();
    if (parent->t == jsonValue::type::array) {
      parent->items.push_back(std::move(v));
      return &parent->items.back();
    }
    parent->members.push_back(jsonMember{std::move(pendingKey), std::move(v)});
    pendingKey.clear();
    return &parent->members.back().value;
  }
  bool add(jsonValue v) {
    place(std::move(v));
    return true;
  }
  bool open(jsonValue v) {
    open_.push_back(place(std::move(v)));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }
};

}  // namespace

std::expected<jsonValue, std::string> parseJson(std::string_view input) {
  // Invalid UTF-8 inside strings reads as U+FFFD; the parser itself would
  // refuse it. Outside strings such bytes are a syntax error either way.
  const std::string text = validUtf8(input);
  treeBuilder builder;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text, &builder, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok || !builder.done) return std::unexpected<std::string>("not one JSON value");
  return std::move(builder.root);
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
jsonOut::jsonOut(const jsonOut&) = default;
jsonOut::jsonOut(jsonOut&&) noexcept = default;
jsonOut& jsonOut::operator=(const jsonOut&) = default;
jsonOut& jsonOut::operator=(jsonOut&&) noexcept = default;
jsonOut::~jsonOut() = default;

std::string jsonString(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const rune r = decodeRune(s, i);
    if (!r.valid) {
      out += "\xEF\xBF\xBD";  // U+FFFD
      i += 1;
      continue;
    }
    const char32_t c = r.cp;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      case 0x2028: out += "\\u2028"; break;
      case 0x2029: out += "\\u2029"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
        } else {
          out.append(s.substr(i, r.len));
        }
    }
    i += r.len;
  }
  out += '"';
  return out;
}

namespace {

void encodeInto(std::string& out, const jsonOut& v) {
  switch (v.t) {
    case jsonOut::type::string: out += jsonString(v.s); break;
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

}  // namespace

std::string encodeJson(const jsonOut& v) {
  std::string out;
  encodeInto(out, v);
  return out;
}

}  // namespace nc
