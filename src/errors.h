// The errors of the system: a refusal, a failure of or about Namecheap's API,
// and any other failure. Every operation that can fail gives a std::expected
// whose error is one of them. Decisions are made on what each carries (a
// call's outcome and failure), never on its text; the user sees its
// `message`. What a command did once it wrote is no error but its outcome
// (outcome.h).
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

namespace nc {

// A complete sentence for the user, shown unchanged (usage errors, refusals to
// act, the frame's own messages).
struct refusal {
  std::string text;
};

// What became of a call that failed: whether Namecheap can have acted on it.
enum class callOutcome {
  answered,    // Namecheap itself answered: an envelope with its error, or its refusal for the call limit
  notSent,     // the request never went out: Namecheap cannot have acted on it
  // The request went out but no answer of Namecheap's own came whole (none,
  // one broken off, an HTTP status other than 200, as a gateway in front of
  // the API gives, or one that cannot be read): it may have been carried out.
  answerLost,
};

// What went wrong with a call when Namecheap gave no error of its own.
enum class callFailure {
  none,          // Namecheap answered an error of its own: Number and Message
  notReached,    // no answer came: no connection, or no answer head before the time-out
  httpStatus,    // an answer with an HTTP status other than 200 and 405 (Status)
  brokenOff,     // the answer broke off after its status line
  unreadable,    // the whole answer came, but is no envelope that can be read
  notConfirmed,  // a write answered OK without confirming it
  callLimit,     // refused for the account's call limit (HTTP 405, or error 500000): nothing was done
  overBudget,    // not sent: this workspace has made its calls of the hour or the day (Budget says which)
  outOfTime,     // not sent: no try could end within the bound on waiting on Namecheap (Bound says which)
};

struct callBudget;
struct waitBound;

// The hour's or the day's budget of this workspace's calls, as a call found
// it spent.
struct spentBudget {
  const callBudget* budget = nullptr;
  long long made = 0;  // calls of this workspace in the budget's window
  long long kept = 0;  // the calls it makes in that window, at most, for a call of this kind
  std::chrono::system_clock::time_point roomAt;  // when the next call has room
};

// A failure of or about Namecheap's API.
struct apiError {
  std::string Number;   // as Namecheap answered it, trimmed; empty before an answer
  std::string Message;  // as Namecheap answered it, trimmed
  callOutcome Outcome = callOutcome::answered;
  callFailure Failure = callFailure::none;
  long Status = 0;  // the HTTP status of an httpStatus failure
  spentBudget Budget{};  // of an overBudget failure
  const waitBound* Bound = nullptr;  // of an outOfTime failure

  // "Namecheap answered error %s: %s", the message alone without a number,
  // or the call's failure: a clause without a full stop of its own, since it
  // always stands inside a sentence.
  [[nodiscard]] std::string Error() const;
  // A fault that passes, so that the same read may well succeed a little
  // later: no answer, an answer cut off or unreadable, HTTP 5xx, or
  // Namecheap's own "unknown error". The call limit is a kind of its own.
  [[nodiscard]] bool passing() const;
  // Namecheap's error 2050900, "Unknown error when processing request": the
  // answer to a write it did not carry out for a passing reason, and also to
  // a value it refuses (whose message then names the value).
  [[nodiscard]] bool unknownError() const;
  // The API user, the API key or API access is wrong or missing.
  [[nodiscard]] bool accessProblem() const;
  // The calling address is not on the account's allow-list.
  [[nodiscard]] bool addressProblem() const;
  // The domain is not in the account, or does not use Namecheap's DNS.
  [[nodiscard]] bool domainProblem() const;
  // Namecheap refuses the API user's logins for now, after too many attempts
  // (error 1017411): every further call is one more.
  [[nodiscard]] bool loginsRefused() const;
  // What setup can find out: the key, API access, the address, the domain.
  [[nodiscard]] bool setupProblem() const { return accessProblem() || addressProblem() || domainProblem(); }
};

// A failure of a call that Namecheap gave no error of its own for.
[[nodiscard]] inline apiError callFailed(callFailure failure, callOutcome outcome = callOutcome::answered) {
  apiError e;
  e.Outcome = outcome;
  e.Failure = failure;
  return e;
}

// Any other failure, told by its sentence alone.
struct plainFailure {
  std::string text;
};

using error = std::variant<refusal, apiError, plainFailure>;

template <class T>
using result = std::expected<T, error>;

// What the user sees of an error.
[[nodiscard]] std::string message(const error& e);

[[nodiscard]] inline bool isRefusal(const error& e) { return std::holds_alternative<refusal>(e); }
[[nodiscard]] inline const apiError* asApiError(const error& e) { return std::get_if<apiError>(&e); }
// A call that went out and whose answer was lost: Namecheap may have carried
// it out.
[[nodiscard]] inline bool answerLost(const error& e) {
  const apiError* a = asApiError(e);
  return a != nullptr && a->Outcome == callOutcome::answerLost;
}

// --- Refusals ----------------------------------------------------------------
//
// Every refusal is made by one of the functions below, from its reason and
// the step a person may take, so that its opening and closing words are
// written in this one place.

// What every refusal says of the member's records, in the one place it is
// written.
inline constexpr std::string_view nothingChanged = "nothing was changed";

// A refusal of what was asked: "Refused: ", the reason (one or more
// sentences, the last without its full stop), the step a person may take
// (whole sentences, if any), then that nothing was changed.
[[nodiscard]] refusal refusedFor(std::string_view reason, std::string_view step = {});
// A refusal because what the command needed failed: "Refused: ", the failure
// (without a full stop), that nothing was changed as its consequence, then the
// step a person may take (whole sentences, if any).
[[nodiscard]] refusal refusedAfter(std::string_view failure, std::string_view step = {});
// A command line of the wrong form: "Usage: ", the command's usage, then that
// nothing was changed.
[[nodiscard]] refusal refusedUsage(std::string_view usage);
// A refusal given as a whole, one or more sentences of its own (a command not
// known, the client address not found), without the closing words.
[[nodiscard]] inline refusal refusedAs(std::string text) { return refusal{std::move(text)}; }
// The refusal `r` told within a command that would have changed records:
// closed by the words that nothing was changed.
[[nodiscard]] refusal closedUnchanged(const refusal& r);

// The error of a refusal, for a function that gives a `result`.
[[nodiscard]] inline std::unexpected<error> refuse(refusal r) { return std::unexpected<error>(std::move(r)); }

}  // namespace nc
