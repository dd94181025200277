// Namecheap's bounds on a domain's records: the one place these numbers are
// written. Every check and every text that names them takes them from here.
#pragma once

#include <cstddef>

namespace nc {

// Namecheap's range of TTLs, and the TTL it calls automatic.
inline constexpr long long lowestTTL = 60;
inline constexpr long long highestTTL = 60000;
inline constexpr long long automaticTTL = 1799;
// An MX preference is 16 bits (RFC 1035 3.3.9).
inline constexpr long long highestPreference = 65535;
// The most records Namecheap keeps for one domain; a larger write is refused.
inline constexpr std::size_t recordLimit = 150;

}  // namespace nc
