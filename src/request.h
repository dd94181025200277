// The request on standard input and its decoding.
#pragma once

#include <deque>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json.h"

namespace nc {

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

// The request decoded from its text; nothing when the text is not JSON, a
// member the run uses has the wrong kind, or a connection is not well formed.
[[nodiscard]] std::optional<request> decodeRequest(std::string_view input);

// The request, decoded; nothing when it cannot be read. The input is gone
// when this returns.
[[nodiscard]] std::optional<request> readRequest(std::istream& in);

}  // namespace nc
