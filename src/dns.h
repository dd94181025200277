// The system's own DNS client as the rest of the program uses it: a
// domain's authoritative servers, and many questions asked of them at once
// with the judging of their answers. The wire codec and the single exchanges
// beneath are in dns_internal.h, the look-up threads in lookup.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "record_types.h"

namespace nc {

// One record of a reply, its data read by its type's wire form.
struct rr {
  std::string Name;  // lower-cased, no trailing dot; the root is ""
  std::uint16_t Type = 0;
  std::uint32_t TTL = 0;
  std::string Value;
  long long Pref = 0;
  std::uint32_t SOAMin = 0;
};

struct nameServer {
  std::string Name;
  std::string Addr;  // "192.0.2.53:53", "[2001:db8::53]:53", or empty
};

// How long a server has for each leg of an exchange: the UDP question, the
// TCP connection, and the TCP question once connected. Callers may give a
// shorter one.
inline constexpr std::chrono::milliseconds deployedDNSTimeout{3000};

// How long the look-up of a domain's NS records, and then the look-ups of
// their addresses together, may take. Three exchange deadlines: room for a
// cold recursive resolver and for glibc's move to a second configured server
// after its first 5-second try. glibc sets no limit of its own on a TCP
// answer that follows a truncated one, so without this a resolver that holds
// or drips that answer keeps the run for minutes. Callers may give a shorter
// one.
inline constexpr std::chrono::milliseconds deployedLookupDeadline{9000};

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
[[nodiscard]] std::string dnsFailureText(const dnsFailure& f);

struct serverAnswer {
  nameServer Server;
  std::vector<rr> Records;
  std::vector<rr> Other;
  bool NoName = false;
  std::optional<dnsFailure> Err;
};

using serverList = std::expected<std::vector<nameServer>, std::string>;
// Finds a domain's authoritative servers; replaceable so that tests can point
// at servers of their own.
using authFinder = std::function<serverList(const std::string& domain)>;

// NS records through the system resolver, addresses through getaddrinfo,
// sorted by name; never an error. The NS look-up, and then the address
// look-ups together, each wait at most `deadline`.
[[nodiscard]] serverList lookupAuthServers(const std::string& domain,
                                           std::chrono::milliseconds deadline = deployedLookupDeadline);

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
// per question, judged as `ask` (dns_internal.h) judges it, in the order of the questions.
[[nodiscard]] std::vector<serverAnswer> askTogether(std::vector<question> questions,
                                                    std::chrono::milliseconds timeout = deployedDNSTimeout,
                                                    std::optional<std::chrono::milliseconds> within = std::nullopt);

[[nodiscard]] std::vector<std::string> serverNames(const std::vector<nameServer>& servers);
[[nodiscard]] long long negativeTTL(const rr& soa);

}  // namespace nc
