/*
 * Each action on a world goes through script(), which runs the shell script as a child process
 * with the verb and the world's name and collects its output. up() picks the name, has the world
 * built, then stores its directory and API key; later calls rely on that name, and down() clears
 * it. A run of the program takes three steps: request() builds the JSON, start() spawns the
 * program with files in the world's directory as its streams, and finish() waits and decodes the
 * output. A non-empty name_ is what marks the world as up.
 */
#include "world.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

// POSIX leaves this declaration to the program. spawn() passes it on so that children inherit the
// environment, PATH included.
extern char** environ;

namespace nctest {

namespace {

const std::string worldScript = std::string(TEST_SOURCE_DIR) + "/../scripts/world";

// A final newline adds no empty line, but a blank line in between is kept: "a\n\nb\n" gives "a",
// "" and "b".
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void writeWhole(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

// Starts argv[0] (looked up in PATH) with stdin, stdout and stderr from and to
// the given files; an empty name leaves that stream as it is. With `outFd`,
// stdout goes to that descriptor instead, which the child does not keep.
pid_t spawn(const std::vector<std::string>& argv, const std::string& in, const std::string& out,
            const std::string& err, int outFd = -1) {
  // The child carries out the file actions in the order they are added here, before it executes
  // the program.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!in.empty()) posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  if (outFd >= 0) {
    // The copy must come before the close: with outFd 7, descriptor 1 first becomes a copy of 7,
    // and then 7 can go.
    posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    posix_spawn_file_actions_addclose(&actions, outFd);
  } else if (!out.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  if (!err.empty()) posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The pointers borrow from argv's strings, so argv must not change until the spawn call returns.
  // The null pointer marks the end of the list.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp gives the error number as its result and does not report through errno, hence the
  // test against 0.
  const int failed = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}

// Folds both ways of ending into one number, as shells do: exit status 3 gives 3, death by SIGKILL
// (9) gives 137. A wait broken off by a signal is resumed; -1 means there was no such child to
// wait for.
int waitExit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Gives a path only and creates nothing. The counter moves on with every call, so the files of one
// run carry different numbers, such as run-4711-1.in, run-4711-2.out and run-4711-3.err; being
// atomic, it also serves several threads.
std::string scratchFile(const std::string& dir, std::string_view suffix) {
  static std::atomic<unsigned> counter{0};
  return dir + "/run-" + std::to_string(getpid()) + "-" + std::to_string(++counter) + std::string(suffix);
}

// Process 4711 with the random value 0x0a3f gets ncw-4711-0a3f. The random part tells apart the
// worlds that one process builds in turn.
std::string uniqueName() {
  unsigned short r = 0;
  if (getrandom(&r, sizeof r, 0) != sizeof r) r = static_cast<unsigned short>(getpid());
  char buf[64];
  std::snprintf(buf, sizeof buf, "ncw-%d-%04x", static_cast<int>(getpid()), static_cast<unsigned>(r));
  return buf;
}

}  // namespace

// --- worldRun ----------------------------------------------------------------

nlohmann::json worldRun::result() const {
  // The object test comes first because value() throws on anything else, and undecodable lines are
  // stored as null. A stray line after the result therefore makes this null too.
  if (messages.empty() || !messages.back().is_object() || messages.back().value("t", "") != "result") return nullptr;
  return messages.back();
}

bool worldRun::ok() const {
  const auto r = result();
  return r.is_object() && r.value("ok", false);
}

std::string worldRun::text() const {
  const auto r = result();
  if (!r.is_object()) return "";
  // The inner value() picks the key, the outer one reads it; a result without that key gives an
  // empty text.
  return r.value(r.value("ok", false) ? "output" : "error", "");
}

std::vector<std::string> worldRun::progress() const {
  std::vector<std::string> out;
  for (const auto& m : messages)
    if (m.is_object() && m.value("t", "") == "progress") out.push_back(m.value("status", ""));
  return out;
}

std::vector<nlohmann::json> worldRun::published(std::string_view type) const {
  std::vector<nlohmann::json> out;
  for (const auto& m : messages)
    if (m.is_object() && m.value("t", "") == "publish" && m.value("type", "") == type)
      out.push_back(m.value("payload", nlohmann::json()));
  return out;
}

// --- world -------------------------------------------------------------------

std::string world::unavailable() {
  if (geteuid() != 0) return "the local world needs root for its network namespace";
  const std::string devNull = "/dev/null";
  pid_t pid = -1;
  try {
    // A missing `ip` normally makes spawn() throw; where the failure shows only in the child's
    // exit status, the check after the wait catches it.
    pid = spawn({"ip", "netns", "list"}, devNull, devNull, devNull);
  } catch (const std::exception&) {
    return "the local world needs `ip netns` (iproute2), which is not installed";
  }
  if (waitExit(pid) != 0) return "`ip netns` does not work on this machine";
  return "";
}

world::~world() { down(); }

// The name goes between verb and arguments: script("records", {"example.com"}) in world
// ncw-4711-0a3f runs "world records ncw-4711-0a3f example.com". A non-zero status is returned, not
// thrown; only failing to make the file or start the script throws.
int world::script(const std::string& verb, const std::vector<std::string>& args, std::string* out) const {
  std::vector<std::string> argv{"/bin/bash", worldScript, verb};
  if (!name_.empty()) argv.push_back(name_);
  argv.insert(argv.end(), args.begin(), args.end());
  // The script's output goes to a file without a name, which goes with this
  // process however it ends.
  std::string name = (std::filesystem::temp_directory_path() / "ncw-script-XXXXXX").string();
  // mkstemp replaces the XXXXXX in place, so it needs the writable buffer, and unlink needs the
  // changed name.
  const int fd = mkstemp(name.data());
  if (fd < 0) throw std::runtime_error("cannot make a file for the script's output");
  unlink(name.c_str());
  // Waiting before reading works because the output is a file: a pipe could fill up and block the
  // script, or stay open as long as a background child held it.
  const int status = waitExit(spawn(argv, "/dev/null", "", "", fd));
  if (out) {
    // The string's size doubles as the read offset, so it must start empty. 5000 bytes are read as
    // 4096 at offset 0 and 904 at offset 4096. pread ignores the file position, which the child
    // shares and has left at the end.
    out->clear();
    char buf[4096];
    for (ssize_t n; (n = pread(fd, buf, sizeof buf, static_cast<off_t>(out->size()))) > 0;)
      out->append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return status;
}

std::string world::up(const std::vector<std::string>& options) {
  if (!name_.empty()) return "the world is up already";
  // Set before the script runs, since script() takes the name from here. On failure it is cleared
  // again, so that down() has nothing to do and up() can be called anew.
  name_ = uniqueName();
  std::vector<std::string> args{"--owner", std::to_string(getpid()), "--tools", TOOLS_DIR};
  args.insert(args.end(), options.begin(), options.end());
  std::string out;
  if (script("up", args, &out) != 0) {
    name_.clear();
    return "scripts/world could not build the world (its reasons are on standard error)";
  }
  // The printed path ends in a newline, which would otherwise become part of every path built from
  // dir_.
  script("dir", {}, &out);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  dir_ = out;
  // With exceptions off, a missing or malformed file parses to a discarded value, which is no
  // object, and apiKey_ stays as it was.
  const auto account = nlohmann::json::parse(readWhole(dir_ + "/account.json"), nullptr, false);
  if (account.is_object()) apiKey_ = account.value("apiKey", "");
  return "";
}

void world::down() {
  // Makes a second call harmless, such as the destructor's after an explicit down().
  if (name_.empty()) return;
  script("down");
  name_.clear();
  dir_.clear();
}

// The lines {"a", "b"} become "work":[{"instruction":"a"},{"instruction":"b"}]. "connections" is
// written even without a connection, as an empty object.
std::string world::request(const requestSpec& r) const {
  nlohmann::json work = nlohmann::json::array();
  for (const auto& line : r.lines) work.push_back({{"instruction", line}});
  nlohmann::json req = {{"work", work}, {"config", r.config}, {"workingDirectory", r.workingDirectory}};
  nlohmann::json connections = nlohmann::json::object();
  if (r.connection) {
    nlohmann::json fields = {{"apiUser", r.apiUser}, {"apiKey", r.apiKey.empty() ? apiKey_ : r.apiKey}};
    if (!r.clientIp.empty()) fields["clientIp"] = r.clientIp;
    connections["namecheap"] = {{"kind", "apikey"}, {"fields", fields}};
  }
  req["connections"] = connections;
  return req.dump();
}

worldProcess world::start(const std::string& request, const std::string& readOnlyDir) const {
  if (name_.empty()) throw std::runtime_error("the world is not up");
  worldProcess p;
  // With a file as stdin the program meets end of input right after the request, and nobody has to
  // feed a pipe while it runs.
  const std::string in = scratchFile(dir_, ".in");
  writeWhole(in, request);
  p.outFile = scratchFile(dir_, ".out");
  p.errFile = scratchFile(dir_, ".err");
  std::vector<std::string> argv{"ip", "netns", "exec", name_};
  // In the shell command "sh" is $0, the directory $1 and the program, appended below, $2. The
  // shift drops the directory, and exec puts the program in the shell's place, so its exit status
  // is the one waited for.
  if (!readOnlyDir.empty()) {
    // The mount lives in the mount namespace of this one run and goes with it.
    argv.insert(argv.end(), {"/bin/sh", "-c", "mount -o bind,ro \"$1\" \"$1\" && shift && exec \"$@\"", "sh", readOnlyDir});
  }
  argv.push_back(PROGRAM_PATH);
  p.started = std::chrono::steady_clock::now();
  p.pid = spawn(argv, in, p.outFile, p.errFile);
  return p;
}

// Call it once per process: the wait reaps the child, and a second wait would give -1. The output
// is read only after the exit, when it is complete. `took` runs until the wait returns, so a late
// call lengthens it.
worldRun world::finish(worldProcess& p) {
  worldRun r;
  r.status = waitExit(p.pid);
  r.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - p.started);
  r.lines = splitLines(readWhole(p.outFile));
  r.errors = readWhole(p.errFile);
  for (const auto& line : r.lines) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    // Unreadable lines still get an entry, which keeps messages[i] matched to lines[i].
    r.messages.push_back(j.is_discarded() || !j.is_object() ? nlohmann::json() : std::move(j));
  }
  return r;
}

worldRun world::run(const std::string& request, const std::string& readOnlyDir) const {
  auto p = start(request, readOnlyDir);
  return finish(p);
}

std::vector<std::string> world::dig(const std::string& address, const std::string& name,
                                    const std::string& type) const {
  std::string out;
  // One try of two seconds, so a silent server holds up a test only briefly.
  script("exec", {"kdig", "@" + address, "+short", "+time=2", "+retry=0", name, type}, &out);
  return splitLines(out);
}

std::vector<world::call> world::calls() const {
  std::string out;
  // Thrown so that a failed query is not mistaken for a fake that received no calls.
  if (script("calls", {}, &out) != 0) throw std::runtime_error("the fake's calls could not be had");
  std::vector<call> list;
  for (const auto& line : splitLines(out)) {
    std::istringstream fields(line);
    call c;
    // "1000 namecheap.domains.getList" gives at = 1000 and the command; a line that lacks either
    // field is skipped.
    if (fields >> c.at >> c.command) list.push_back(c);
  }
  return list;
}

nlohmann::json world::records(const std::string& domain) const {
  std::string out;
  script("records", {domain}, &out);
  auto j = nlohmann::json::parse(out, nullptr, false);
  return j.is_discarded() ? nlohmann::json() : j;
}

// The error code overloads keep the walk from throwing on a missing directory, which gives an
// empty list. An error midway ends the walk with what was found so far. The order is whatever the
// file system yields.
std::vector<std::string> filesUnder(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file()) out.push_back(it->path().string());
  return out;
}

// A file that cannot be opened reads as empty, the same as an empty one.
std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace nctest
