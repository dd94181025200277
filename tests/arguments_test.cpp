// The program as a person meets it at a shell: -V/--version and -h/--help
// answer on stdout, any other argument is refused on stderr with status 2, and
// a program left waiting at a terminal says what it waits for. Without
// arguments the program runs the request on stdin (frame_test).
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "confine.h"
#include "harness.h"

using testing::ContainsRegex;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using testing::StartsWith;

namespace {

struct processOutput {
  std::string out;
  std::string err;
  int status = -1;
};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs the built program with `args`, stdin from `input`, stdout to
// `stdoutPath` (a file in a scratch directory when empty).
processOutput runWith(const std::vector<std::string>& args, const std::string& input = "",
                      std::string stdoutPath = "") {
  nctest::tempDir dir;
  const std::string inPath = dir.path + "/in", errPath = dir.path + "/err";
  if (stdoutPath.empty()) stdoutPath = dir.path + "/out";
  std::ofstream(inPath, std::ios::binary) << input;
  std::vector<char*> argv{const_cast<char*>(PROGRAM_PATH)};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    const int in = open(inPath.c_str(), O_RDONLY);
    const int out = open(stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0) _exit(127);
    dup2(in, 0), dup2(out, 1), dup2(err, 2);
    execv(PROGRAM_PATH, argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  processOutput got{"", readFile(errPath), WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)};
  if (stdoutPath.starts_with(dir.path)) got.out = readFile(stdoutPath);
  return got;
}

const std::string usageLine = "Usage: namecheap-dns [-h | --help | -V | --version] < request.json\n";
const std::string request = R"({"work":[{"instruction":"setup"}],"config":{"clientIp":"203.0.113.7"}})";

}  // namespace

TEST(Arguments, VersionIsTheNameAndAVersionOnOneLine) {
  for (const std::string arg : {"--version", "-V"}) {
    // A request on stdin is not read when a person asks for the version.
    auto got = runWith({arg}, request);
    EXPECT_EQ(got.status, 0) << arg;
    // After the version, in brackets, whether a run confines itself here.
    EXPECT_TRUE(std::regex_match(
        got.out,
        std::regex(
            R"(namecheap-dns [0-9]+\.[0-9]+\.[0-9]+ \((confined by Landlock ABI [0-9]+: [A-Za-z ,]+|not confined: [a-z ]+)\)\n)")))
        << arg << ": " << got.out;
    const int abi = nc::landlockVersion();
    EXPECT_THAT(got.out,
                HasSubstr(abi > 0 ? "(confined by Landlock ABI " + std::to_string(abi) + ": files" : "(not confined"))
        << arg;
    EXPECT_THAT(got.err, IsEmpty()) << arg;
  }
}

// The lines of `text` after the line `heading` up to the next empty line.
std::string paragraphAfter(const std::string& text, const std::string& heading) {
  const auto at = text.find(heading + "\n");
  if (at == std::string::npos) return "";
  const auto from = at + heading.size() + 1;
  return text.substr(from, text.find("\n\n", from) - from + 1);
}

TEST(Arguments, HelpShowsARequestTheCommandsAndWhereTheReadmeIs) {
  const auto help = runWith({"--help"}, request);
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, StartsWith(usageLine));
  EXPECT_THAT(help.out, HasSubstr("plugin process"));
  EXPECT_THAT(help.out, HasSubstr("JSON lines"));
  EXPECT_THAT(help.out, ContainsRegex("the README in /[^ ]*/share/doc/namecheap-dns\\.\n"));
  EXPECT_THAT(help.out, Not(HasSubstr(R"("t":)"))) << "no request is run";
  EXPECT_THAT(help.err, IsEmpty());

  // The request shown is one the program reads: an object whose members are
  // the request's, "work" holding a command line.
  const auto shown = nlohmann::json::parse(paragraphAfter(help.out, "A request; only \"work\" is required:"), nullptr, false);
  ASSERT_TRUE(shown.is_object()) << help.out;
  for (const auto& [member, value] : shown.items())
    EXPECT_THAT((std::vector<std::string>{"work", "config", "connections", "workingDirectory"}), testing::Contains(member));
  EXPECT_TRUE(shown["work"][0]["instruction"].is_string());

  // Every command with its arguments, as the program's own usage refusals
  // give them.
  EXPECT_EQ(paragraphAfter(help.out, "Commands, one to a work item:"),
            "  setup\n"
            "  list <domain>\n"
            "  ensure <domain> <type> <host> <value> [ttl] [mxpref]\n"
            "  remove <domain> <type> <host> [value]\n"
            "  restore <domain> <backup id>\n"
            "  check <domain> <host> <type>\n");

  const auto shortForm = runWith({"-h"}, request);
  EXPECT_EQ(shortForm.status, 0);
  EXPECT_EQ(shortForm.out, help.out);
}

