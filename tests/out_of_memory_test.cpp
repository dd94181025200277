// A run that runs out of memory: wherever the memory ends (reading the
// request, carrying out its commands, making the result, on a helper thread
// or inside a C library's callback), the run still ends with exactly one
// result line and status 1.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <new>
#include <nlohmann/json.hpp>
#include <sstream>

#include "api.h"
#include "api_http.h"
#include "fake_namecheap.h"
#include "harness.h"
#include "json.h"
#include "main.h"

// g++ takes the free() below for one of memory from the replaced operator new
// it cannot see is the malloc() above it.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Allocations through operator new of at least this many bytes fail while
// it is not 0, on every thread: memory that runs out where a test wants it.
// Libraries that allocate with malloc (libcurl, expat) are untouched.
static std::atomic<std::size_t> failFrom{0};

// Every unaligned form is replaced, so that each memory is freed by the
// allocator that gave it (AddressSanitizer checks the pairs).
void* operator new(std::size_t n) {
  const std::size_t from = failFrom.load();
  if (from != 0 && n >= from) throw std::bad_alloc();
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return operator new(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

// Turns the failing allocations on for as long as it lives.
struct memoryEndsFrom {
  explicit memoryEndsFrom(std::size_t bytes) { failFrom = bytes; }
  ~memoryEndsFrom() { failFrom = 0; }
  memoryEndsFrom(const memoryEndsFrom&) = delete;
  memoryEndsFrom& operator=(const memoryEndsFrom&) = delete;
};

constexpr std::size_t mebibyte = 1024 * 1024;

const std::string tooLarge =
    "The request was too large for the memory available, and the run stopped; a command carried out before it "
    "stopped may have made its change, which `list <domain>` shows.";

// Checks the lines of a run that ran out of memory: every line a message,
// the last one the only result, failed with the out-of-memory text.
void expectOneOutOfMemoryResult(const std::vector<std::string>& lines) {
  ASSERT_FALSE(lines.empty());
  int results = 0;
  for (const auto& line : lines) {
    const auto m = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(m.is_discarded()) << line;
    if (m.value("t", "") == "result") ++results;
  }
  EXPECT_EQ(results, 1);
  const auto last = nlohmann::json::parse(lines.back());
  EXPECT_EQ(last.value("t", ""), "result");
  EXPECT_EQ(last.value("ok", true), false);
  EXPECT_EQ(last.value("error", ""), tooLarge);
}

// Runs the built program on the request in `requestFile` with its address
// space limited to `limit` bytes. The status is 128 plus the signal's number
// for a program ended by a signal.
nctest::runOutput runLimited(const std::string& requestFile, const std::string& outputFile, rlim_t limit) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int in = ::open(requestFile.c_str(), O_RDONLY);
    const int out = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    const rlimit as{limit, limit};
    if (setrlimit(RLIMIT_AS, &as) != 0) _exit(126);
    execl(PROGRAM_PATH, PROGRAM_PATH, static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  nctest::runOutput r;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::ifstream f(outputFile);
  for (std::string line; std::getline(f, line);) r.lines.push_back(line);
  return r;
}

// Requests of the given shape and about the given size, written straight to
// a file.
void writeRequest(const std::string& path, const std::string& head, std::size_t count, const std::string& piece,
                  const std::string& separator, const std::string& tail) {
  std::ofstream f(path, std::ios::binary);
  f << head;
  std::string block;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) block += separator;
    block += piece;
    if (block.size() >= (1 << 20)) f << block, block.clear();
  }
  f << block << tail;
}

TEST(OutOfMemory, TheRunEndsWithOneResultLineWhereverTheMemoryEnds) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space for its shadow memory and cannot start "
                  "under a limit of it; the test below covers the same way out in-process";
#endif
  nctest::tempDir dir;
  constexpr rlim_t mib = 1024 * 1024;
  // The program, its libraries and a small request fit in well under 64 MiB
  // of address space; each request below needs far more than the limit.
  constexpr rlim_t limit = 96 * mib;
  struct row {
    const char* where;
    std::string head;
    std::size_t count;
    std::string piece, separator, tail;
    bool commandsBegan;  // the run got as far as its progress line
  } rows[] = {
      {"reading: a request larger than the memory", R"({"work":[{"instruction":")", 128 * mib, "x", "", R"("}]})",
       false},
      {"decoding: millions of work items", R"({"work":[)", 4'000'000, "null", ",", "]}", false},
      {"carrying out: answers that outgrow the memory", R"({"work":[)", 400'000, R"({"instruction":"frob"})", ",",
       "]}", true},
      {"carrying out: one long command line", R"({"work":[{"instruction":")", 24 * mib, "x", "", R"("}]})", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.where);
    const std::string request = dir.path + "/request.json", output = dir.path + "/output";
    writeRequest(request, r.head, r.count, r.piece, r.separator, r.tail);
    const auto got = runLimited(request, output, limit);
    EXPECT_EQ(got.status, 1);
    expectOneOutOfMemoryResult(got.lines);
    ASSERT_FALSE(got.lines.empty());
    EXPECT_EQ(got.lines.front().find(R"("t":"progress")") != std::string::npos, r.commandsBegan) << got.lines.front();
  }
}

