// The run of one request: the plugin made, the request read and its
// commands carried out, and the one result line, also when memory runs out.
#include "main.h"

#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <deque>
#include <expected>
#include <memory>
#include <new>
#include <optional>

#include "api.h"
#include "commands.h"
#include "confine_run.h"
#include "errors.h"
#include "plugin.h"
#include "request.h"
#include "settings.h"
#include "text.h"

namespace nc {

// --- The process ----------------------------------------------------------------

void prepareProcess() {
  // A platform that stops reading must not end the run by a signal in the
  // middle of a change: a failed write is ignored and the run goes on to its
  // end and its exit status.
  ::signal(SIGPIPE, SIG_IGN);
  // The API key lives in this process's memory; no core file may carry it
  // out, nor may another process of the same user read the memory.
  ::prctl(PR_SET_DUMPABLE, 0L, 0L, 0L, 0L);
  const rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
}

// --- The run -------------------------------------------------------------------

namespace {

// The run's working directory when the request names none.
std::string currentDirectory() {
  std::string buf(PATH_MAX, '\0');  // the longest path getcwd gives
  if (!::getcwd(buf.data(), buf.size())) return "";
  buf.resize(std::char_traits<char>::length(buf.data()));
  return buf;
}

constexpr std::string_view outOfMemory =
    "The request was too large for the memory available, and the run stopped; a command carried out before it "
    "stopped may have made its change, which `list <domain>` shows.";

// The result line of a run that ran out of memory, as `failRun` writes it, for
// when not even that line can be made. It holds no API key to redact.
constexpr std::string_view outOfMemoryLine =
    R"({"error":"The request was too large for the memory available, and the run stopped; a command carried out )"
    R"(before it stopped may have made its change, which `list \u003cdomain\u003e` shows.","ok":false,"t":"result"})"
    "\n";

// Everything of the run after the plugin is made. Running out of memory
// anywhere in it throws std::bad_alloc, and whatever it holds is given back
// on the way out.
int runRequest(plugin& p, std::istream& in) {
  std::expected<request, std::string> req = readRequest(in);
  if (!req) {
    p.failRun(format("The request on stdin could not be read. %s", req.error()));
    return 1;
  }

  for (const auto& [name, value] : req->fields) {
    if (name == "apiUser") p.sec.APIUser = std::string(trim(value));
    if (name == "apiKey") p.sec.APIKey = std::string(trim(value));
    if (name == "clientIp") p.sec.ClientIP = std::string(trim(value));
  }
  // Still ignored, but said, with what each resembles: otherwise the messages
  // that follow (a domain not listed, no key bound) point to the wrong fix.
  for (const auto& member : req->unknownSettings) p.progress(ignoredMemberLine(member, memberGroup::setting));
  for (const auto& member : req->unknownFields) p.progress(ignoredMemberLine(member, memberGroup::field));

  auto [cfg, problem] = parseSettings(req->hasConfig ? &req->config : nullptr);
  if (!problem.empty()) {
    p.failRun(std::move(problem));
    return 1;
  }
  p.cfg = std::move(cfg);
  p.dir = req->workingDirectory.empty() ? currentDirectory() : req->workingDirectory;
  // From here on the run reaches only what it needs: before its client and
  // before any command touches a file or the network.
  const std::vector<std::string> notGranted = confineRun(p.env, p.dir, p.cfg.Domains);
  p.api = newClient(p);

  const std::size_t count = req->work.size();
  if (count == 0) {
    p.failRun(message(unknownCommand("")));
    return 1;
  }

  p.progress(format("namecheap: %d command(s), mode %s", count, modeName(p.cfg.Mode)));
  for (const auto& said : notGranted) p.progress(said);

  // Each command line is dropped once carried out and each answer kept
  // until it is written, so that no text is held twice.
  std::deque<std::string> pieces;
  bool failed = false;
  for (std::size_t i = 0; i < count; ++i) {
    std::string line = std::move(req->work.front());
    req->work.pop_front();
    answer done = p.dispatch(line);
    line = std::string();
    failed = failed || !done.ok;
    pieces.push_back(count > 1 ? numberedAnswer(std::move(done.text), i + 1) : std::move(done.text));
  }
  // The key is redacted from the line as a whole when it is written.
  p.emitLine(resultLine(!failed, pieces));
  return failed ? 1 : 0;
}

// The one result of a run that ran out of memory. Each line is made whole
// before it is written, so no result line has been written yet.
int endOutOfMemory(plugin& p) {
  try {
    p.failRun(std::string(outOfMemory));
  } catch (const std::bad_alloc&) {
    if (p.output.sink) p.output.sink(outOfMemoryLine);
  }
  return 1;
}

}  // namespace

int run(std::istream& in, sink out, clock time, deployment env) {
  plugin p;
  beginRun(p, std::move(out), std::move(time), std::move(env));
  // Held from the start and given back when memory runs out, so that the
  // result line can still be made; the run's own memory is given back too,
  // as the exception leaves the steps that hold it.
  auto reserve = std::make_unique<char[]>(64 * 1024);
  try {
    return runRequest(p, in);
  } catch (const std::bad_alloc&) {
    reserve.reset();
    return endOutOfMemory(p);
  }
}

}  // namespace nc
