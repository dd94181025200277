// The process at its edges: a platform that stops reading its output, a
// process that must leave no core file, and the API key in every form in
// which it can come back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "api.h"
#include "fake_namecheap.h"
#include "harness.h"
#include "json.h"
#include "output.h"
#include "plugin.h"
#include "test_run.h"
#include "text.h"

namespace {

std::string requestFor(const std::string& line, const std::string& key, const std::string& dir) {
  return R"({"work":[{"instruction":)" + nc::jsonString(line) +
         R"(}],"config":{"domains":["example.com"],"mode":"apply"},"connections":{"namecheap":{"fields":{"apiUser":"alice","apiKey":)" +
         nc::jsonString(key) + R"(,"clientIp":"198.51.100.7"}}},"workingDirectory":)" + nc::jsonString(dir) + "}";
}

// A platform that closes its end of the output pipe before the first line:
// the change is still written and read back, and the run ends with its own
// exit status, not by a signal.
TEST(ClosedOutput, ApplyRunsToItsEndAndExitsWithItsStatus) {
  nctest::tempDir dir;
  nctest::fakeNamecheap fake;
  ASSERT_TRUE(fake.start());
  fake.putDomain({"example.com", true, "", {nctest::fakeHost{"@", "A", "192.0.2.1", 10, 1800}}});
  const std::string request = requestFor("ensure example.com A www 192.0.2.10", fake.account().ApiKey, dir.path);

  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  const std::string tool = std::string(TOOLS_DIR) + "/run-deployed";
  const std::string endpoint = fake.endpoint(), address = fake.addressService();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[0]), close(in[1]), close(out[0]), close(out[1]);
    // The test's own disposition must not decide the outcome.
    ::signal(SIGPIPE, SIG_DFL);
    execl(tool.c_str(), tool.c_str(), endpoint.c_str(), address.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(out[0]);  // nobody reads
  ASSERT_EQ(write(in[1], request.data(), request.size()), static_cast<ssize_t>(request.size()));
  close(in[1]);
  int status = 0;
  waitpid(pid, &status, 0);

  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_TRUE(WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 1) << WEXITSTATUS(status);
  std::vector<std::string> commands;
  for (const auto& c : fake.calls()) commands.push_back(c.command());
  ASSERT_GE(commands.size(), 3u);
  EXPECT_EQ(commands[commands.size() - 2], "namecheap.domains.dns.setHosts");
  EXPECT_EQ(commands.back(), "namecheap.domains.dns.getHosts");  // the read-back
  const auto domain = fake.domain("example.com");
  ASSERT_TRUE(domain);
  EXPECT_EQ(domain->Hosts.size(), 2u);
}

struct waitingProgram {
  pid_t pid = -1;
  int in = -1;
  ~waitingProgram() {
    if (in >= 0) close(in);
    if (pid > 0) waitpid(pid, nullptr, 0);
  }
};

// Whether the process has become the program (its name after the exec) and
// sleeps: with its request's pipe open and empty, it sleeps only in the read
// of its request, once its start is done.
bool waitingForRequest(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(f, stat);
  // "pid (name) state ...": the name may hold spaces and brackets.
  const auto open = stat.find('('), close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size()) return false;
  const std::string name = stat.substr(open + 1, close - open - 1);
  const std::string program = std::filesystem::path(PROGRAM_PATH).filename().string().substr(0, 15);
  return name == program && stat[close + 2] == 'S';
}

