// The system's own DNS client: the wire codec, the UDP and TCP transport, and
// the domain's authoritative servers with the judging of their answers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "record_types.h"

namespace nc {

// --- Codec ---------------------------------------------------------------------

// One record of a reply, its data read by its type's wire form.
struct rr {
  std::string Name;  // lower-cased, no trailing dot; the root is ""
  std::uint16_t Type = 0;
  std::uint32_t TTL = 0;
  std::string Value;
  long long Pref = 0;
  std::uint32_t SOAMin = 0;
};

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

// --- Transport and servers -------------------------------------------------------

struct nameServer {
  std::string Name;
  std::string Addr;  // "192.0.2.53:53", "[2001:db8::53]:53", or empty
};

// How long a server has for each leg of an exchange: the UDP question, the
// TCP connection, and the TCP question once connected. Callers may give a
// shorter one.
inline constexpr std::chrono::milliseconds deployedDNSTimeout{3000};

// Why asking a server gave no answer that could be judged. Decisions are made
// on the kind; `dnsFailureText` makes the sentence the reports show.
struct dnsFailure {
  enum class kind {
    noAnswer,            // nothing came within the deadline, or TCP closed before the whole reply
    refused,             // ICMP port unreachable: the port is closed, which is no silence
    unreadable,          // the reply could not be read, or over TCP it answered another query
    unreachable,         // the question could not be sent, or the address could not be read
    unreachableOverTCP,  // no TCP connection, or the question could not be written on it
    noAddress,           // the server's address was not found
    noQueryID,           // no random query ID could be drawn
    unaskableName,       // the name cannot be put in a question
    errorCode,           // the server answered an error code
    notAuthoritative,    // the server did not claim authority for its answer
    notAsked,            // the caller's time to begin ran out before the question's turn came
  };
  kind Kind = kind::noAnswer;
  int Rcode = 0;                       // errorCode: the code answered
  std::chrono::milliseconds Waited{};  // noAnswer: the deadline waited out
  std::string Reason;                  // unaskableName: the codec's reason
};

// The reason as a report gives it, such as "it did not answer within 3s".
[[nodiscard]] std::string dnsFailureText(const dnsFailure& failure);

struct serverAnswer {
  nameServer Server;
  std::vector<rr> Records;
  std::vector<rr> Other;
  bool NoName = false;
  long long NegTTL = -1;
  std::optional<dnsFailure> Err;
};

using serverList = std::expected<std::vector<nameServer>, std::string>;
// Finds a domain's authoritative servers; replaceable so that tests can point
// at servers of their own.
using authFinder = std::function<serverList(const std::string& domain)>;

// --- Look-ups on helper threads ---------------------------------------------------

// A look-up running on a thread of its own, so that it can be waited for with
// a deadline, or run beside other work: neither res_nquery nor getaddrinfo
// takes a deadline, and neither can be interrupted. A look-up still running
// when nobody waits any more is left to finish, or to end with the process;
// it touches nothing but what it captured and this record, which it holds a
// share of.
template <class T>
struct pendingLookup {
  std::mutex mutex;
  std::condition_variable done;
  std::optional<T> value;
  // No exception may leave a thread: running out of memory in the look-up is
  // kept here and thrown again on the thread that waits for it.
  std::exception_ptr thrown;
};

template <class T, class F>
std::shared_ptr<pendingLookup<T>> startLookup(F lookUp) {
  auto pending = std::make_shared<pendingLookup<T>>();
  try {
    std::thread([pending, lookUp] {
      std::optional<T> value;
      std::exception_ptr thrown;
      try {
        value.emplace(lookUp());
      } catch (...) {
        thrown = std::current_exception();
      }
      std::lock_guard lock(pending->mutex);
      pending->value = std::move(value);
      pending->thrown = std::move(thrown);
      pending->done.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the look-up runs here, as it would without one.
    pending->value = lookUp();
  }
  return pending;
}

// The look-up's result, or nothing when the deadline came first.
template <class T>
std::optional<T> awaitLookup(pendingLookup<T>& pending, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(pending.mutex);
  if (!pending.done.wait_until(lock, deadline, [&] { return pending.value.has_value() || pending.thrown; }))
    return std::nullopt;
  if (pending.thrown) std::rethrow_exception(pending.thrown);
  return pending.value;
}

// The look-up's result, once it has one; for look-ups bounded by their own
// deadlines.
template <class T>
T awaitLookup(pendingLookup<T>& pending) {
  std::unique_lock lock(pending.mutex);
  pending.done.wait(lock, [&] { return pending.value.has_value() || pending.thrown; });
  if (pending.thrown) std::rethrow_exception(pending.thrown);
  return *pending.value;
}

// The two host names asked when a domain's NS records cannot be had.
[[nodiscard]] std::vector<std::string> fallbackNameServers();

// NS records through the system resolver, addresses through getaddrinfo,
// sorted by name; never an error.
[[nodiscard]] serverList lookupAuthServers(const std::string& domain);

using dnsOutcome = std::expected<dnsReply, dnsFailure>;

// Each leg of an exchange waits at most `timeout`.
[[nodiscard]] dnsOutcome exchange(std::string_view addr, std::string_view name, std::uint16_t type,
                                  std::chrono::milliseconds timeout = deployedDNSTimeout);
[[nodiscard]] dnsOutcome exchangeUDP(std::string_view addr, std::uint16_t id, std::span<const std::uint8_t> query,
                                     std::chrono::milliseconds timeout = deployedDNSTimeout);
[[nodiscard]] dnsOutcome exchangeTCP(std::string_view addr, std::uint16_t id, std::span<const std::uint8_t> query,
                                     std::chrono::milliseconds timeout = deployedDNSTimeout);
[[nodiscard]] serverAnswer ask(std::string_view serverName, std::string_view addr, std::string_view name,
                               std::uint16_t type, std::chrono::milliseconds timeout = deployedDNSTimeout);

// One question for one server.
struct question {
  std::string serverName;
  std::string addr;
  std::string name;
  std::uint16_t type = 0;
};

// Asks every question at once on this thread: one query each, all sent
// before any answer is awaited, each with its own deadlines and its own TCP
// leg after a truncated reply, each reply taken only by the query whose
// socket it came on and whose ID it carries. A question that finds no free
// descriptor waits for one. With `within`, no question begins later than
// that from now, but for the first ones (as many as may be in flight at
// once), which always begin; a question not begun then is not asked, and
// one that has begun runs to its end, so the whole ends at most one
// exchange after `within` however many questions it holds. Gives one answer
// per question, judged as `ask` judges it, in the order of the questions.
[[nodiscard]] std::vector<serverAnswer> askTogether(std::vector<question> questions,
                                                    std::chrono::milliseconds timeout = deployedDNSTimeout,
                                                    std::optional<std::chrono::milliseconds> within = std::nullopt);

[[nodiscard]] std::string fqdn(std::string_view host, std::string_view domain);
[[nodiscard]] std::vector<std::string> serverNames(const std::vector<nameServer>& servers);
[[nodiscard]] long long negativeTTL(const rr& soa);

}  // namespace nc
