// Command lines: splitting, dispatch to the handlers, and the domain argument.
#pragma once

#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "errors.h"

namespace nc {

// The arguments of a command line, at most the first `keep` of them, or the
// refusal of an open quote. The arguments past them are read for their quotes
// but never built.
[[nodiscard]] result<std::vector<std::string>> split(std::string_view line,
                                                     std::size_t keep = std::numeric_limits<std::size_t>::max());
// The no-command refusal for an empty first argument, else the unknown-command one.
[[nodiscard]] error unknownCommand(std::string_view first);

inline constexpr std::string_view commandList =
    "setup, list <domain>, ensure <domain> <type> <host> <value> [ttl] [mxpref], remove <domain> <type> <host> "
    "[value], restore <domain> <backup id>, check <domain> <host> <type>";

}  // namespace nc
