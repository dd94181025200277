// Whether records are served: the `check` command and the confirmation after
// a write, both asking each authoritative name server directly.
#include "live.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <tuple>
#include <utility>

#include "lookup.h"
#include "plugin.h"
#include "text.h"
#include "wait_bounds.h"

namespace nc {

namespace {

std::string servedList(const std::vector<rr>& records) {
  std::vector<std::string> parts;
  for (const auto& r : records) parts.push_back(servedString(r));
  return join(parts, "; ");
}

}  // namespace

// --- The servers of a domain ----------------------------------------------------------------

void plugin::lookAhead(std::string_view domain) {
  // In sandbox mode no change is confirmed on the name servers.
  if (cfg.Sandbox) return;
  if (!live.authLookups || !env.findAuthServers || live.authLookups->lookups.contains(std::string(domain))) return;
  live.authLookups->lookups.emplace(
      std::string(domain),
      startLookup<serverList>([find = env.findAuthServers, d = std::string(domain)] { return find(d); }));
}

serverList plugin::authServers(std::string_view domainView) {
  const std::string domain(domainView);
  // A missing finder finds nothing (a run always has one; a plugin built by
  // hand may not).
  auto find = [&] { return env.findAuthServers ? env.findAuthServers(domain) : serverList(std::vector<nameServer>{}); };
  // Built in place: g++ 12's std::expected mishandles an assignment that
  // turns a value into an error.
  const serverList found = [&]() -> serverList {
    if (!live.authLookups) return find();
    // The finder bounds its own look-ups.
    if (auto begun = live.authLookups->lookups.find(domain); begun != live.authLookups->lookups.end())
      return awaitLookup(*begun->second);
    auto done = std::make_shared<pendingLookup<serverList>>();
    done->value.emplace(find());
    live.authLookups->lookups.emplace(domain, done);
    return *done->value;
  }();
  if (found && found->empty()) return std::unexpected(std::string("none was found"));
  return found;
}

std::string servedString(const rr& r) {
  return recordWords(typeName(r.Type), std::nullopt, r.Value, r.Pref, r.TTL);
}

// --- check ---------------------------------------------------------------------------

namespace {

// What check asks about: the name in full, and the type by name and number.
struct checkQuestion {
  std::string domain;
  std::string type;
  std::string name;
  std::uint16_t code = 0;
};

// The arguments, refused in the order the usage names them.
result<checkQuestion> readCheckArgs(plugin& p, const std::vector<std::string>& args) {
  auto domainResult = p.domainArg(args, "check <domain> <host> <type>", 3, 3);
  if (!domainResult) return std::unexpected(domainResult.error());
  const std::string domain = *domainResult;
  if (!p.cfg.listed(domain)) return std::unexpected(notListed(domain));

  const std::string host = normaliseHost(args[1], domain);
  if (auto problem = checkHost(host)) return refuse(std::move(*problem));

  const std::string type = upper(args[2]);
  if (!descriptor(type).asked) {
    // The host before the type, the other way round from ensure and remove:
    // a type given as the host, and the type a host, are most likely swapped.
    if (const std::string swapped = normaliseHost(args[2], domain);
        descriptor(upper(args[1])).asked && !checkHost(swapped))
      return refuse(refusedFor(
          format("check takes the host before the type, the other way round from ensure and remove: send `check %s "
                 "%s %s`",
                 domain, swapped, upper(args[1]))));
    return refuse(
        refusedFor(format("check asks for %s records, not %s", typeList(&typeDescriptor::asked, " or "), args[2])));
  }
  return checkQuestion{domain, type, fqdn(host, domain), askedCode(descriptor(type))};
}

// Every server is asked at once for the name and for the zone's SOA, so that
// the SOA costs no round trip of its own. The answers come in pairs, one pair
// per server in the servers' order.
std::vector<serverAnswer> askNameAndSOA(const std::vector<nameServer>& servers, const checkQuestion& q,
                                        std::chrono::milliseconds timeout) {
  std::vector<question> questions;
  for (const auto& server : servers) {
    questions.push_back({server.Name, server.Addr, q.name, q.code});
    questions.push_back({server.Name, server.Addr, q.domain, soaCode});
  }
  return askTogether(std::move(questions), timeout);
}

// What one server's answers show.
struct serverJudgement {
  enum class kind { noAnswer, served, otherTypes, noSuchName, noRecord };
  std::string server;
  kind Kind = kind::noAnswer;
  std::string failure;                    // noAnswer: why
  std::vector<rr> records;                // served: the records; otherTypes: what the name holds
  std::vector<long long> negativeTTLs;    // from the SOA, when the server answered the name
};

serverJudgement judgeAnswer(const nameServer& server, const serverAnswer& answer, const serverAnswer& soa) {
  serverJudgement j;
  j.server = server.Name;
  if (answer.Err) {
    j.failure = dnsFailureText(*answer.Err);
    return j;
  }
  if (!answer.Records.empty()) {
    j.Kind = serverJudgement::kind::served;
    j.records = answer.Records;
  } else if (!answer.Other.empty()) {
    j.Kind = serverJudgement::kind::otherTypes;
    j.records = answer.Other;
  } else {
    j.Kind = answer.NoName ? serverJudgement::kind::noSuchName : serverJudgement::kind::noRecord;
  }
  // An SOA answer counts only from a server that answered the name; a failed
  // or empty one only thins out the negative-TTL line.
  for (const auto& r : soa.Records) j.negativeTTLs.push_back(negativeTTL(r));
  return j;
}

std::string serverLine(const serverJudgement& j, std::string_view type) {
  using kind = serverJudgement::kind;
  switch (j.Kind) {
    case kind::noAnswer: return format("\n  %s: no answer (%s)", j.server, j.failure);
    case kind::served: return format("\n  %s: %s", j.server, servedList(j.records));
    case kind::otherTypes:
      return format("\n  %s: serves no %s record; the name holds %s", j.server, type, servedList(j.records));
    case kind::noSuchName: return format("\n  %s: serves nothing - no such name (NXDOMAIN)", j.server);
    case kind::noRecord: return format("\n  %s: serves nothing - the name exists but holds no %s record", j.server, type);
  }
  return {};
}

// One TTL when every server gives the same, else each server's.
std::string negativeTTLLine(const std::vector<serverJudgement>& judged) {
  std::vector<std::string> items;
  std::vector<long long> distinct;
  for (const auto& j : judged)
    for (long long ttl : j.negativeTTLs) {
      items.push_back(format("%s %d s", j.server, ttl));
      if (std::find(distinct.begin(), distinct.end(), ttl) == distinct.end()) distinct.push_back(ttl);
    }
  if (items.empty()) return "\nNegative TTL: no name server answered the zone's SOA.";
  if (distinct.size() == 1)
    return format(
        "\nNegative TTL (from the SOA): %d s. A look-up of a name before it exists is cached as no such name for up to "
        "that long by whatever resolver asked.",
        distinct.front());
  return format(
      "\nNegative TTL (from the SOA): %s. A look-up of a name before it exists is cached as no such name for up to "
      "that long by whatever resolver asked.",
      join(items, ", "));
}

std::string renderCheck(const checkQuestion& q, const std::vector<serverJudgement>& judged) {
  std::string report =
      format("%s %s on %s's name servers, asked directly (this changes nothing):", q.type, q.name, q.domain);
  std::vector<std::string> notServed;
  for (const auto& j : judged) {
    report += serverLine(j, q.type);
    if (j.Kind != serverJudgement::kind::served) notServed.push_back(j.server);
  }
  report += negativeTTLLine(judged);
  if (notServed.empty())
    report += "\nServed by every name server: live on the name servers.";
  else
    report += format("\nNot served by %s.", join(notServed, " and "));
  return report;
}

}  // namespace

result<std::string> plugin::check(const std::vector<std::string>& args) {
  auto asked = readCheckArgs(*this, args);
  if (!asked) return std::unexpected(asked.error());
  const checkQuestion& q = *asked;

  // The sandbox's domains are not delegated in public DNS: whatever the
  // domain's public name servers answered would not be the sandbox's records.
  if (cfg.Sandbox)
    return refuse(refusedFor(
        format("this member is in sandbox mode, and changes made in Namecheap's sandbox are not served by public name "
               "servers: the sandbox's domains are not delegated there, so what %s's public name servers answer is "
               "not the sandbox's records (it may be another account's). `list %s` shows what the sandbox holds",
               q.domain, q.domain)));

  auto servers = authServers(q.domain);
  if (!servers)
    return refuse(refusedFor(
        format("%s's name servers could not be found (%s), so nothing could be asked", q.domain, servers.error())));

  const auto answers = askNameAndSOA(*servers, q, env.dnsTimeout);
  std::vector<serverJudgement> judged;
  for (std::size_t i = 0; i < servers->size(); ++i)
    judged.push_back(judgeAnswer((*servers)[i], answers[2 * i], answers[2 * i + 1]));

  if (std::all_of(judged.begin(), judged.end(),
                  [](const serverJudgement& j) { return j.Kind == serverJudgement::kind::noAnswer; }))
    return refuse(refusedFor(format("none of %s's name servers (%s) answered, so nothing is known about %s %s",
                                    q.domain, join(serverNames(*servers), ", "), q.type, q.name)));
  return renderCheck(q, judged);
}

// --- The confirmation -------------------------------------------------------------------

namespace {

// How late after the deadline the pass that follows a pause cut at the
// deadline may still begin: a real sleep ends a little after the time it was
// given, and that pass is the last look at the servers.
constexpr std::chrono::milliseconds sleepOvershoot{100};

// The expectations the name servers are asked about, by position in the
// edits' order: those of a type they are asked for.
std::vector<std::size_t> askedAbout(const std::vector<expectation>& wanted) {
  std::vector<std::size_t> asked;
  for (std::size_t i = 0; i < wanted.size(); ++i)
    if (descriptor(wanted[i].r.Type).asked) asked.push_back(i);
  return asked;
}

// What this confirmation may spend asking: what the run's confirmations have
// left, and at most one confirmation's limit.
std::chrono::nanoseconds budgetLeft(std::chrono::nanoseconds waited) {
  return std::clamp<std::chrono::nanoseconds>(confirmationsBound - waited, std::chrono::nanoseconds{0},
                                              confirmationBound);
}

// The questions of one pass: one per server, name and type, however many
// pending expectations share it, and where each stands among them.
struct passQuestions {
  using key = std::tuple<std::string, std::string, std::uint16_t>;
  std::map<key, std::size_t> at;
  std::vector<question> questions;

