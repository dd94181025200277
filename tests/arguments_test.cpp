// The program's arguments as a person meets them at a shell: --version and
// --help answer on stdout, anything else is refused on stderr with status 2.
// Without arguments the program runs the request on stdin (frame_test).
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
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

const std::string usageLine = "Usage: namecheap-dns [--version | --help] < request.json\n";
const std::string request = R"({"work":[{"instruction":"setup"}],"config":{"clientIp":"203.0.113.7"}})";

}  // namespace

TEST(Arguments, VersionIsTheNameAndAVersionOnOneLine) {
  // A request on stdin is not read when a person asks for the version.
  auto got = runWith({"--version"}, request);
  EXPECT_EQ(got.status, 0);
  // After the version, in brackets, whether a run confines itself here.
  EXPECT_TRUE(std::regex_match(
      got.out, std::regex(R"(namecheap-dns [0-9]+\.[0-9]+\.[0-9]+ \((confined by Landlock ABI [0-9]+: [A-Za-z ,]+|not confined: [a-z ]+)\)\n)")))
      << got.out;
  const int abi = nc::landlockVersion();
  EXPECT_THAT(got.out, HasSubstr(abi > 0 ? "(confined by Landlock ABI " + std::to_string(abi) + ": files" : "(not confined"));
  EXPECT_THAT(got.err, IsEmpty());
}

TEST(Arguments, HelpSaysWhatTheProgramIsAndWhereTheReadmeIs) {
  auto got = runWith({"--help"}, request);
  EXPECT_EQ(got.status, 0);
  EXPECT_THAT(got.out, StartsWith(usageLine));
  EXPECT_THAT(got.out, HasSubstr("plugin process"));
  EXPECT_THAT(got.out, HasSubstr("standard input"));
  EXPECT_THAT(got.out, HasSubstr("JSON lines"));
  EXPECT_THAT(got.out, ContainsRegex("the README in\n/[^ ]*/share/doc/namecheap-dns\\.\n"));
  EXPECT_THAT(got.out, Not(HasSubstr(R"("t":)"))) << "no request is run";
  EXPECT_THAT(got.err, IsEmpty());
}

TEST(Arguments, AnyOtherArgumentIsRefusedWithTheUsageLine) {
  struct row {
    std::vector<std::string> args;
    std::string why;
  } rows[] = {
      {{"--verbose"}, R"(unknown argument "--verbose")"},
      {{"-h"}, R"(unknown argument "-h")"},
      {{"-V"}, R"(unknown argument "-V")"},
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
  for (const std::string arg : {"--version", "--help"}) {
    // With a request that would succeed, so that only the failed write
    // can make the status 1.
    auto got = runWith({arg}, request, "/dev/full");
    EXPECT_EQ(got.status, 1) << arg;
  }
}
