#include "errors.h"

#include <string_view>

#include "call_limits.h"
#include "text.h"
#include "wait_bounds.h"

namespace nc {

namespace {

std::string callFailureText(callFailure failure, long status) {
  switch (failure) {
    case callFailure::none:
      break;
    case callFailure::notReached:
      return "Namecheap's API could not be reached";
    case callFailure::httpStatus:
      return format("Namecheap's API answered HTTP %d", status);
    case callFailure::brokenOff:
    case callFailure::unreadable:
      return "Namecheap's answer could not be read";
    case callFailure::notConfirmed:
      return "Namecheap did not confirm the write (IsSuccess was not true)";
    case callFailure::callLimit:
      return format("Namecheap refused the call for its limit of %s calls %s, %s %s and %s %s, which every member "
                    "and tool using this account shares",
                    groupedNumber(minuteBudget.allowed), minuteBudget.rate, groupedNumber(hourBudget.allowed),
                    hourBudget.rate, groupedNumber(dayBudget.allowed), dayBudget.rate);
    case callFailure::overBudget:
    case callFailure::outOfTime:
      return {};  // told by its budget or its bound
  }
  return {};
}

std::string overBudgetText(const spentBudget& spent) {
  const callBudget& b = *spent.budget;
  return format("this workspace has made %s calls to Namecheap's API in the last %s and makes at most %s %s, under "
                "Namecheap's limit of %s calls %s, which every member and tool using this account shares; the next "
                "call has room at %s",
                groupedNumber(spent.made), b.window, groupedNumber(spent.kept), b.rate, groupedNumber(b.allowed), b.rate,
                utcText(spent.roomAt));
}

// Namecheap locks an API user out after too many calls with a wrong key, and
// every further call is one more attempt.
constexpr std::string_view tooManyLogins = "1017411";

}  // namespace

std::string apiError::Error() const {
  if (Failure == callFailure::overBudget && Budget.budget != nullptr) return overBudgetText(Budget);
  if (Failure == callFailure::outOfTime && Bound != nullptr)
    return format("Namecheap did not answer within %s, the most %s waits on it", durationText(Bound->length),
                  Bound->whose);
  if (Failure != callFailure::none) return callFailureText(Failure, Status);
  if (Number.empty()) return Message;
  if (loginsRefused())
    return format("Namecheap answered error %s: %s; wait before trying again, since every call while Namecheap "
                  "refuses counts as another attempt, and check that the namecheap connection's API key is the one "
                  "Namecheap shows under Profile, Tools, \"Namecheap API Access\"",
                  Number, Message);
  return format("Namecheap answered error %s: %s", Number, Message);
}

// Only Namecheap's own errors say anything of access or the address.
bool apiError::accessProblem() const {
  if (Failure != callFailure::none) return false;
  for (std::string_view n : {"1010101", "1010102", "1011101", "1011102", "1017101", "1017102"})
    if (Number == n) return true;
  const std::string m = lower(Message);
  for (std::string_view w : {"api key", "apikey", "api access", "apiuser"})
    if (m.find(w) != std::string::npos) return true;
  return false;
}

bool apiError::addressProblem() const {
  if (Failure != callFailure::none) return false;
  return Number == "1011150" || lower(Message).find("invalid request ip") != std::string::npos;
}

// Domain not found, not associated with the account, invalid (what getHosts
// answers for a domain the account does not hold), not on Namecheap's name
// servers.
bool apiError::domainProblem() const {
  if (Failure != callFailure::none) return false;
  return Number == "2019166" || Number == "2016166" || Number == "2030166" || Number == "2030288";
}

bool apiError::loginsRefused() const { return Failure == callFailure::none && Number == tooManyLogins; }

// "Unknown error" names nothing a member could fix; on a write the same
// number also means a value Namecheap refused, so only a read may take it
// for a passing fault.
bool apiError::passing() const {
  switch (Failure) {
    case callFailure::none:
      return unknownError();
    case callFailure::notReached:
    case callFailure::brokenOff:
    case callFailure::unreadable:
      return true;
    case callFailure::httpStatus:
      return Status >= 500 && Status <= 599;
    case callFailure::notConfirmed:
    case callFailure::callLimit:
    case callFailure::overBudget:
    case callFailure::outOfTime:
      return false;
  }
  return false;
}

bool apiError::unknownError() const { return Failure == callFailure::none && Number == "2050900"; }

namespace {

// "Nothing was changed.": the closing words as a sentence of their own.
std::string closingSentence() {
  std::string words(nothingChanged);
  words.front() = static_cast<char>(words.front() - 'a' + 'A');
  return words + ".";
}

std::string withStep(std::string text, std::string_view step) {
  if (!step.empty()) {
    text += ' ';
    text += step;
  }
  return text;
}

}  // namespace

refusal refusedFor(std::string_view reason, std::string_view step) {
  return refusal{withStep(format("Refused: %s.", reason), step) + " " + closingSentence()};
}

refusal refusedAfter(std::string_view failure, std::string_view step) {
  return refusal{withStep(format("Refused: %s, so %s.", failure, nothingChanged), step)};
}

refusal refusedUsage(std::string_view usage) { return refusal{format("Usage: %s. %s", usage, closingSentence())}; }

refusal closedUnchanged(const refusal& r) { return refusal{r.text + " " + closingSentence()}; }

std::string message(const error& e) {
  struct visitor {
    std::string operator()(const refusal& r) const { return r.text; }
    std::string operator()(const apiError& a) const { return a.Error(); }
    std::string operator()(const plainFailure& f) const { return f.text; }
  };
  return std::visit(visitor{}, e);
}

}  // namespace nc
