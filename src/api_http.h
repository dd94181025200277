// The one HTTP client of the process. The API calls (form POST) and the public
// address service (GET) share a single libcurl handle, so that a run reuses
// its connection to Namecheap from one call to the next.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <string>

#include "tries.h"

namespace nc {

struct httpRequest {
  std::string url;
  bool post = false;
  std::string form;  // the URL-encoded body of a POST
  std::size_t limit = 0;  // bytes of the body kept; the transfer is cut there
  std::string caFile;     // trusted certificates; empty: the system's
  std::chrono::milliseconds timeout = deployedHTTPTimeout;  // the whole exchange
  // Called once a connection stands, just before a request goes out; not
  // called when no connection could be made. libcurl sends the request again
  // on a new connection when a reused one turns out to have been dropped:
  // every request that goes out is announced, the resends with `resend` true,
  // and answering false holds that one back (the exchange then ends as sent
  // and unanswered).
  std::function<bool(bool resend)> onSend;
  // Called once the exchange has ended, when at least one request went out:
  // never before Namecheap can have received it.
  std::function<void()> onEnd;
  // Whether the request goes on a new connection rather than on one kept
  // from an earlier request.
  bool fresh = false;
  // Called again and again while the exchange lasts, about once a second at
  // least, also while nothing arrives.
  std::function<void()> whileWaiting{};
};

struct httpAnswer {
  bool sent = false;        // the connection stood and the request went out
  bool reached = false;     // an answer head arrived
  long status = 0;          // its status code
  bool readFailed = false;  // the body broke off (not the cut at the limit)
  std::string body;         // at most `limit` bytes
};

// Sets up the shared handle ahead of the first request.
void prepareHttpExchange();

// One request and its answer. Every failure is described by the fields of the
// answer; only running out of memory throws (std::bad_alloc), also when it
// happened inside one of libcurl's callbacks, and then only once libcurl has
// returned.
[[nodiscard]] httpAnswer httpExchange(const httpRequest& request);

}  // namespace nc