// Running out of memory while a line is made or written is the same to the
// run as running out anywhere else. A sink that fails its first writes
// stands for it: failing once leaves the result line to `fail`, failing
// twice leaves the line made before the run began, and both read the same.
TEST(OutOfMemory, TheResultLineIsWrittenWhenTheMemoryEndsInOutput) {
  const std::string request = R"({"work":[{"instruction":"frob"}],"config":{"mode":"dryrun"}})";
  std::vector<std::string> results;
  for (const int failures : {1, 2}) {
    SCOPED_TRACE(failures);
    int calls = 0;
    std::vector<std::string> lines;
    nc::sink out = [&](std::string_view line) {
      if (++calls <= failures) throw std::bad_alloc();
      ASSERT_TRUE(line.ends_with('\n'));
      lines.emplace_back(line.substr(0, line.size() - 1));
    };
    nctest::fakeClock clock;
    std::istringstream in(request);
    EXPECT_EQ(nc::run(in, out, clock.get(), nctest::offlineDeployment()), 1);
    ASSERT_EQ(lines.size(), 1u);
    expectOneOutOfMemoryResult(lines);
    results.push_back(lines.front());
  }
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0], results[1]);
}

// --- Inside a C library's callback, and on a helper thread ----------------------

// The memory running out inside one of libcurl's callbacks reaches the caller
// once libcurl has returned, never through libcurl's own frames, which would
// leave the shared handle in the middle of a transfer: the next exchange on
// it works.
TEST(OutOfMemory, InsideLibcurlsCallbacksItIsThrownOnceLibcurlHasReturned) {
  nctest::fakeNamecheap fake;
  ASSERT_TRUE(fake.start());
  const std::string form = nc::formBody({{"ApiUser", "alice"},
                                         {"ApiKey", fake.account().ApiKey},
                                         {"UserName", "alice"},
                                         {"ClientIp", "198.51.100.7"},
                                         {"Command", "namecheap.domains.getList"}});
  auto request = [&] {
    return nc::httpRequest{.url = fake.endpoint(), .post = true, .form = form, .limit = nc::answerLimit,
                           .caFile = {}, .timeout = std::chrono::seconds(30), .onSend = {}, .onEnd = {}};
  };
  struct row {
    const char* where;
    std::function<void(nc::httpRequest&)> arrange;
  } rows[] = {
      {"the body callback: a 3 MiB answer outgrows the memory",
       [&](nc::httpRequest&) { fake.misbehave({nctest::fault::oversize, 1, {}, 3 * mebibyte}); }},
      {"the send callback", [](nc::httpRequest& r) { r.onSend = [](bool) -> bool { throw std::bad_alloc(); }; }},
      {"the send callback of a resend after a dropped connection",
       [&](nc::httpRequest& r) {
         fake.misbehave({nctest::fault::closedAfterWrite, 1});
         r.onSend = [](bool resend) -> bool {
           if (resend) throw std::bad_alloc();
           return true;
         };
       }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.where);
    ASSERT_EQ(nc::httpExchange(request()).status, 200) << "a connection to reuse";
    nc::httpRequest failing = request();
    r.arrange(failing);
    {
      memoryEndsFrom limit(mebibyte);
      EXPECT_THROW((void)nc::httpExchange(failing), std::bad_alloc);
    }
    fake.misbehave({});
    const auto next = nc::httpExchange(request());
    EXPECT_EQ(next.status, 200);
    EXPECT_FALSE(next.readFailed);
    EXPECT_TRUE(nc::decodeEnvelope(next.body)) << next.body.substr(0, 200);
  }
}

// The look-up of a domain's name servers runs on a thread of its own; its
// memory running out ends the run with the one result line, not the process.
TEST(OutOfMemory, OnTheNameServerLookUpThreadTheRunEndsWithItsResultLine) {
  nctest::tempDir dir;
  nctest::fakeNamecheap fake;
  ASSERT_TRUE(fake.start());
  fake.putDomain({"example.com", true, "", {nctest::fakeHost{"@", "A", "192.0.2.1", 10, 1800}}});
  nc::deployment env = nctest::deploymentFor(fake);
  env.findAuthServers = [](const std::string&) -> nc::serverList { throw std::bad_alloc(); };
  const std::string request =
      R"({"work":[{"instruction":"ensure example.com A www 192.0.2.10"}],"config":{"domains":["example.com"],"mode":"apply"},"connections":{"namecheap":{"fields":{"apiUser":"alice","apiKey":)" +
      nc::jsonString(fake.account().ApiKey) + R"(,"clientIp":"198.51.100.7"}}},"workingDirectory":)" +
      nc::jsonString(dir.path) + "}";
  nctest::fakeClock clock;
  const auto out = nctest::runInProcess(request, clock, env);
  EXPECT_EQ(out.status, 1);
  expectOneOutOfMemoryResult(out.lines);
}

}  // namespace
