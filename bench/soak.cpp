// A soak of one member's concurrent runs against a fake Namecheap that fails
// a share of its calls at random, with some runs killed part-way:
//
//   soak [--seed N] [--runs N] [--parallel N] [--fault-rate R] [--kill-rate R] [--late-share R]
//
// Every run is the real program (tests/tools/run-deployed) in mode apply on
// one domain and one working directory: `ensure` of a TXT record of its own,
// `remove` of a record an earlier run ensured, `restore` of a backup an
// earlier change announced, `list` or `check`. The fake holds the account's
// call limit (HTTP 405 past 20 calls a minute) and, on a share of the calls,
// fails the way Namecheap and the gateways in front of it do: no answer
// within the time-out, HTTP 503, an answer cut off, the call limit,
// Namecheap's unknown error, a slow answer, a write made whose answer is
// lost, a write made seconds after its answer was given up on, and a write
// carried out a minute or more after a gateway answered 504 (within the two
// minutes the program waits for it): the late share of a write's faults,
// the rest shared alike by the other kinds. A loopback name server serves what the
// fake holds, so that confirmations and `check` have servers to ask. Each run
// calls from an address of its own, so that the fake knows whose call it is.
//
// It checks, and exits 1 when one fails: nothing is lost and no success is
// untrue (walking the changes in the order of their backups, which is the
// order their domain lock gave them, each soak record is held at the end as
// the last change that ended ok left it, unless a change after it whose
// outcome is not known may have changed it; an ok `ensure` was written);
// no write is called failed that was or may yet be made; every write
// announced its backup, which exists; the records no run touches are all
// there; and no minute at the fake holds more than 20 calls. It prints the
// share of the runs not killed that ended ok, and each failure with its kind.
//
// A run that is killed does not keep the wait for its own late write, as the
// README says: the writes of runs planned to be killed are never held back
// (no late write, no slow answer), so that no write lands unguarded after
// its run died.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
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
constexpr std::string_view setHostsCommand = "namecheap.domains.dns.setHosts";
// The HTTP time-out of the runs: a call that gets no answer costs this much.
constexpr milliseconds httpTimeout{4000};
// How late a held write lands after it arrived: a minute or more, and within
// the two minutes the program waits after giving its answer up.
constexpr milliseconds lateLeast{60000}, lateMost{115000};

struct options {
  unsigned seed = 1;
  int runs = 48;
  int parallel = 3;
  double faultRate = 0.25;
  double killRate = 0.15;
  double lateShare = 0.5;  // of the faults of writes
};

enum class verb { ensure, remove, restore, list, check };

struct plannedRun {
  int n = 0;
  verb what = verb::list;
  milliseconds killAfter{0};  // 0: not killed
};

struct finishedRun {
  plannedRun plan;
  std::string line;
  std::string target;  // the host of the TXT record it ensures, removes or checks; the backup it restores
  bool killed = false;
  bool ok = false;
  std::string text;                  // the result's text
  std::vector<std::string> backups;  // announced by "writing … (backup ID)"
};

// What the fault plan did with a run's calls.
struct callsOfRun {
  bool carried = false;  // a write was carried out (or will be, after a slow answer)
  bool held = false;     // a write was held back, to land late
  std::vector<std::string> met;  // each call's command and fault, in order
};

// The address a run calls from: its number in the benchmarking range.
std::string addressOf(int n) { return "198.18." + std::to_string(n / 250) + "." + std::to_string(1 + n % 250); }

nctest::misbehaviour fault(nctest::fault k, milliseconds d = milliseconds(0), int status = 500) {
  nctest::misbehaviour b;
  b.kind = k;
  b.delay = d;
  b.status = status;
  return b;
}

// The misbehaviours a call may meet beside the late write, each as likely as
// the others.
std::vector<nctest::misbehaviour> faultKinds() {
  using nctest::fault;
  return {
      // No answer within the time-out; a write is carried out after it.
      ::fault(fault::slowHead, httpTimeout + milliseconds(2000)),
      ::fault(fault::http500, milliseconds(0), 503),  // a gateway's 503, the call carried out behind it
      ::fault(fault::cutAfterWrite),                  // an answer cut off, the call carried out
      ::fault(fault::limited),                        // HTTP 405: another tool used the account's minute
      ::fault(fault::unknownError),                   // Namecheap's error 2050900
      ::fault(fault::slowHead, milliseconds(1500)),   // slow, within the time-out
      ::fault(fault::closedAfterWrite),               // the call carried out, the connection closed without an answer
  };
}

std::string faultName(const nctest::misbehaviour& b) {
  using nctest::fault;
  switch (b.kind) {
    case fault::none: return "answered";
    case fault::slowHead: return b.delay > httpTimeout ? "no answer in time" : "slow";
    case fault::http500: return "HTTP " + std::to_string(b.status);
    case fault::cutAfterWrite: return "cut off";
    case fault::limited: return "HTTP 405";
    case fault::unknownError: return "error 2050900";
    case fault::closedAfterWrite: return "closed";
    case fault::lateWrite: return "held late";
    default: return "other";
  }
}

