// Namecheap's limits on the API calls of one account, and the share of each
// that this member's runs keep to: the one place these numbers are written.
// The pacing checks against them and every text that names them takes them
// from here.
#pragma once

#include <chrono>
#include <string_view>

namespace nc {

// One of Namecheap's limits: `allowed` calls in any `window`, for the whole
// account. The member's runs keep `margin` of them free, for the account's
// other members and tools and for the disagreement of the clocks.
struct callBudget {
  std::string_view window;  // "minute": "in the last minute"
  std::string_view rate;    // "a minute": "20 calls a minute"
  std::chrono::seconds length;
  int allowed;
  int margin;

  // The calls of the window after which the member's runs make no more.
  [[nodiscard]] constexpr int kept() const { return allowed - margin; }
};

// 20 a minute, 700 an hour, 8,000 a day; each with a tenth kept free.
inline constexpr callBudget minuteBudget{"minute", "a minute", std::chrono::minutes(1), 20, 2};
inline constexpr callBudget hourBudget{"hour", "an hour", std::chrono::hours(1), 700, 70};
inline constexpr callBudget dayBudget{"day", "a day", std::chrono::hours(24), 8000, 800};

// The room of the hour's and the day's budget that only a change past its
// backup takes: its write, the read-back and the settling of a lost write
// (each read tried up to three times). A change whose read finds no more room
// than this is refused before its backup, so that no write is refused for the
// budget after the backup.
inline constexpr int callsAfterBackup = 12;

// Added to every wait for a call to leave a window, so that Namecheap, whose
// clock is not this machine's, has seen it leave too.
inline constexpr std::chrono::milliseconds windowMargin{100};

}  // namespace nc
