// The record types: names of codes and sets, and the words of one record.
#include "record_types.h"

#include <vector>

#include "text.h"

namespace nc {

// Renders rows of the constant type table as text; a code or type name without a row gets the
// default row, so 99 becomes "TYPE99" instead of failing.
std::string typeName(std::uint16_t code) {
  const typeDescriptor& t = descriptorOfCode(code);
  if (!t.name.empty()) return std::string(t.name);
  return "TYPE" + std::to_string(code);
}

std::string typeList(typeSet set, std::string_view last) {
  std::vector<std::string_view> names;
  for (const auto& t : recordTypes)
    if (t.*set) names.push_back(t.name);
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Two names are joined by `last` alone; a single name gets no separator.
    if (i > 0) out += i + 1 == names.size() ? last : std::string_view(", ");
    out += names[i];
  }
  return out;
}

std::string recordWords(std::string_view type, std::optional<std::string_view> host, std::string_view value,
                        long long preference, long long ttl) {
  const typeDescriptor& t = descriptor(type);
  std::string s(type);
  if (host) s += format(" %s", *host);
  s += ' ';
  s += t.quoted ? quoted(value) : std::string(value);
  // Tests the type's row, not the number: an MX record with preference 0 still shows "pref 0".
  if (t.preference) s += format(" pref %d", preference);
  s += format(" ttl %d", ttl);
  return s;
}

}  // namespace nc
