// The setup report: each check adds its lines and the steps a person has to
// take, in the order in which the checks find the need.
#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "plugin.h"
#include "text.h"

namespace nc {

namespace {

enum class status { ok, missing, notYet };

// Each word padded to the 9-character column.
constexpr std::array<std::string_view, 3> statusWords{"ok       ", "MISSING  ", "not yet  "};

struct report {
  std::vector<std::string> lines;
  std::vector<std::string> steps;

  void line(status s, std::string_view text) {
    lines.push_back(std::string(statusWords[static_cast<std::size_t>(s)]) + std::string(text));
  }
  void labelled(std::string text) { lines.push_back(std::move(text)); }
  void step(std::string text) { steps.push_back(std::move(text)); }
  void stepOnce(std::string text) {
    if (std::find(steps.begin(), steps.end(), text) == steps.end()) step(std::move(text));
  }

  [[nodiscard]] std::string text() const {
    std::string out = "Namecheap setup:\n" + join(lines, "\n") + "\n";
    if (steps.empty()) return out + format("Ready: every check passed. `list <domain>` shows a domain's records.");
    out += format("Next step: %s", steps.front());
    for (std::size_t k = 1; k < steps.size(); ++k) out += format("\nThen: %s", steps[k]);
    return out + format("\nRun setup again after each step.");
  }
};

std::string allowListStep(std::string_view address) {
  return format(
      "Add %s to Namecheap's API allow-list: Profile, Tools, Namecheap API Access, Whitelisted IPs, Edit, Add IP.",
      address);
}

// The later entry counts when the list names a domain twice.
const accountDomain* findDomain(const std::vector<accountDomain>& account, std::string_view name) {
  const accountDomain* found = nullptr;
  for (const auto& d : account)
    if (d.Name == name) found = &d;
  return found;
}

// A domain registered at another registrar can still use Namecheap DNS: it is
// not in the account's list, but its records can be read. One read of its
// set, paced like every call, tells that domain from one the account cannot
// reach.
void checkRegisteredElsewhere(report& r, client& api, std::string_view d) {
  auto set = api.getHosts(d);
  if (set && set->OurDNS) {
    r.line(status::ok, format("%s is on Namecheap DNS, registered elsewhere (not in this account's domain list)", d));
    return;
  }
  const apiError* a = set ? nullptr : asApiError(set.error());
  // Only Namecheap's own answer shows that the domain cannot be read; a call
  // that failed on the way, or a fault that passes, shows nothing.
  if (!set && (a == nullptr || a->Failure != callFailure::none || a->passing())) {
    r.line(status::notYet, format("%s uses Namecheap DNS (not checked: it is not in this account's domain list, and "
                                  "reading its records failed: %s)",
                                  d, message(set.error())));
    r.stepOnce(format("Run setup again in a minute; if it says the same, check Namecheap's status page."));
    return;
  }
  r.line(status::missing, format("%s is not in this Namecheap account", d));
  r.step(format("Take %s out of the domains setting, or use the API user and key of the Namecheap account that "
                "holds it.",
                d));
}

// The connection: both halves of the key, or a step that says where they are
// bound. Whether Namecheap accepts them only the domain list shows.
bool checkKey(report& r, const secrets& sec) {
  const bool keySet = !sec.APIUser.empty() && !sec.APIKey.empty();
  if (keySet) {
    r.line(status::ok, "the namecheap connection holds an API user and API key");
    return true;
  }
  r.line(status::missing, "no Namecheap API user and API key are bound");
  r.step(format(
      "In Team settings, Connections, add a Namecheap API-key connection - API user (your Namecheap user name), API "
      "key (Profile, Tools, Namecheap API Access) and Whitelisted IP - assign it to this team and bind it to this "
      "member's `namecheap` slot."));
  return false;
}

// The address, with where it came from. The reason of a failed discovery is
// not shown: the line and the step say what a person can do about it.
std::optional<std::string> checkAddress(report& r, client& api, const secrets& sec, const settings& cfg) {
  const auto found = api.address();
  if (!found) {
    r.line(status::missing, "this computer's internet address could not be found");
    r.step(format(
        "The namecheap connection has no Whitelisted IP: set this computer's public IPv4 address in this member's "
        "`clientIp` setting, or bind a Namecheap API-key connection whose Whitelisted IP is that address (Team "
        "settings, Connections)."));
    return std::nullopt;
  }
  const std::string& address = *found;
  switch (addressSourceOf(sec.ClientIP, cfg.ClientIP)) {
    case addressSource::connection:
      r.line(status::ok,
             format("this computer's internet address is %s (the namecheap connection's Whitelisted IP)", address));
      break;
    case addressSource::setting:
      r.line(status::ok, format("this computer's internet address is %s (from the clientIp setting)", address));
      break;
    case addressSource::service: r.line(status::ok, format("this computer's internet address is %s", address)); break;
  }
  return address;
}

// Why the domain list was not read, told by the kind of Namecheap's answer.
void explainListFailure(report& r, const error& e, std::string_view subject, std::string_view address) {
  const apiError* a = asApiError(e);
  // The address test comes first: an error that is both is an address problem.
  if (a != nullptr && a->addressProblem()) {
    r.line(status::ok, "API access is on for the account");
    r.line(status::missing, format("%sis not on Namecheap's API allow-list", subject));
    r.step(allowListStep(address));
  } else if (a != nullptr && a->accessProblem()) {
    r.line(status::missing,
           format("API access is off for the account, or the API user or key is wrong (%s)", message(e)));
    r.step(format(
        "Turn API access on in Namecheap (Profile, Tools, Namecheap API Access, ON) and put that page's API key "
        "and your Namecheap user name in the namecheap connection (Team settings, Connections). The README says "
        "what Namecheap asks of an account before it turns API access on."));
    r.line(status::notYet, format("%sis on Namecheap's API allow-list (checked once API access works)", subject));
    r.step(allowListStep(address));
  } else if (a != nullptr && a->loginsRefused()) {
    // Running setup again at once would only be one more attempt.
    r.line(status::notYet, format("API access is on for the account (not checked: %s)", a->Error()));
    r.line(status::notYet, format("%sis on Namecheap's API allow-list (checked once Namecheap takes logins again)",
                                  subject));
    r.step(format("Run setup again later, once the API key is checked."));
  } else if (a != nullptr && a->Failure == callFailure::callLimit) {
    // The account's limit says nothing of this member's set-up.
    r.line(status::notYet, format("API access is on for the account (not checked: %s)", a->Error()));
    r.line(status::notYet, format("%sis on Namecheap's API allow-list (checked once the API answers)", subject));
    r.step(format("Run setup again in a few minutes."));
  } else {
    r.line(status::missing, format("Namecheap's API did not answer as expected (%s)", message(e)));
    r.step(format("Run setup again in a minute; if it says the same, check Namecheap's status page."));
  }
}

// The API. The domain list is the one call that shows whether Namecheap
// accepts both the credentials and the address, so it is made only when both
// are there; the account's domains when it answered.
std::optional<accountDomains> checkAccount(report& r, client& api, bool keySet,
                                           const std::optional<std::string>& address) {
  const std::string subject = address ? format("%s ", *address) : std::string("this computer's address ");
  if (!keySet) {
    r.line(status::notYet, "API access is on for the account (checked once the key is set)");
    r.line(status::notYet, format("%sis on Namecheap's API allow-list (checked once the key is set)", subject));
    return std::nullopt;
  }
  if (!address) {
    r.line(status::notYet, "API access is on for the account (checked once the address is known)");
    r.line(status::notYet, "this computer's address is on Namecheap's API allow-list (checked once it is known)");
    return std::nullopt;
  }
  auto listed = api.domains();
  if (!listed) {
    explainListFailure(r, listed.error(), subject, *address);
    return std::nullopt;
  }
  r.line(status::ok, "API access is on for the account");
  r.line(status::ok, format("%sis on Namecheap's API allow-list", subject));
  return std::move(*listed);
}

void checkDomainsListed(report& r, const settings& cfg) {
  if (!cfg.Domains.empty()) return;
  r.line(status::missing, "no domains are listed");
  r.step(format("List the domains this member may change in its domains setting, such as example.com."));
}

// One listed domain's line, looked up only when the API has answered.
void checkDomain(report& r, client& api, const std::optional<accountDomains>& account, std::string_view d) {
  if (!account) {
    r.line(status::notYet, format("%s is in the account and uses Namecheap DNS (checked once the API answers)", d));
    return;
  }
  const accountDomain* held = findDomain(account->Domains, d);
  if (held != nullptr && held->OurDNS) {
    r.line(status::ok, format("%s is in the account and uses Namecheap DNS", d));
  } else if (held != nullptr) {
    r.line(status::missing, format("%s is in the account but does not use Namecheap DNS", d));
    r.step(format(
        "In Namecheap, Domain List, %s, Manage, Nameservers, choose Namecheap BasicDNS - only if its records are "
        "meant to be served by Namecheap: switching moves where the domain's records come from.",
        d));
  } else if (!account->Complete) {
    // Only a list read to its end shows that a domain is not there.
    r.line(status::notYet, format("%s is in the account and uses Namecheap DNS (not checked: the account holds more "
                                  "domains than setup reads)",
                                  d));
    // Not a Ready report: nothing has shown that this domain is there.
    r.step(format("Run `list %s`: it reads the domain directly and says whether the account holds it and whether it "
                  "uses Namecheap DNS.",
                  d));
  } else {
    checkRegisteredElsewhere(r, api, d);
  }
}

void describeMode(report& r, const settings& cfg) {
  if (cfg.Mode == mode::apply)
    r.labelled(format("mode     apply: changes are made"));
  else
    r.labelled(format("mode     dryrun: changes are shown, not made; a person sets mode to apply to make them"));
  if (cfg.Sandbox)
    r.labelled(format("sandbox  on: every call goes to Namecheap's sandbox, with the sandbox account's user and key"));
}

}  // namespace

// The steps run in the order of the calls they make: the address's discovery,
// the domain list, then the read of each listed domain that needs one.
std::string plugin::setup() {
  report r;
  const bool keySet = checkKey(r, sec);
  const std::optional<std::string> address = checkAddress(r, *api, sec, cfg);
  const std::optional<accountDomains> account = checkAccount(r, *api, keySet, address);
  checkDomainsListed(r, cfg);
  for (const auto& d : cfg.Domains) checkDomain(r, *api, account, d);
  describeMode(r, cfg);
  return r.text();
}

}  // namespace nc