TEST(Arguments, TheCommandsInHelpAreTheOnesTheProgramNames) {
  // The list the program gives when a request holds no command.
  const auto got = runWith({}, R"({"work":[{"instruction":""}]})");
  const std::string last = got.out.substr(got.out.rfind('\n', got.out.size() - 2) + 1);
  const auto result = nlohmann::json::parse(last, nullptr, false);
  ASSERT_TRUE(result.is_object()) << got.out;
  const std::string named = result.value("error", "");
  const auto help = runWith({"--help"});
  std::string listed;
  for (std::istringstream in(paragraphAfter(help.out, "Commands, one to a work item:")); std::getline(in, listed);)
    EXPECT_THAT(named, HasSubstr(listed.substr(2))) << "--help shows a command the program does not name";
}

TEST(Arguments, AnyOtherArgumentIsRefusedWithTheUsageLine) {
  struct row {
    std::vector<std::string> args;
    std::string why;
  } rows[] = {
      {{"--verbose"}, R"(unknown argument "--verbose")"},
      {{"-v"}, R"(unknown argument "-v")"},
      {{"-H"}, R"(unknown argument "-H")"},
      {{"-hV"}, R"(unknown argument "-hV")"},
      {{"version"}, R"(unknown argument "version")"},
      {{"--VERSION"}, R"(unknown argument "--VERSION")"},
      {{"--version=1"}, R"(unknown argument "--version=1")"},
      {{"--help "}, R"(unknown argument "--help ")"},
      {{""}, R"(unknown argument "")"},
      {{"-"}, R"(unknown argument "-")"},
      {{"request.json"}, R"(unknown argument "request.json")"},
      {{"--version", "--help"}, "takes at most one argument, 2 given"},
      {{"--version", ""}, "takes at most one argument, 2 given"},
      {{"--help", "x", "y"}, "takes at most one argument, 3 given"},
      {{"-h", "-V"}, "takes at most one argument, 2 given"},
  };
  for (const auto& r : rows) {
    auto got = runWith(r.args, request);
    const std::string name = "arguments: " + testing::PrintToString(r.args);
    EXPECT_EQ(got.status, 2) << name;
    EXPECT_THAT(got.out, IsEmpty()) << name << ": nothing on stdout, no request run";
    EXPECT_EQ(got.err, "namecheap-dns: " + r.why + "\n" + usageLine) << name;
  }
}

TEST(Arguments, AnswerThatCannotBeWrittenFails) {
  for (const std::string arg : {"--version", "--help", "-V", "-h"}) {
    // With a request that would succeed, so that only the failed write
    // can make the status 1.
    auto got = runWith({arg}, request, "/dev/full");
    EXPECT_EQ(got.status, 1) << arg;
  }
}

TEST(Arguments, AtATerminalTheProgramSaysWhatItWaitsForAndThenRunsTheRequest) {
  // The person types the request at the terminal and ends it with Ctrl-D.
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  nctest::tempDir dir;
  const std::string outPath = dir.path + "/out", errPath = dir.path + "/err";
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0) _exit(127);
    dup2(terminal, 0), dup2(out, 1), dup2(err, 2);
    execl(PROGRAM_PATH, PROGRAM_PATH, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(terminal);
  const std::string typed = request + "\n\x04";
  EXPECT_EQ(write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  int status = 0;
  waitpid(pid, &status, 0);
  close(master);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(readFile(errPath),
            "namecheap-dns reads one JSON request on standard input (end it with Ctrl-D); "
            "namecheap-dns --help says more.\n");
  const std::string out = readFile(outPath);
  EXPECT_THAT(out, HasSubstr(R"({"ok":true,"output":"Namecheap setup:)"));
  EXPECT_THAT(out, testing::EndsWith("\"t\":\"result\"}\n"));

  // Anything else on stdin, as the platform gives it, hears nothing of it.
  const auto piped = runWith({}, request);
  EXPECT_EQ(piped.status, 0);
  EXPECT_THAT(piped.err, IsEmpty());
}
