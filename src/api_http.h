// The one HTTP client of the process. The API calls (form POST) and the public
// address service (GET) share a single libcurl handle, so that a run reuses
// its connection to Namecheap from one call to the next.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace nc {

struct httpRequest {
  std::string url;
  bool post = false;
  std::string form;  // the URL-encoded body of a POST
  std::size_t limit = 0;  // bytes of the body kept; the transfer is cut there
  std::string caFile;     // trusted certificates; empty: the system's
  std::chrono::milliseconds timeout{30000};  // the whole exchange
  // Called once the connection stands, just before the request goes out;
  // not called when no connection could be made.
  std::function<void()> onSend;
};

struct httpAnswer {
  bool sent = false;        // the connection stood and the request went out
  bool reached = false;     // an answer head arrived
  long status = 0;          // its status code
  bool readFailed = false;  // the body broke off (not the cut at the limit)
  std::string body;         // at most `limit` bytes
};

// Sets up the shared handle ahead of the first request.
void prepareExchange();

// One request and its answer. Never throws; every failure is described by
// the fields of the answer.
[[nodiscard]] httpAnswer exchange(const httpRequest& request);

}  // namespace nc
