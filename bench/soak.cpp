// A soak of one member's concurrent runs against a fake Namecheap that fails
// a share of its calls at random, with some runs killed part-way:
//
//   soak [--seed N] [--runs N] [--parallel N] [--fault-rate R] [--kill-rate R]
//
// Every run is the real program (tests/tools/run-deployed) in mode apply on
// one domain and one working directory: `ensure` of a TXT record of its own,
// `remove` of a record an earlier run ensured, `list` or `check`. The fake
// holds the account's call limit (HTTP 405 past 20 calls a minute) and, on a
// share of the calls, fails the way Namecheap and the gateways in front of it
// do: no answer within the time-out, HTTP 503, an answer cut off, the call
// limit, Namecheap's unknown error, a slow answer, a write made whose answer
// is lost, and a write made seconds after its answer was given up on. A loopback
// name server serves what the fake holds, so that confirmations and `check`
// have servers to ask.
//
// It checks, and exits 1 when one fails: nothing is lost (every record an ok
// `ensure` added is held at the end unless a run removed it, and the records
// no run touches are all there); no success is untrue (an ok `remove` leaves
// its record gone); no write is called failed that was made; every write
// announced its backup, which exists; and no minute at the fake holds more
// than 20 calls. It prints the share of the runs not killed that ended ok.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dns_fake.h"
#include "fake_namecheap.h"
#include "harness.h"

namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::string_view domainName = "example.com";
// The HTTP time-out of the runs: a call that gets no answer costs this much.
constexpr milliseconds httpTimeout{4000};

struct options {
  unsigned seed = 1;
  int runs = 48;
  int parallel = 4;
  double faultRate = 0.25;
  double killRate = 0.15;
};

enum class verb { ensure, remove, list, check };

struct plannedRun {
  int n = 0;
  verb what = verb::list;
  milliseconds killAfter{0};  // 0: not killed
};

struct finishedRun {
  plannedRun plan;
  std::string line;
  std::string target;  // the host of the TXT record it ensures, removes or checks
  bool killed = false;
  bool ok = false;
  std::string text;                  // the result's text
  std::vector<std::string> backups;  // announced by "writing … (backup ID)"
  steady_clock::time_point started, ended;
};

// The misbehaviours a call may meet, each as likely as the others.
std::vector<nctest::misbehaviour> faultKinds() {
  using nctest::fault;
  auto m = [](fault k, milliseconds d = milliseconds(0), int status = 500) {
    nctest::misbehaviour b;
    b.kind = k;
    b.delay = d;
    b.status = status;
    return b;
  };
  return {
      // No answer within the time-out; a write is carried out after it.
      m(fault::slowHead, httpTimeout + milliseconds(2000)),
      m(fault::http500, milliseconds(0), 503),  // a gateway's 503, the call carried out behind it
      m(fault::cutAfterWrite),                  // an answer cut off, the call carried out
      m(fault::limited),                        // HTTP 405: another tool used the account's minute
      m(fault::unknownError),                   // Namecheap's error 2050900
      m(fault::slowHead, milliseconds(1500)),   // slow, within the time-out
      m(fault::closedAfterWrite),               // the call carried out, the connection closed without an answer
  };
}

std::string request(const std::string& line, const std::string& dir, const std::string& key) {
  return json{{"work", json::array({json{{"instruction", line}}})},
              {"config", {{"domains", json::array({domainName})}, {"mode", "apply"}}},
              {"connections",
               {{"namecheap", {{"fields", {{"apiUser", "alice"}, {"apiKey", key}, {"clientIp", "198.51.100.7"}}}}}}},
              {"workingDirectory", dir}}
      .dump();
}

struct child {
  pid_t pid = -1;
  int out = -1;
};

