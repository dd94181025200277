// The call log under real processes: thirty started at once against the fake
// Namecheap server, each making one call through one shared log.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "fake_namecheap.h"
#include "harness.h"
#include "json.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

TEST(pacingProcesses, ThirtyProcessesStayUnderTheLimit) {
  nctest::tempDir dir;
  nctest::fakeNamecheap fake;
  ASSERT_TRUE(fake.start());
  fake.limitCallsPerMinute(20);  // Namecheap's own limit: a call over it fails
  const std::string program = std::string(TOOLS_DIR) + "/api-call";
  const std::string endpoint = fake.endpoint();
  const std::string key = fake.account().ApiKey;
  const std::string errors = dir.path + "/errors";

  // Every process says "ready" on the shared output pipe and then waits for
  // the end of the shared input pipe, so that all 30 call at the same moment.
  int go[2], out[2];
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_adddup2(&files, go[0], 0);
  posix_spawn_file_actions_adddup2(&files, out[1], 1);
  posix_spawn_file_actions_addopen(&files, 2, errors.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  std::vector<pid_t> pids;
  for (int i = 0; i < 30; ++i) {
    const char* argv[] = {program.c_str(), dir.path.c_str(), endpoint.c_str(), "alice", key.c_str(), "198.51.100.7",
                          nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), &files, nullptr, const_cast<char* const*>(argv), environ), 0);
    pids.push_back(pid);
  }
  posix_spawn_file_actions_destroy(&files);
  ::close(go[0]);
  ::close(out[1]);

  std::string output;
  auto readSome = [&] {
    char buf[4096];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n > 0) output.append(buf, static_cast<std::size_t>(n));
    return n > 0;
  };
  auto count = [&](std::string_view what) {
    std::size_t n = 0;
    for (auto at = output.find(what); at != std::string::npos; at = output.find(what, at + 1)) ++n;
    return n;
  };
  while (count("ready\n") < 30 && readSome()) {
  }
  ::close(go[1]);
  while (readSome()) {
  }
  ::close(out[0]);

  int succeeded = 0;
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    succeeded += WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  EXPECT_EQ(succeeded, 30) << std::ifstream(errors).rdbuf();
  // 18 go at once; each of the other 12 waits about a minute, at least once.
  EXPECT_GE(count("to stay under Namecheap's limit of 20 calls a minute"), 12u) << output;

  std::vector<std::chrono::system_clock::time_point> arrivals;
  for (const auto& c : fake.calls()) arrivals.push_back(c.at);
  ASSERT_EQ(arrivals.size(), 30u);
  std::sort(arrivals.begin(), arrivals.end());
  for (std::size_t i = 0; i + 18 < arrivals.size(); ++i)
    EXPECT_GE(arrivals[i + 18] - arrivals[i], 60s) << "19 calls within a minute from call " << i;

  std::ifstream in(dir.path + "/namecheap-calls.json");
  std::stringstream text;
  text << in.rdbuf();
  const auto log = nc::parseJson(text.str());
  ASSERT_TRUE(log) << text.str();
  ASSERT_EQ(log->t, nc::jsonValue::type::array);
  // The log keeps the calls of the day: every one of the thirty.
  EXPECT_EQ(log->items.size(), 30u);
  for (std::size_t i = 0; i < log->items.size(); ++i) {
    ASSERT_TRUE(log->items[i].integral);
    if (i) {
      EXPECT_LE(log->items[i - 1].integer, log->items[i].integer);
    }
  }
}

}  // namespace
