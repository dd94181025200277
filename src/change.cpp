// The guarded read of a domain's set, and the apply pipeline that turns a
// computed change into a dry run or a written, verified, published and
// confirmed change.
#include "change.h"

#include "main.h"
#include "settings.h"
#include "text.h"

namespace nc {

// --- The guarded read ------------------------------------------------------------

std::string orNone(std::string_view text) { return text.empty() ? "none" : std::string(text); }

result<hostSet> plugin::readSet(std::string_view domain) {
  if (!cfg.listed(domain)) return std::unexpected(notListed(domain));
  // Without credentials a call could only fail, and would still count against
  // the account's limit.
  if (sec.APIUser.empty() || sec.APIKey.empty())
    return refuse(format(
        "Refused: no Namecheap API user and API key are bound: a person binds a Namecheap API-key connection (API "
        "user, API key, Whitelisted IP) to this member's `namecheap` slot; the connection is added and assigned to "
        "the team in Team settings, Connections, then runs setup. Nothing was changed."));
  auto set = api->getHosts(domain);
  if (!set) {
    // A refusal already speaks to the person; it only lacks the closing sentence.
    if (isRefusal(set.error())) return refuse(format("%s Nothing was changed.", message(set.error())));
    return refuse(format(
        "Refused: %s's records could not be read (%s), so nothing was changed. Run setup to see what is missing.",
        domain, message(set.error())));
  }
  // Records of a domain served elsewhere are not Namecheap's to change: a write
  // there would have no effect.
  if (!set->OurDNS)
    return refuse(format(
        "Refused: %s does not use Namecheap DNS, so its records are not Namecheap's to change. Nothing was changed.",
        domain));
  return set;
}

// --- The apply pipeline ------------------------------------------------------------

}  // namespace nc
