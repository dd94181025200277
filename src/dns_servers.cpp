// A domain's authoritative servers, found through the system resolver. Kept
// apart from the codec and transport, which need nothing of the settings.
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>

#include "dns.h"
#include "dns_internal.h"
#include "lookup.h"
#include "text.h"

namespace nc {

namespace {

constexpr std::size_t resolverBufferSize = 65535;


}  // namespace

std::vector<std::string> fallbackNameServers() { return {FALLBACK_NAME_SERVER_1, FALLBACK_NAME_SERVER_2}; }

namespace {

// The NS host names of the domain through the system resolver, or nothing when
// the look-up fails.
std::vector<std::string> nsNames(const std::string& domain) {
  struct __res_state state {};
  if (res_ninit(&state) != 0) return {};
  bytes answer(resolverBufferSize);
  int n = res_nquery(&state, domain.c_str(), ns_c_in, ns_t_ns, answer.data(), static_cast<int>(answer.size()));
  res_nclose(&state);
  if (n <= 0) return {};
  answer.resize(std::min(answer.size(), static_cast<std::size_t>(n)));
  auto reply = parseReply(answer);
  if (!reply) return {};
  std::vector<std::string> names;
  for (const auto& r : reply->Answer) {
    if (r.Type != nsCode) continue;
    auto host = normalName(r.Value);
    if (!host.empty()) names.push_back(std::move(host));
  }
  return names;
}

// "address:53" for the host's first IPv4 address (IPv4-mapped ones included),
// else its first address; empty when it has none.
std::string serverAddress(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return "";
  std::optional<ipAddress> first;
  std::optional<ipAddress> firstV4;
  for (auto* ai = list; ai != nullptr; ai = ai->ai_next) {
    ipAddress a;
    if (ai->ai_family == AF_INET) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      a.bytes[10] = a.bytes[11] = 0xff;
      std::memcpy(a.bytes.data() + 12, &v4->sin_addr, 4);
    } else if (ai->ai_family == AF_INET6) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      std::memcpy(a.bytes.data(), &v6->sin6_addr, 16);
    } else {
      continue;
    }
    if (!first) first = a;
    if (!firstV4 && a.isIPv4()) firstV4 = a;
  }
  ::freeaddrinfo(list);
  auto chosen = firstV4 ? firstV4 : first;
  if (!chosen) return "";
  auto address = ipText(*chosen);
  if (address.find(':') != std::string::npos) return "[" + address + "]:53";
  return address + ":53";
}

}  // namespace

serverList lookupAuthServers(const std::string& domain, std::chrono::milliseconds deadline) {
  auto nsLookup = startLookup<std::vector<std::string>>([domain] { return nsNames(domain); });
  auto names = awaitLookup(*nsLookup, std::chrono::steady_clock::now() + deadline)
                   .value_or(std::vector<std::string>{});
  // The resolver's failure, or its silence past the deadline, is not
  // reported: the registrar's own servers take the place of the domain's.
  if (names.empty()) names = fallbackNameServers();
  std::sort(names.begin(), names.end());

  // All addresses are looked up at once, so that one name the resolver holds
  // does not use up the others' time.
  std::vector<std::shared_ptr<pendingLookup<std::string>>> addressLookups;
  for (const auto& n : names) addressLookups.push_back(startLookup<std::string>([n] { return serverAddress(n); }));
  const auto addressesBy = std::chrono::steady_clock::now() + deadline;
  std::vector<nameServer> servers;
  for (std::size_t i = 0; i < names.size(); ++i)
    servers.push_back({std::move(names[i]), awaitLookup(*addressLookups[i], addressesBy).value_or("")});
  return servers;
}

}  // namespace nc