// Starts the program, optionally as another user, and leaves it waiting for
// its request; returns once it is there.
void startWaiting(waitingProgram& w, uid_t uid) {
  int in[2];
  ASSERT_EQ(pipe(in), 0);
  w.pid = fork();
  if (w.pid == 0) {
    dup2(in[0], 0);
    close(in[0]), close(in[1]);
    const int null = ::open("/dev/null", O_WRONLY);
    dup2(null, 1);
    // Cores on, as a careless machine might have them.
    const rlimit cores{RLIM_INFINITY, RLIM_INFINITY};
    ::setrlimit(RLIMIT_CORE, &cores);
    if (uid != 0 && (::setgid(uid) != 0 || ::setuid(uid) != 0)) _exit(126);
    execl(PROGRAM_PATH, PROGRAM_PATH, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  w.in = in[1];
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!waitingForRequest(w.pid)) {
    ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "the program never came to wait for its request";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::string procFile(pid_t pid, const char* name) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/" + name);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(NoCore, TheProgramWaitingForItsRequestHasNoCoreLimit) {
  waitingProgram w;
  startWaiting(w, 0);
  const std::string limits = procFile(w.pid, "limits");
  std::istringstream lines(limits);
  std::string line;
  bool seen = false;
  while (std::getline(lines, line)) {
    if (!line.starts_with("Max core file size")) continue;
    seen = true;
    std::istringstream fields(line.substr(std::string_view("Max core file size").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    EXPECT_EQ(soft, "0") << line;
    EXPECT_EQ(hard, "0") << line;
  }
  EXPECT_TRUE(seen) << limits;
}

// A process that is not dumpable has its /proc files owned by root whoever
// it runs as; run as nobody, the program's must be root's.
TEST(NoCore, TheProgramWaitingForItsRequestIsNotDumpable) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start the program as another user";
  constexpr uid_t nobody = 65534;
  waitingProgram w;
  startWaiting(w, nobody);
  struct stat st{};
  ASSERT_EQ(::stat(("/proc/" + std::to_string(w.pid) + "/environ").c_str(), &st), 0);
  const std::string status = procFile(w.pid, "status");
  ASSERT_NE(status.find("Uid:\t65534"), std::string::npos) << "the program did not start as nobody:\n" << status;
  EXPECT_EQ(st.st_uid, 0u);
}

// --- The key in its forms ---------------------------------------------------------

// An answer that echoes the request carries the key as the form body encodes
// it; that form never reaches a line either.
TEST(KeyForms, AnAnswerEchoingTheFormBodyCarriesNoKeyOut) {
  nctest::tempDir dir;
  nctest::fakeNamecheap fake;
  ASSERT_TRUE(fake.start());
  fake.putDomain({"example.com", true, "", {}});
  struct row {
    const char* name;
    std::string key;
  } rows[] = {
      {"plus, slash and equals", "k3y+s/cr=t42"},
      {"a blank inside", "abc def 123"},
      {"percent and ampersand", "50%&more"},
      {"non-ASCII", "cl\xc3\xa9-s\xc3\xa9kr\xc3\xa9t"},
  };
  for (const auto& r : rows) {
    const std::string wire = nc::formBody({{"", r.key}}).substr(1);
    ASSERT_NE(wire, r.key) << r.name;
    fake.cannedAnswers({R"(<ApiResponse Status="ERROR"><Errors><Error Number="1011102">API Key is invalid: ApiKey=)" + wire +
                        "</Error></Errors></ApiResponse>"});
    nctest::fakeClock clock;
    auto out = nctest::runInProcess(requestFor("list example.com", r.key, dir.path), clock, nctest::deploymentFor(fake));
    ASSERT_FALSE(out.lines.empty()) << r.name;
    for (const auto& line : out.lines) {
      EXPECT_EQ(line.find(wire), std::string::npos) << r.name << ": " << line;
      EXPECT_EQ(line.find(nc::jsonString(wire).substr(1, wire.size())), std::string::npos) << r.name << ": " << line;
    }
    EXPECT_NE(out.lines.back().find("ApiKey=[apiKey]"), std::string::npos) << r.name << ": " << out.lines.back();
  }
}

// A key that is a piece of "[apiKey]" leaves the replacement whole.
TEST(KeyForms, TheReplacementIsNotRedactedAgain) {
  for (const std::string key : {"apiK", "piKe", "[api", "Key]", "apiKey", "[apiKey]", "pi"}) {
    std::vector<std::string> lines;
    nc::plugin p;
    nctest::startRun(p, {.out = [&](std::string_view l) { lines.emplace_back(l); }, .sec = {"", key, ""}});
    p.progress("x " + key + " y");
    ASSERT_EQ(lines.size(), 1u);
    const std::string want = key.size() >= 4 ? "[apiKey]" : key;
    EXPECT_EQ(lines[0], R"({"status":"x )" + want + R"( y","t":"progress"})" "\n") << key;
  }
  // Through a whole run, whose answer passes through the frame on its way out.
  nctest::fakeClock clock;
  auto out = nctest::runInProcess(
      R"({"work":[{"instruction":"apiK"}],"connections":{"namecheap":{"fields":{"apiKey":"apiK"}}}})", clock,
      nctest::offlineDeployment());
  ASSERT_FALSE(out.lines.empty());
  EXPECT_NE(out.lines.back().find(R"(Unknown command \"[apiKey]\")"), std::string::npos) << out.lines.back();
  for (const auto& line : out.lines) EXPECT_EQ(line.find("[[apiKey]"), std::string::npos) << line;
}

// The forms of the key are worked out once a run, however many lines it
// writes; each line then costs time in its own length.
TEST(KeyForms, WorkedOutOnceARun) {
  const std::string key(64, 'k');
  std::string work;
  // Each item is refused with an event of its own, a line longer than the key.
  for (int i = 0; i < 200; ++i) work += std::string(i ? "," : "") + R"({"instruction":"list example.com"})";
  const std::size_t before = nc::keyFormsWorkedOut();
  nctest::fakeClock clock;
  auto out = nctest::runInProcess(R"({"work":[)" + work + R"(],"connections":{"namecheap":{"fields":{"apiKey":")" + key +
                                      R"("}}}})",
                                  clock, nctest::offlineDeployment());
  EXPECT_EQ(out.status, 1);
  EXPECT_GE(out.lines.size(), 202u);
  EXPECT_EQ(nc::keyFormsWorkedOut() - before, 1u);
  for (const auto& line : out.lines) EXPECT_EQ(line.find(key), std::string::npos);
}

TEST(KeyForms, FormsOfAKey) {
  struct row {
    const char* name;
    std::string key;
    std::vector<std::string> forms;
  } rows[] = {
      {"hex: itself alone", "0123abcd", {"0123abcd"}},
      {"quote: JSON, quoted, quoted in JSON, on the wire",
       "ab\"cd",
       {"ab\\\\\\\"cd", "ab%22cd", "ab\\\"cd", "ab\"cd"}},
      {"blank: on the wire as a plus", "ab cd", {"ab cd", "ab+cd"}},
      {"angle bracket", "ab<cd", {"ab\\u003ccd", "ab%3Ccd", "ab<cd"}},
  };
  for (const auto& r : rows) {
    const nc::keyForms k = nc::formsOf(r.key);
    EXPECT_EQ(k.key, r.key) << r.name;
    EXPECT_EQ(k.forms, r.forms) << r.name;
  }
}

}  // namespace
