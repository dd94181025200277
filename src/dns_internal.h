// The DNS client's inside: the wire codec and the single exchanges with one
// server, for dns.cpp, dns_servers.cpp, and the tests, fakes, benchmarks and
// fuzz targets that reach beneath `askTogether`.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dns.h"

namespace nc {

// --- Codec ---------------------------------------------------------------------

struct dnsReply {
  std::uint16_t ID = 0;
  int Rcode = 0;
  bool AA = false;
  bool TC = false;
  std::vector<rr> Answer;
  std::vector<rr> Authority;
};

// The one error of every reading failure.
inline constexpr std::string_view unreadableAnswer = "the answer could not be read";

using bytes = std::vector<std::uint8_t>;

[[nodiscard]] std::expected<bytes, std::string> encodeName(std::string_view name);
[[nodiscard]] std::expected<bytes, std::string> buildQuery(std::uint16_t id, std::string_view name, std::uint16_t type);
// The name and the position after it.
[[nodiscard]] std::expected<std::pair<std::string, std::size_t>, std::string> readName(std::span<const std::uint8_t> msg,
                                                                                      std::size_t pos);
// One record and the position after it.
[[nodiscard]] std::expected<std::pair<rr, std::size_t>, std::string> readRR(std::span<const std::uint8_t> msg,
                                                                           std::size_t pos);
[[nodiscard]] std::expected<dnsReply, std::string> parseReply(std::span<const std::uint8_t> msg);

// The two host names asked when a domain's NS records cannot be had.
[[nodiscard]] std::vector<std::string> fallbackNameServers();

// --- Transport -------------------------------------------------------------------

using dnsOutcome = std::expected<dnsReply, dnsFailure>;

// One question to one server and its reply, over UDP and then TCP when the
// reply is truncated, or over one of them alone. Each leg of an exchange
// waits at most `timeout`.
[[nodiscard]] dnsOutcome dnsExchange(std::string_view addr, std::string_view name, std::uint16_t type,
                                     std::chrono::milliseconds timeout = deployedDNSTimeout);
[[nodiscard]] dnsOutcome dnsExchangeUDP(std::string_view addr, std::uint16_t id, std::span<const std::uint8_t> query,
                                        std::chrono::milliseconds timeout = deployedDNSTimeout);
[[nodiscard]] dnsOutcome dnsExchangeTCP(std::string_view addr, std::uint16_t id, std::span<const std::uint8_t> query,
                                        std::chrono::milliseconds timeout = deployedDNSTimeout);
[[nodiscard]] serverAnswer ask(std::string_view serverName, std::string_view addr, std::string_view name,
                               std::uint16_t type, std::chrono::milliseconds timeout = deployedDNSTimeout);

}  // namespace nc
