// The three kinds of error of the system. Every operation that can fail gives
// a std::expected whose error is one of them; the frame shows each kind by its
// message and nothing else.
#pragma once

#include <expected>
#include <string>
#include <variant>

namespace nc {

// A complete sentence for the user, shown unchanged (usage errors, refusals to
// act, the frame's own messages).
struct refusal {
  std::string text;
};

// What became of a call that failed: whether Namecheap can have acted on it.
enum class callOutcome {
  answered,    // Namecheap answered, with an error or a status other than 200
  notSent,     // the request never went out: Namecheap cannot have acted on it
  answerLost,  // the request went out but its answer did not come whole: it may have been carried out
};

// A failure of or about Namecheap's API.
struct apiError {
  std::string Number;   // as Namecheap answered it, trimmed; empty before an answer
  std::string Message;  // trimmed, or one of the system's own texts
  callOutcome Outcome = callOutcome::answered;

  // "Namecheap answered error %s: %s", or the message alone without a number.
  [[nodiscard]] std::string Error() const;
  // The API user, the API key or API access is wrong or missing.
  [[nodiscard]] bool accessProblem() const;
  // The calling address is not on the account's allow-list.
  [[nodiscard]] bool addressProblem() const;
};

// Any other failure with a message (DNS reasons, a write that went wrong after
// its backup).
struct failure {
  std::string text;
};

using error = std::variant<refusal, apiError, failure>;

template <class T>
using result = std::expected<T, error>;

// What the user sees of an error.
[[nodiscard]] std::string message(const error& e);

[[nodiscard]] inline bool isRefusal(const error& e) { return std::holds_alternative<refusal>(e); }
[[nodiscard]] inline const apiError* asApiError(const error& e) { return std::get_if<apiError>(&e); }

// The error builders; `plugin::fail` is something else: it ends the run with
// a failed result.
[[nodiscard]] inline std::unexpected<error> refuse(std::string text) {
  return std::unexpected<error>(refusal{std::move(text)});
}
[[nodiscard]] inline std::unexpected<error> failed(std::string text) {
  return std::unexpected<error>(failure{std::move(text)});
}

}  // namespace nc
