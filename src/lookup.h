// Look-ups on helper threads, for the name servers' look-ups (dns_servers.cpp,
// live.cpp): kept out of dns.h so that the thread headers reach only the files
// that start or await one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace nc {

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

}  // namespace nc