  [[nodiscard]] std::size_t of(const nameServer& server, const std::string& name, std::uint16_t code) const {
    return at.at(key{server.Name, name, code});
  }
};

passQuestions questionsFor(const std::vector<expectation>& wanted, const std::vector<std::size_t>& pending,
                           const std::vector<nameServer>& servers, const std::string& domain) {
  passQuestions pass;
  for (std::size_t i : pending) {
    const std::string name = fqdn(wanted[i].r.Host, domain);
    const std::uint16_t code = askedCode(descriptor(wanted[i].r.Type));
    for (const auto& server : servers)
      if (pass.at.try_emplace(passQuestions::key{server.Name, name, code}, pass.questions.size()).second)
        pass.questions.push_back({server.Name, server.Addr, name, code});
  }
  return pass;
}

// What one pass found: the expectations still pending, in order, and for
// each server (in the servers' order) how many of those asked about in the
// pass it answers as expected, or why it gave no answer to one.
struct passResult {
  std::vector<std::size_t> pending;
  std::vector<std::size_t> asExpected;
  std::vector<std::string> noAnswer;  // empty for a server that answered every question
};

// Each pending expectation judged by one pass's answers: live once every
// server answers as it expects (the record served, or no longer served),
// else the servers that lag, with why a server gave no answer.
passResult judgePass(std::vector<expectation>& wanted, const std::vector<std::size_t>& pending,
                     const std::vector<nameServer>& servers, const std::string& domain, const passQuestions& pass,
                     const std::vector<serverAnswer>& answers) {
  passResult judged{{}, std::vector<std::size_t>(servers.size()), std::vector<std::string>(servers.size())};
  for (std::size_t i : pending) {
    expectation& e = wanted[i];
    e.lagging.clear();
    const std::string name = fqdn(e.r.Host, domain);
    const std::uint16_t code = askedCode(descriptor(e.r.Type));
    for (std::size_t s = 0; s < servers.size(); ++s) {
      const nameServer& server = servers[s];
      const serverAnswer& answer = answers[pass.of(server, name, code)];
      if (answer.Err) {
        judged.noAnswer[s] = dnsFailureText(*answer.Err);
        e.lagging.push_back({server.Name, judged.noAnswer[s]});
        continue;
      }
      const bool served = std::any_of(answer.Records.begin(), answer.Records.end(),
                                      [&](const rr& r) { return servedMatches(e.r, e.checkTTL, r); });
      if (served != e.present)
        e.lagging.push_back({server.Name, {}});
      else
        ++judged.asExpected[s];
    }
    e.live = e.lagging.empty();
    if (!e.live) judged.pending.push_back(i);
  }
  return judged;
}

// One pass over the pending expectations. Every question of the pass is
// asked at once; nothing is carried into the next pass.
passResult askPass(std::vector<expectation>& wanted, const std::vector<std::size_t>& pending,
                   const std::vector<nameServer>& servers, const std::string& domain,
                   std::chrono::milliseconds timeout, std::chrono::milliseconds within) {
  passQuestions pass = questionsFor(wanted, pending, servers, domain);
  const std::vector<serverAnswer> answers = askTogether(std::move(pass.questions), timeout, within);
  return judgePass(wanted, pending, servers, domain, pass, answers);
}

// The line between two passes, so that a person or the platform watching
// sees the confirmation alive: how many of the records each server answers
// as the change has them so far (those live in an earlier pass counted for
// every server), and when it asks again.
std::string passLine(std::string_view domain, const std::vector<nameServer>& servers, const passResult& pass,
                     std::size_t liveBefore, std::size_t asked, std::chrono::nanoseconds pause) {
  std::vector<std::string> each;
  for (std::size_t s = 0; s < servers.size(); ++s) {
    const std::size_t served = liveBefore + pass.asExpected[s];
    std::string words = each.empty() ? format("%s serves %d of %d record(s) as the change has them", servers[s].Name,
                                              served, asked)
                                     : format("%s %d of %d", servers[s].Name, served, asked);
    if (!pass.noAnswer[s].empty()) words += format(" (no answer: %s)", pass.noAnswer[s]);
    each.push_back(std::move(words));
  }
  return format("%s's name servers so far: %s; asking again in %s", domain, join(each, ", "),
                waitWords(std::chrono::ceil<std::chrono::seconds>(pause)));
}

// Passes over the pending expectations, a pause between two, until each is
// served as expected or the budget is spent; gives the time spent. Every
// bound is measured on the monotonic clock: a wall clock set back or forward
// during the passes must neither stretch nor cut them.
std::chrono::nanoseconds askWithin(clock& time, const std::function<void(std::string_view)>& say,
                                   std::vector<expectation>& wanted, std::vector<std::size_t> pending,
                                   const std::vector<nameServer>& servers, const std::string& domain,
                                   std::chrono::milliseconds timeout, std::chrono::nanoseconds budget) {
  const std::size_t asked = pending.size();
  const steadyPoint start = time.monotonic();
  const steadyPoint deadline = start + std::chrono::duration_cast<steadyPoint::duration>(budget);
  for (bool firstPass = true; !pending.empty(); firstPass = false) {
    // The first pass always runs, so that every record gets its verdict even
    // with no budget left; a later one does not begin after the deadline (and
    // a sleep's overshoot), so that a confirmation ends at most one exchange
    // late.
    if (!firstPass && time.monotonic() > deadline + sleepOvershoot) break;
    // However many questions a pass holds, none begins after the deadline
    // (but the first ones, so that a pass with no budget left still looks),
    // so that a pass too ends at most one exchange late.
    const auto within = std::max(std::chrono::ceil<std::chrono::milliseconds>(deadline - time.monotonic()),
                                 std::chrono::milliseconds{0});
    const std::size_t liveBefore = asked - pending.size();
    const passResult pass = askPass(wanted, pending, servers, domain, timeout, within);
    pending = pass.pending;
    if (pending.empty()) break;
    const steadyPoint now = time.monotonic();
    if (now >= deadline) break;
    // The pause ends at the deadline at the latest, so that the last pass
    // looks then rather than a pause later.
    const std::chrono::nanoseconds pause = std::min<std::chrono::nanoseconds>(confirmationPause, deadline - now);
    say(passLine(domain, servers, pass, liveBefore, asked, pause));
    time.sleep(pause);
  }
  return time.monotonic() - start;
}

}  // namespace

std::vector<expectation> expectations(const change& c) {
  std::vector<expectation> out;
  for (edit& e : edits(c)) {
    expectation& x = out.emplace_back();
    x.kind = e.kind;
    x.present = e.kind != editKind::removed;
    // A changed record that matches its old form differs only in its TTL,
    // which the servers must then serve.
    x.checkTTL = e.old && same(*e.old, e.r);
    x.r = std::move(e.r);
    x.old = std::move(e.old);
  }
  return out;
}

bool servedMatches(const record& r, bool checkTTL, const rr& served) {
  const typeDescriptor& type = descriptor(r.Type);
  if (askedCode(type) == 0 || served.Type != askedCode(type)) return false;
  if (type.preference && served.Pref != r.MXPref) return false;
  // The servers serve the TTL as written: a TTL of 0 as the automatic one.
  if (checkTTL && static_cast<long long>(served.TTL) != writtenTTL(r)) return false;
  // The records Namecheap serves for it hold values of their own: being
  // answered is all that counts.
  if (!type.servedAs.empty()) return true;
  // An address is the same in any of its text forms, and served in one.
  if (type.wire == wireForm::address) {
    auto want = parseIP(r.Value);
    auto got = parseIP(served.Value);
    return want && got && *want == *got;
  }
  return sameValue(r.Type, r.Value, served.Value);
}

confirmation plugin::confirm(std::string_view domainView, const change& c) {
  const std::string domain(domainView);
  confirmation confirmed;
  confirmed.expected = expectations(c);
  if (cfg.Sandbox) {
    confirmed.skipped = notAsked::sandbox;
    return confirmed;
  }
  auto servers = authServers(domain);
  if (!servers) {
    confirmed.skipped = notAsked::noServers;
    confirmed.noServersBecause = servers.error();
    return confirmed;
  }

  const std::vector<std::size_t> pending = askedAbout(confirmed.expected);
  confirmed.servers = serverNames(*servers);
  confirmed.budget = budgetLeft(live.waited);
  if (!pending.empty())
    progress(format("asking %s's name servers for %d record(s), for up to %s", domain, pending.size(),
                    waitWords(confirmed.budget)));
  live.waited += askWithin(
      time, [this](std::string_view status) { progress(status); }, confirmed.expected, pending, *servers, domain,
      env.dnsTimeout, confirmed.budget);
  return confirmed;
}

}  // namespace nc
