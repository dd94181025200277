/*
 * Runs the code under test either as a child process or in-process, and reduces both to the same
 * result: output split into lines, plus a status. The child route prepares its arguments, forks,
 * then feeds stdin and drains stdout in a single poll loop until the output ends, and only then
 * collects the exit status. The in-process route passes a string stream, an appending line sink
 * and a clock driven by the test to `nc::run`. The offline deployment and the temporary directory
 * give such runs surroundings of their own.
 */
#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "main.h"

extern char** environ;

namespace nctest {

namespace {

// A final line feed adds no empty line, while empty lines in between are kept: "a\n\nb\n" gives
// "a", "" and "b".
std::vector<std::string> splitLines(const std::string& out) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  for (std::size_t at; (at = out.find('\n', from)) != std::string::npos; from = at + 1)
    lines.push_back(out.substr(from, at - from));
  if (from < out.size()) lines.push_back(out.substr(from));
  return lines;
}

}  // namespace

runOutput runProgram(const std::string& input) { return runCommand({PROGRAM_PATH}, {}, input); }

runOutput runCommand(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     const std::string& input) {
  // Everything the child needs is made before the fork: another thread may
  // hold the allocator's lock at that instant.
  std::vector<char*> args;
  // These pointers borrow from `argv` and `env`, which outlive the exec; execvpe needs a null
  // pointer at the end of each array.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    // The "=" stays in the name, so an entry "PATH=/x" replaces PATH but leaves PATHEXT alone.
    const auto name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const auto& x : env) replaced = replaced || x.starts_with(name);
    if (!replaced) envp.push_back(*e);
  }
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
  ::signal(SIGPIPE, SIG_IGN);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    // The child must drop its copy of in[1], or its own stdin would never reach end of file.
    close(in[0]), close(in[1]), close(out[0]), close(out[1]);
    ::execvpe(args[0], args.data(), envp.data());
    // Reached only when exec failed; 127 is the shell's status for a command not found. _exit
    // skips the exit handlers and stdio buffers copied from the parent.
    _exit(127);
  }
  close(in[0]);
  // While the parent held this end, the read below would never see the end of the output.
  close(out[1]);
  // A blocking write of a large input could stall on a full pipe while the child stalls on its own
  // unread output.
  fcntl(in[1], F_SETFL, O_NONBLOCK);
  std::string output;
  std::size_t written = 0;
  bool inOpen = true;
  if (input.empty()) close(in[1]), inOpen = false;
  char buf[65536];
  while (true) {
    // poll skips a negative descriptor, so a closed stdin no longer wakes the loop.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {inOpen ? in[1] : -1, POLLOUT, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (inOpen && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = write(in[1], input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      // A child that stops reading makes the write fail, with SIGPIPE ignored; the rest of the
      // input is dropped and its output is still collected.
      if (n < 0 || written == input.size()) close(in[1]), inOpen = false;
    }
    // Once the child has closed its output and the pipe is empty, only POLLHUP is reported; the
    // read then returns 0 and ends the loop.
    if (fds[0].revents & (POLLIN | POLLHUP)) {
      ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      output.append(buf, static_cast<std::size_t>(n));
    }
  }
  if (inOpen) close(in[1]);
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // Death by a signal is reported as shells do: signal 9 gives 137.
  return {splitLines(output), WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)};
}

// The returned clock's functions hold `this`, so the fakeClock must stay in place and outlive it.
// The hook runs before the sleep is recorded and `t` moves, so it still sees the time at which the
// sleep began.
nc::clock fakeClock::get() {
  return nc::clock{[this] { return t + std::chrono::duration_cast<nc::timePoint::duration>(wallStep); },
                   [this](std::chrono::nanoseconds d) {
                     if (onSleep) onSleep(d);
                     sleeps.push_back(d);
                     t += std::chrono::duration_cast<nc::timePoint::duration>(d);
                   },
                   [this] { return nc::steadyPoint(t.time_since_epoch()); }};
}

runOutput runInProcess(const std::string& input, fakeClock& clock, nc::deployment env) {
  std::istringstream in(input);
  std::string output;
  const int status = nc::run(
      in, [&](std::string_view line) { output += line; }, clock.get(), std::move(env));
  return {splitLines(output), status};
}

nc::deployment offlineDeployment() {
  nc::deployment env;
  env.productionEndpoint = "http://127.0.0.1:9/xml.response";
  env.sandboxEndpoint = "http://127.0.0.1:9/xml.response";
  env.addressService = "http://127.0.0.1:9/ip";
  env.findAuthServers = [](const std::string&) { return nc::serverList(std::vector<nc::nameServer>{}); };
  return env;
}

tempDir::tempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "ncdns-test-XXXXXX").string();
  // mkdtemp fills in the X's in place, hence the writable string.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  path = tmpl;
}

tempDir::~tempDir() {
  // The error_code overloads keep the destructor from throwing. Each directory gets its
  // permissions back before the iterator advances into it.
  std::error_code ec;
  // Tests may take write permission away; give it back so the tree can go.
  for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path, ec);
}

}  // namespace nctest