child start(const std::vector<std::string>& argv, const std::string& input) {
  // Close-on-exec, so that a child started at the same time by another
  // worker does not keep this child's standard input open.
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[0]), close(in[1]), close(out[0]), close(out[1]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  const char* p = input.data();
  for (std::size_t left = input.size(); left > 0;) {
    const ssize_t n = write(in[1], p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  close(in[1]);
  return {pid, out[0]};
}

std::vector<nctest::fakeRR> served(const nctest::fakeDomain& d) {
  std::vector<nctest::fakeRR> rrs;
  for (const auto& h : d.Hosts) {
    const std::string name = h.Name == "@" ? d.Name : h.Name + "." + d.Name;
    if (h.Type == "TXT") rrs.push_back({name, 16, static_cast<std::uint32_t>(h.TTL), nctest::txtData({h.Address})});
    if (h.Type == "A") rrs.push_back({name, 1, static_cast<std::uint32_t>(h.TTL), nctest::addressData(h.Address)});
  }
  return rrs;
}

bool holdsTXT(const nctest::fakeDomain& d, const std::string& host) {
  return std::ranges::any_of(d.Hosts, [&](const auto& h) { return h.Type == "TXT" && h.Name == host; });
}

// The most calls that arrived within any 60 seconds.
std::size_t busiestMinute(std::vector<std::chrono::system_clock::time_point> at) {
  std::ranges::sort(at);
  std::size_t most = 0;
  for (std::size_t i = 0, j = 0; j < at.size(); ++j) {
    while (at[j] - at[i] >= std::chrono::seconds(60)) ++i;
    most = std::max(most, j - i + 1);
  }
  return most;
}

std::optional<options> parse(int argc, char** argv) {
  options o;
  for (int k = 1; k + 1 < argc; k += 2) {
    const std::string_view name = argv[k];
    const char* value = argv[k + 1];
    if (name == "--seed") o.seed = static_cast<unsigned>(std::atol(value));
    else if (name == "--runs") o.runs = std::atoi(value);
    else if (name == "--parallel") o.parallel = std::atoi(value);
    else if (name == "--fault-rate") o.faultRate = std::atof(value);
    else if (name == "--kill-rate") o.killRate = std::atof(value);
    else return std::nullopt;
  }
  if (argc % 2 == 0 || o.runs < 1 || o.parallel < 1) return std::nullopt;
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const auto opt = parse(argc, argv);
  if (!opt) {
    std::cerr << "usage: soak [--seed N] [--runs N] [--parallel N] [--fault-rate R] [--kill-rate R]\n";
    return 2;
  }
  nctest::tempDir dir;
  nctest::fakeNamecheap fake;
  if (!fake.start()) {
    std::cerr << "soak: the fake did not start\n";
    return 1;
  }
  // Records no run touches: every one must be there at the end.
  const std::vector<nctest::fakeHost> fixed{{"@", "A", "192.0.2.1", 10, 1800},
                                            {"www", "CNAME", "example.com.", 10, 1800},
                                            {"@", "TXT", "v=spf1 -all", 10, 1800},
                                            {"old", "A", "192.0.2.9", 10, 1800}};
  fake.putDomain({std::string(domainName), true, "", fixed});
  fake.limitCallsPerMinute(20);

  auto zone = std::make_shared<nctest::fakeZone>(std::string(domainName));
  zone->set(served(*fake.domain(domainName)));
  // Every TXT host that a write carried: only run N writes soak-N first, so
  // its appearance says that run N's write was made.
  std::mutex writtenLock;
  std::set<std::string> everWritten;
  fake.onSetHosts([&, zone](const nctest::fakeDomain& d) {
    zone->set(served(d));
    std::lock_guard g(writtenLock);
    for (const auto& h : d.Hosts)
      if (h.Type == "TXT") everWritten.insert(h.Name);
  });
  nctest::dnsFake ns(nctest::fakeZone::script(zone));

  std::mt19937 random(opt->seed);
  std::mutex m;  // guards random, the results and the list of ensured records
  const auto kinds = faultKinds();
  fake.planFaults([&](const nctest::fakeRequest&) {
    std::lock_guard g(m);
    if (std::uniform_real_distribution<>(0, 1)(random) >= opt->faultRate) return nctest::misbehaviour{};
    return kinds[std::uniform_int_distribution<std::size_t>(0, kinds.size() - 1)(random)];
  });

  // The plan: mostly changes, some reads; a share killed part-way.
  std::vector<plannedRun> plan;
  for (int n = 0; n < opt->runs; ++n) {
    plannedRun p;
    p.n = n;
    const int pick = std::uniform_int_distribution<>(0, 9)(random);
    p.what = pick < 5 ? verb::ensure : pick < 7 ? verb::remove : pick < 9 ? verb::list : verb::check;
    if (std::uniform_real_distribution<>(0, 1)(random) < opt->killRate)
      p.killAfter = milliseconds(std::uniform_int_distribution<>(300, 8000)(random));
    plan.push_back(p);
  }

  std::vector<std::string> ensuredOk;  // hosts whose ensure ended ok, not yet taken by a remove
  std::vector<finishedRun> done;
  std::atomic<int> next{0};
  const std::string key = fake.account().ApiKey;
  auto worker = [&] {
    for (int i; (i = next++) < static_cast<int>(plan.size());) {
      finishedRun r;
      r.plan = plan[static_cast<std::size_t>(i)];
      {
        std::lock_guard g(m);
        const std::string own = "soak-" + std::to_string(r.plan.n);
        switch (r.plan.what) {
          case verb::ensure:
            r.target = own;
            r.line = "ensure example.com TXT " + own + " \"token " + std::to_string(r.plan.n) + "\"";
            break;
          case verb::remove:
          case verb::check:
            if (ensuredOk.empty()) {
              r.line = "list example.com";
              break;
            }
            {
              const std::size_t k = std::uniform_int_distribution<std::size_t>(0, ensuredOk.size() - 1)(random);
              r.target = ensuredOk[k];
              if (r.plan.what == verb::remove) {
                ensuredOk.erase(ensuredOk.begin() + static_cast<std::ptrdiff_t>(k));
                r.line = "remove example.com TXT " + r.target;
              } else {
                r.line = "check example.com " + r.target + " TXT";
              }
            }
            break;
          case verb::list:
            r.line = "list example.com";
            break;
        }
      }
      r.started = steady_clock::now();
      child c = start({nctest::runDeployed, fake.endpoint(), fake.addressService(), "--ns", ns.addr(),
                       "--http-timeout", std::to_string(httpTimeout.count())},
                      request(r.line, dir.path, key));
      std::thread killer;
      std::atomic<bool> finished{false};
      if (r.plan.killAfter.count() > 0)
        killer = std::thread([&, pid = c.pid, after = r.plan.killAfter] {
          const auto until = steady_clock::now() + after;
          while (!finished && steady_clock::now() < until) std::this_thread::sleep_for(milliseconds(20));
          if (!finished) kill(pid, SIGKILL);
        });
      std::string output;
      char buf[4096];
      for (ssize_t n; (n = read(c.out, buf, sizeof buf)) > 0;) output.append(buf, static_cast<std::size_t>(n));
      close(c.out);
      int status = 0;
      waitpid(c.pid, &status, 0);
      finished = true;
      if (killer.joinable()) killer.join();
      r.ended = steady_clock::now();
      r.killed = WIFSIGNALED(status);
      for (std::size_t at = 0; at < output.size();) {
        const std::size_t end = output.find('\n', at);
        const std::string one = output.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? output.size() : end + 1;
        const json j = json::parse(one, nullptr, false);
        if (!j.is_object()) continue;
        if (j.value("t", "") == "result") {
          r.ok = j.value("ok", false);
          r.text = r.ok ? j.value("output", "") : j.value("error", "");
        }
        if (j.value("t", "") == "progress") {
          const std::string text = j.value("status", "");
          const auto b = text.find("(backup ");
          if (text.starts_with("writing ") && b != std::string::npos)
            r.backups.push_back(text.substr(b + 8, text.find(')', b) - b - 8));
        }
      }
      std::lock_guard g(m);
      if (r.plan.what == verb::ensure && r.ok && !r.killed) ensuredOk.push_back(r.target);
      std::cout << (r.killed ? "killed" : r.ok ? "ok    " : "failed") << "  " << r.line << "\n" << std::flush;
      if (!r.killed && !r.ok) std::cout << "        " << r.text << "\n";
      if (!r.killed && r.text.empty()) std::cout << "        (no result line)\n" << output;
      done.push_back(std::move(r));
    }
  };
  const auto began = steady_clock::now();
  std::vector<std::thread> workers;
  for (int k = 0; k < opt->parallel; ++k) workers.emplace_back(worker);
  for (auto& w : workers) w.join();
  const auto took = std::chrono::duration_cast<std::chrono::seconds>(steady_clock::now() - began);

  // --- The invariants ---
  std::vector<std::string> broken;
  const nctest::fakeDomain final = *fake.domain(domainName);
  for (const auto& f : fixed)
    if (std::ranges::none_of(final.Hosts, [&](const auto& h) { return h.Name == f.Name && h.Type == f.Type; }))
      broken.push_back("the untouched record " + f.Type + " " + f.Name + " was lost");
  std::set<std::string> removeTried;
  for (const auto& r : done)
    if (r.plan.what == verb::remove && !r.target.empty()) removeTried.insert(r.target);
  for (const auto& r : done) {
    if (r.plan.what == verb::ensure && r.ok && !removeTried.contains(r.target) && !holdsTXT(final, r.target))
      broken.push_back("run " + std::to_string(r.plan.n) + " ensured " + r.target + ", which is lost");
    if (r.plan.what == verb::remove && r.ok && holdsTXT(final, r.target))
      broken.push_back("run " + std::to_string(r.plan.n) + " removed " + r.target + ", which is still held");
    if (r.plan.what == verb::ensure && r.ok && !everWritten.contains(r.target))
      broken.push_back("run " + std::to_string(r.plan.n) + " said it ensured " + r.target + ", which was never written");
    // A write Namecheap made is never called failed.
    if (r.plan.what == verb::ensure && !r.ok && !r.killed && r.text.find("The write to") != std::string::npos &&
        r.text.find(" failed (") != std::string::npos && everWritten.contains(r.target))
      broken.push_back("run " + std::to_string(r.plan.n) + " called a write failed that was made");
    for (const auto& b : r.backups)
      if (!fs::exists(fs::path(dir.path) / "namecheap-backups" / domainName / (b + ".json")))
        broken.push_back("run " + std::to_string(r.plan.n) + " announced backup " + b + ", which is not there");
  }
  std::vector<std::chrono::system_clock::time_point> arrivals;
  for (const auto& c : fake.calls()) arrivals.push_back(c.at);
  const std::size_t busiest = busiestMinute(arrivals);
  if (busiest > 20) broken.push_back("a minute held " + std::to_string(busiest) + " calls at Namecheap");

  int killed = 0, ok = 0, refusedWrites = 0;
  for (const auto& r : done) {
    killed += r.killed ? 1 : 0;
    ok += !r.killed && r.ok ? 1 : 0;
    // Namecheap's own refusal of a write (its answered error) is a true failure.
    refusedWrites += !r.killed && !r.ok && r.text.starts_with("The write to") ? 1 : 0;
  }
  const int notKilled = static_cast<int>(done.size()) - killed;
  std::cout << "\nseed " << opt->seed << ", " << done.size() << " runs (" << killed << " killed) in " << took.count()
            << " s, " << arrivals.size() << " calls, at most " << busiest << " in a minute\n"
            << "ended ok: " << ok << " of " << notKilled << " not killed ("
            << (notKilled > 0 ? 100 * ok / notKilled : 0) << "%); " << refusedWrites
            << " failed on Namecheap's own refusal of a write\n";
  for (const auto& b : broken) std::cout << "BROKEN: " << b << "\n";
  return broken.empty() ? 0 : 1;
}