bool holdsBack(nctest::fault k) { return k == nctest::fault::slowHead || k == nctest::fault::lateWrite; }

// Whether the fake carries out a write it meets with this fault.
bool carriesOut(nctest::fault k) {
  return k != nctest::fault::limited && k != nctest::fault::unknownError && k != nctest::fault::lateWrite;
}

std::string request(const std::string& line, const std::string& dir, const std::string& key, const std::string& ip) {
  return json{{"work", json::array({json{{"instruction", line}}})},
              {"config", {{"domains", json::array({domainName})}, {"mode", "apply"}}},
              {"connections",
               {{"namecheap", {{"fields", {{"apiUser", "alice"}, {"apiKey", key}, {"clientIp", ip}}}}}}},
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

bool holdsTXT(const std::vector<nctest::fakeHost>& hosts, const std::string& host) {
  return std::ranges::any_of(hosts, [&](const auto& h) { return h.Type == "TXT" && h.Name == host; });
}

// The TXT hosts of a backup the runs saved.
std::optional<std::set<std::string>> backupTXTHosts(const std::string& dir, const std::string& id) {
  std::ifstream in(fs::path(dir) / "namecheap-backups" / domainName / (id + ".json"));
  if (!in) return std::nullopt;
  const json b = json::parse(in, nullptr, false);
  if (!b.is_object() || !b.contains("records")) return std::nullopt;
  std::set<std::string> hosts;
  for (const auto& r : b.at("records"))
    if (r.value("type", "") == "TXT") hosts.insert(r.value("host", ""));
  return hosts;
}

// A backup id's place in time: its stamp, then its number within the second
// (none is the first; "-2", "-3", … follow).
std::pair<std::string, int> backupOrder(const std::string& id) {
  const auto dash = id.find('-');
  if (dash == std::string::npos) return {id, 1};
  return {id.substr(0, dash), std::atoi(id.c_str() + dash + 1)};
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

// What kind of failure a run's result tells of.
std::string failureKind(const std::string& text) {
  if (text.starts_with("The write to") && text.find(" failed (Namecheap answered error") != std::string::npos)
    return "Namecheap's own refusal of the write";
  if (text.starts_with("The write to")) return "the write failed";
  if (text.find("did not answer within") != std::string::npos &&
      text.find("not known") == std::string::npos)
    return "a lasting fault: the bound on waiting reached, nothing changed";
  if (text.find("records could not be read") != std::string::npos)
    return "a lasting fault: the read failed through its tries, nothing changed";
  if (text.find("another change of") != std::string::npos) return "the domain's lock not taken";
  if (text.find("not known whether the write") != std::string::npos) return "not known whether the write was made";
  if (text.find("was written, but reading it back") != std::string::npos) return "made, not verified";
  return "other";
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
    else if (name == "--late-share") o.lateShare = std::atof(value);
    else return std::nullopt;
  }
  if (argc % 2 == 0 || o.runs < 1 || o.runs > 60000 || o.parallel < 1) return std::nullopt;
  return o;
}

// The soak records' possible states at the end, walking the changes in the
// order of their backups; the words of each that is not held as it must be.
std::vector<std::string> lostOrComeBack(const std::vector<finishedRun>& done, const std::string& dir,
                                        const std::vector<nctest::fakeHost>& final) {
  struct step {
    const finishedRun* run;
    std::string backup;
  };
  std::vector<step> changes;
  std::set<std::string> hosts;
  for (const auto& r : done) {
    if (r.plan.what == verb::ensure) hosts.insert(r.target);
    if (!r.backups.empty()) changes.push_back({&r, r.backups.back()});
  }
  std::ranges::sort(changes, [](const step& a, const step& b) { return backupOrder(a.backup) < backupOrder(b.backup); });

  std::vector<std::string> broken;
  std::map<std::string, std::set<bool>> possible;  // held or not, as far as the changes tell
  for (const auto& h : hosts) possible[h] = {false};
  for (const step& s : changes) {
    const finishedRun& r = *s.run;
    const bool failedTruly = !r.killed && r.text.starts_with("The write to") && r.text.find(" failed (") != std::string::npos;
    if (failedTruly) continue;  // nothing written (the fake's record of the writes checks that)
    std::optional<std::set<std::string>> restored;
    if (r.plan.what == verb::restore) {
      restored = backupTXTHosts(dir, r.target);
      if (!restored) {
        broken.push_back("run " + std::to_string(r.plan.n) + " restored backup " + r.target + ", which is not there");
        continue;
      }
    }
    for (auto& [h, can] : possible) {
      std::optional<bool> after;
      if (r.plan.what == verb::ensure && r.target == h) after = true;
      if (r.plan.what == verb::remove && r.target == h) after = false;
      if (restored) after = restored->contains(h);
      if (!after) continue;
      if (r.ok)
        can = {*after};
      else
        can.insert(*after);  // the change may or may not have been made
    }
  }
  for (const auto& [h, can] : possible) {
    const bool held = holdsTXT(final, h);
    if (can.contains(held)) continue;
    broken.push_back(held ? "the record " + h + " is held, though the last change that ended ok took it away"
                          : "the record " + h + " is lost, though the last change that ended ok left it there");
  }
  return broken;
}

}  // namespace

int main(int argc, char** argv) {
  const auto opt = parse(argc, argv);
  if (!opt) {
    std::cerr << "usage: soak [--seed N] [--runs N] [--parallel N] [--fault-rate R] [--kill-rate R] [--late-share R]\n";
    return 2;
  }
  nctest::tempDir dir;
  nctest::fakeNamecheap fake;
  if (!fake.start()) {
    std::cerr << "soak: the fake did not start\n";
    return 1;
  }
  nctest::fakeAccount account = fake.account();
  for (int n = 0; n < opt->runs; ++n) account.AllowedIPs.push_back(addressOf(n));
  fake.setAccount(account);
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
  std::mutex m;  // guards random, the plan's record of writes, the results and the lists of ensured records and backups

  // The plan: mostly changes, some reads; a share killed part-way.
  std::vector<plannedRun> plan;
  std::map<std::string, int> runOf;  // by the address it calls from
  for (int n = 0; n < opt->runs; ++n) {
    plannedRun p;
    p.n = n;
    const int pick = std::uniform_int_distribution<>(0, 9)(random);
    p.what = pick < 4 ? verb::ensure : pick < 6 ? verb::remove : pick < 7 ? verb::restore : pick < 9 ? verb::list : verb::check;
    if (std::uniform_real_distribution<>(0, 1)(random) < opt->killRate)
      p.killAfter = milliseconds(std::uniform_int_distribution<>(300, 8000)(random));
    plan.push_back(p);
    runOf[addressOf(n)] = n;
  }

  const auto kinds = faultKinds();
  std::map<int, callsOfRun> byRun;
  int faulted = 0, lateChosen = 0, calls = 0;
  fake.planFaults([&](const nctest::fakeRequest& q) {
    std::lock_guard g(m);
    ++calls;
    const auto who = runOf.find(q.param("ClientIp").value_or(""));
    const bool isWrite = q.command() == setHostsCommand;
    const bool killable = who != runOf.end() && plan[static_cast<std::size_t>(who->second)].killAfter.count() > 0;
    nctest::misbehaviour chosen;
    if (std::uniform_real_distribution<>(0, 1)(random) < opt->faultRate) {
      // A write of a run that may be killed is never held back.
      const bool late = isWrite && !killable && std::uniform_real_distribution<>(0, 1)(random) < opt->lateShare;
      std::vector<nctest::misbehaviour> open;
      for (const auto& k : kinds)
        if (!(isWrite && killable && holdsBack(k.kind))) open.push_back(k);
      chosen = open[std::uniform_int_distribution<std::size_t>(0, open.size() - 1)(random)];
      if (late) {
        chosen = fault(nctest::fault::lateWrite,
                       milliseconds(std::uniform_int_distribution<long long>(lateLeast.count(), lateMost.count())(random)));
        ++lateChosen;
      }
      ++faulted;
    }
    if (who != runOf.end()) {
      callsOfRun& w = byRun[who->second];
      const std::string command = q.command();
      w.met.push_back(command.substr(command.rfind('.') + 1) + " " + faultName(chosen));
      if (isWrite) {
        w.carried = w.carried || carriesOut(chosen.kind);
        w.held = w.held || chosen.kind == nctest::fault::lateWrite;
      }
    }
    return chosen;
  });
  // Held writes land when their time has come, whether or not a call comes.
  std::atomic<bool> soaking{true};
  std::atomic<int> landed{0};
  std::thread lander([&] {
    while (soaking) {
      landed += fake.landDueWrites();
      std::this_thread::sleep_for(milliseconds(100));
    }
  });

  std::vector<std::string> ensuredOk;  // hosts whose ensure ended ok, not yet taken by a remove
  std::vector<std::string> backupsOk;  // announced by changes that ended ok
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
        r.line = "list example.com";
        switch (r.plan.what) {
          case verb::ensure:
            r.target = own;
            r.line = "ensure example.com TXT " + own + " \"token " + std::to_string(r.plan.n) + "\"";
            break;
          case verb::remove:
          case verb::check:
            if (ensuredOk.empty()) break;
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
          case verb::restore:
            if (backupsOk.empty()) break;
            r.target = backupsOk[std::uniform_int_distribution<std::size_t>(0, backupsOk.size() - 1)(random)];
            r.line = "restore example.com " + r.target;
            break;
          case verb::list:
            break;
        }
        if (r.line == "list example.com") r.plan.what = verb::list;
      }
      child c = start({nctest::runDeployed, fake.endpoint(), fake.addressService(), "--ns", ns.addr(),
                       "--http-timeout", std::to_string(httpTimeout.count())},
                      request(r.line, dir.path, key, addressOf(r.plan.n)));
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
      if (r.ok && !r.killed && !r.backups.empty()) backupsOk.push_back(r.backups.back());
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
  soaking = false;
  lander.join();
  // Every run has ended, each having waited out its own late writes: any
  // still held would land beyond the bound.
  const int stillHeld = fake.landLateWrites();

  // --- The invariants ---
  std::vector<std::string> broken;
  if (stillHeld > 0) broken.push_back(std::to_string(stillHeld) + " late write(s) still held when every run had ended");
  const nctest::fakeDomain final = *fake.domain(domainName);
  for (const auto& f : fixed)
    if (std::ranges::none_of(final.Hosts, [&](const auto& h) { return h.Name == f.Name && h.Type == f.Type; }))
      broken.push_back("the untouched record " + f.Type + " " + f.Name + " was lost");
  for (auto& b : lostOrComeBack(done, dir.path, final.Hosts)) broken.push_back(std::move(b));
  for (const auto& r : done) {
    if (r.plan.what == verb::ensure && r.ok && !everWritten.contains(r.target))
      broken.push_back("run " + std::to_string(r.plan.n) + " said it ensured " + r.target + ", which was never written");
    // A write Namecheap made, or holds to make later, is never called failed.
    const callsOfRun w = byRun.contains(r.plan.n) ? byRun.at(r.plan.n) : callsOfRun{};
    if (!r.killed && !r.ok && r.text.starts_with("The write to") && r.text.find(" failed (") != std::string::npos &&
        (w.carried || w.held))
      broken.push_back("run " + std::to_string(r.plan.n) + " called a write failed that was or may yet be made");
    for (const auto& b : r.backups)
      if (!fs::exists(fs::path(dir.path) / "namecheap-backups" / domainName / (b + ".json")))
        broken.push_back("run " + std::to_string(r.plan.n) + " announced backup " + b + ", which is not there");
  }
  std::vector<std::chrono::system_clock::time_point> arrivals;
  for (const auto& c : fake.calls()) arrivals.push_back(c.at);
  const std::size_t busiest = busiestMinute(arrivals);
  if (busiest > 20) broken.push_back("a minute held " + std::to_string(busiest) + " calls at Namecheap");

  int killed = 0, ok = 0;
  std::map<std::string, int> byKind;
  for (const auto& r : done) {
    killed += r.killed ? 1 : 0;
    ok += !r.killed && r.ok ? 1 : 0;
    if (!r.killed && !r.ok) ++byKind[failureKind(r.text)];
  }
  const int notKilled = static_cast<int>(done.size()) - killed;
  std::cout << "\nseed " << opt->seed << ", " << done.size() << " runs (" << killed << " killed) in " << took.count()
            << " s, " << arrivals.size() << " calls (" << faulted << " of the " << calls
            << " that met the plan faulted, " << lateChosen << " writes held late, " << landed.load()
            << " of them landed while runs waited), at most " << busiest << " in a minute\n";
  std::ostringstream share;
  share.precision(1);
  share << std::fixed << (notKilled > 0 ? 100.0 * ok / notKilled : 0.0);
  std::cout << "ended ok: " << ok << " of " << notKilled << " not killed (" << share.str() << "%)\n";
  for (const auto& [kind, n] : byKind) std::cout << "  failed, " << kind << ": " << n << "\n";
  std::map<std::string, std::size_t> callsFrom;  // by address
  for (const auto& c : fake.calls()) ++callsFrom[c.param("ClientIp").value_or("")];
  for (const auto& r : done) {
    if (r.killed || r.ok) continue;
    std::string met;
    for (const auto& c : byRun[r.plan.n].met) met += (met.empty() ? "" : ", ") + c;
    // A call over the fake's own limit is answered HTTP 405 before the plan sees it.
    if (const std::size_t over = callsFrom[addressOf(r.plan.n)] - byRun[r.plan.n].met.size(); over > 0)
      met += ", and " + std::to_string(over) + " over the account's limit (HTTP 405)";
    std::cout << "  run " << r.plan.n << " (" << r.line << "): " << failureKind(r.text) << "; its calls: " << met
              << "\n    " << r.text << "\n";
  }
  for (const auto& b : broken) std::cout << "BROKEN: " << b << "\n";
  return broken.empty() ? 0 : 1;
}
