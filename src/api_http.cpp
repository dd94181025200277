#include "api_http.h"

#include <curl/curl.h>
#include <stdlib.h>

#include <exception>
#include <mutex>

namespace nc {

namespace {

// The handle lives as long as the process; a run has one thread of control,
// the mutex only keeps a test that drives two clients at once safe.
struct sharedHandle {
  std::mutex lock;
  CURL* handle = nullptr;

  sharedHandle() {
    // libcurl's OpenSSL backend opens the file named by SSLKEYLOGFILE when it
    // is set up and writes every connection's secrets there, so that anyone
    // who can read that file and the traffic can read the API key. Taken out
    // of the environment before libcurl reads it; the run has no other thread
    // yet.
    ::unsetenv("SSLKEYLOGFILE");
    curl_global_init(CURL_GLOBAL_DEFAULT);
    handle = curl_easy_init();
  }
  ~sharedHandle() {
    if (handle) curl_easy_cleanup(handle);
    curl_global_cleanup();
  }
};

sharedHandle& shared() {
  static sharedHandle h;
  return h;
}

// No exception may unwind through libcurl's frames: a callback that runs out
// of memory keeps the exception here, makes libcurl end the transfer, and
// `httpExchange` throws it again once libcurl has returned.
struct callbackFailure {
  std::exception_ptr thrown;
};

struct bodySink {
  std::string* body;
  std::size_t limit;
  callbackFailure* failure;
  bool cut = false;
};

// Keeps at most `limit` bytes. Answering less than was offered makes libcurl
// end the transfer, so the rest of an oversized answer is never read.
std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<bodySink*>(user);
  const std::size_t n = size * count;
  const std::size_t room = sink->limit - sink->body->size();
  try {
    if (n <= room) {
      sink->body->append(data, n);
      return n;
    }
    sink->body->append(data, room);
  } catch (...) {
    sink->failure->thrown = std::current_exception();
    return 0;
  }
  sink->cut = true;
  return 0;
}

// Notes whether the last head begun (of an interim answer, a proxy's or the
// final one) was ended by its blank line. libcurl takes a connection closed
// inside the head for a whole answer without a body.
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  const std::string_view line(data, size * count);
  auto& ended = *static_cast<bool*>(user);
  if (line.starts_with("HTTP/")) ended = false;
  if (line == "\r\n" || line == "\n") ended = true;
  return size * count;
}

struct sending {
  const httpRequest* request;
  callbackFailure* failure;
  int requests = 0;  // that went out
};

// Called before every request that goes out, the library's own resends
// after a dropped connection included.
int beforeSend(void* user, char*, char*, int, int) {
  auto* s = static_cast<sending*>(user);
  const bool resend = s->requests > 0;
  try {
    if (s->request->onSend && !s->request->onSend(resend)) return CURL_PREREQFUNC_ABORT;
  } catch (...) {
    s->failure->thrown = std::current_exception();
    return CURL_PREREQFUNC_ABORT;
  }
  ++s->requests;
  return CURL_PREREQFUNC_OK;
}

// libcurl's progress callback, which it calls about once a second at least
// while a transfer lasts, whether or not anything moves.
int whileTransferring(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* s = static_cast<sending*>(user);
  try {
    if (s->request->whileWaiting) s->request->whileWaiting();
  } catch (...) {
    s->failure->thrown = std::current_exception();
    return 1;  // ends the transfer
  }
  return 0;
}

}  // namespace

void prepareHttpExchange() { (void)shared(); }

httpAnswer httpExchange(const httpRequest& request) {
  httpAnswer answer;
  sharedHandle& s = shared();
  std::lock_guard guard(s.lock);
  CURL* h = s.handle;
  if (!h) return answer;

  // A reset clears the options of the previous request but keeps the
  // connection cache, so that the next request reuses the connection.
  curl_easy_reset(h);
  callbackFailure failure;
  bodySink sink{&answer.body, request.limit, &failure};
  sending send{&request, &failure};
  bool headEnded = false;
  curl_slist* headers = curl_slist_append(nullptr, "Expect:");

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // The API key travels in the body: never over a protocol older than TLS
  // 1.2, whatever the system's OpenSSL configuration would allow.
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (!request.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, request.caFile.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &headEnded);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, beforeSend);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &send);
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, request.fresh ? 1L : 0L);
  if (request.whileWaiting) {
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, whileTransferring);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &send);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }
  if (request.post) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.form.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.form.c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }

  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // Nothing of this request may outlive it in the shared handle.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
  curl_slist_free_all(headers);
  if (failure.thrown) std::rethrow_exception(failure.thrown);

  answer.sent = send.requests > 0;
  if (answer.sent && request.onEnd) request.onEnd();
  answer.status = status;
  answer.reached = status != 0;
  answer.readFailed = (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.cut)) || (answer.reached && !headEnded);
  return answer;
}

}  // namespace nc
