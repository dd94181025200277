// Whether records are served: the `check` command and the confirmation after
// a write, both asking each authoritative name server directly.
#include "live.h"

#include <algorithm>

#include "main.h"
#include "text.h"

namespace nc {

namespace {

// The servers through the run's finder; an empty list counts as an error.
serverList findServers(const plugin& p, const std::string& domain) {
  // Without a finder nothing can be asked (a run always has one; a plugin
  // built by hand may not).
  if (!p.env.findAuthServers) return std::unexpected(std::string("none was found"));
  auto servers = p.env.findAuthServers(domain);
  if (servers && servers->empty()) return std::unexpected(std::string("none was found"));
  return servers;
}

std::string servedList(const std::vector<rr>& records) {
  std::vector<std::string> parts;
  for (const auto& r : records) parts.push_back(servedString(r));
  return join(parts, "; ");
}

}  // namespace

std::string servedString(const rr& r) {
  const bool quotedValue = r.Type == 16 || r.Type == 257;
  std::string s = typeName(r.Type) + " " + (quotedValue ? quoted(r.Value) : r.Value);
  if (r.Type == 15) s += format(" pref %d", r.Pref);
  return s + format(" ttl %d", r.TTL);
}

// --- check ---------------------------------------------------------------------------

result<std::string> plugin::check(const std::vector<std::string>& args) {
  auto domainResult = domainArg(args, "check <domain> <host> <type>", 3, 3);
  if (!domainResult) return domainResult;
  const std::string domain = *domainResult;
  if (!cfg.listed(domain)) return std::unexpected(notListed(domain));

  const std::string host = normaliseHost(args[1], domain);
  if (auto problem = checkHost(host); !problem.empty()) return refuse(problem);

  const std::string type = upper(args[2]);
  if (!contains(changeableTypes, type))
    return refuse(format("Refused: check asks for A, AAAA, CNAME, MX, TXT or CAA records, not %s. Nothing was changed.",
                         args[2]));
  const std::uint16_t code = *codeOf(type);

  auto servers = findServers(*this, domain);
  if (!servers)
    return refuse(format(
        "Refused: %s's name servers could not be found (%s), so nothing could be asked. Nothing was changed.", domain,
        servers.error()));

  const std::string name = fqdn(host, domain);
  std::string report = format("%s %s on %s's name servers, asked directly (this changes nothing):", type, name, domain);
  std::vector<std::string> notServed;
  std::vector<std::string> negativeItems;
  std::vector<long long> distinct;
  bool anyAnswered = false;

  for (const auto& server : *servers) {
    const auto answer = ask(server.Name, server.Addr, name, code);
    if (answer.Err) {
      report += format("\n  %s: no answer (%s)", server.Name, *answer.Err);
      notServed.push_back(server.Name);
      continue;
    }
    if (!answer.Records.empty()) {
      report += format("\n  %s: %s", server.Name, servedList(answer.Records));
    } else {
      if (!answer.Other.empty())
        report += format("\n  %s: serves no %s record; the name holds %s", server.Name, type, servedList(answer.Other));
      else if (answer.NoName)
        report += format("\n  %s: serves nothing - no such name (NXDOMAIN)", server.Name);
      else
        report += format("\n  %s: serves nothing - the name exists but holds no %s record", server.Name, type);
      notServed.push_back(server.Name);
    }

    anyAnswered = true;
    // A failed or empty SOA question only thins out the negative-TTL line.
    const auto soa = ask(server.Name, server.Addr, domain, 6);
    for (const auto& r : soa.Records) {
      const long long ttl = negativeTTL(r);
      negativeItems.push_back(format("%s %d s", server.Name, ttl));
      if (std::find(distinct.begin(), distinct.end(), ttl) == distinct.end()) distinct.push_back(ttl);
    }
  }

  if (!anyAnswered)
    return refuse(format(
        "Refused: none of %s's name servers (%s) answered, so nothing is known about %s %s. Nothing was changed.",
        domain, join(serverNames(*servers), ", "), type, name));

  if (negativeItems.empty())
    report += "\nNegative TTL: no name server answered the zone's SOA.";
  else if (distinct.size() == 1)
    report += format(
        "\nNegative TTL (from the SOA): %d s. A look-up of a name before it exists is cached as no such name for up to "
        "that long by whatever resolver asked.",
        distinct.front());
  else
    report += format(
        "\nNegative TTL (from the SOA): %s. A look-up of a name before it exists is cached as no such name for up to "
        "that long by whatever resolver asked.",
        join(negativeItems, ", "));

  if (notServed.empty())
    report += "\nServed by every name server: live on the name servers.";
  else
    report += format("\nNot served by %s.", join(notServed, " and "));
  return report;
}

}  // namespace nc
