#include "errors.h"

#include <string_view>

#include "text.h"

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
      return "Namecheap refused the call for its limit of 20 calls a minute, 700 an hour and 8,000 a day, which "
             "every member and tool using this account shares";
  }
  return {};
}

}  // namespace

std::string apiError::Error() const {
  if (Failure != callFailure::none) return callFailureText(Failure, Status);
  if (Number.empty()) return Message;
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

// Domain not found, not associated with the account, not on Namecheap's
// name servers.
bool apiError::domainProblem() const {
  if (Failure != callFailure::none) return false;
  return Number == "2019166" || Number == "2016166" || Number == "2030288";
}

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
      return false;
  }
  return false;
}

bool apiError::unknownError() const { return Failure == callFailure::none && Number == "2050900"; }

std::string message(const error& e) {
  struct visitor {
    std::string operator()(const refusal& r) const { return r.text; }
    std::string operator()(const apiError& a) const { return a.Error(); }
    std::string operator()(const plainFailure& f) const { return f.text; }
  };
  return std::visit(visitor{}, e);
}

}  // namespace nc
