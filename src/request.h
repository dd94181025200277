// The request on standard input and its decoding.
#pragma once

#include <deque>
#include <expected>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json.h"
#include "settings.h"

namespace nc {

// A member of well-formed text but of the wrong shape, remembered until the
// request is read to its end (a later one may drop it): where it stands, and
// what must stand there.
struct shapeFault {
  std::size_t at = 0;
  std::string_view wanted;
};

// The request as far as the run uses it: each work item's command line, the
// settings that the settings read, the fields of the "namecheap" connection
// and the working directory. Everything else is checked and skipped while
// reading, never held, but for the names of members that match no setting
// or field and resemble one.
struct request {
  std::deque<std::string> work;
  jsonValue config;  // the settings by name, the last of each; containers inside them left empty
  bool hasConfig = false;
  std::vector<ignoredMember> unknownSettings;  // config's members that resemble a setting, one for each it resembles
  std::vector<std::pair<std::string, std::string>> fields;  // of "namecheap", in order, later ones win
  std::vector<ignoredMember> unknownFields;  // of "namecheap", that resemble a field, one for each it resembles
  std::optional<shapeFault> badConnection;  // the first connection that is not well formed
  std::string workingDirectory;
};

// The request decoded from its text; or, when the text is not JSON, a member
// the run uses has the wrong kind, or a connection is not well formed, the
// sentence that says what is wrong and where ("At line 3, column 14: …").
[[nodiscard]] std::expected<request, std::string> decodeRequest(std::string_view input);

// The request, decoded; or the sentence that says why it cannot be read. The
// input is gone when this returns.
[[nodiscard]] std::expected<request, std::string> readRequest(std::istream& in);

}  // namespace nc
