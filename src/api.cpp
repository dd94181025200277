// Namecheap's XML API: the envelope, the form, `call` and `address`, and the
// three commands built on them.
#include "api.h"

#include <expat.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <map>

#include "api_http.h"
#include "clock.h"
#include "text.h"
#include "tries.h"
#include "wait_bounds.h"

namespace nc {

namespace {

constexpr std::size_t addressLimit = 256;
// The account's domains are read in pages of 100, so at most 5,000 domains:
// each page is a paced call, and an answer that keeps promising more domains
// must not keep the run calling for ever.
constexpr int maxListPages = 50;

// --- Reading the envelope ----------------------------------------------------

std::string_view localName(const char* name) {
  std::string_view n(name);
  const auto colon = n.rfind(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// Expat hands attributes over as name, value, name, value, ..., null.
std::string attribute(const char** atts, std::string_view name) {
  for (; *atts; atts += 2)
    if (localName(atts[0]) == name) return atts[1];
  return {};
}

// What an open element is to the envelope. Only the first CommandResponse
// of the root counts, and in it only the first of each result element, the
// first Paging and the first of each of its counts.
enum class role : unsigned char { other, root, errors, error, command, hosts, list, paging, count };

struct envelopeReader {
  XML_Parser parser = nullptr;
  apiResponse r;
  std::vector<role> open;
  std::string countText;       // character data of the open paging count
  long long* count = nullptr;  // where that count goes
  bool command = false, hosts = false, setHosts = false, list = false, paging = false;
  bool total = false, current = false, size = false;
  bool failed = false;
  // Running out of memory in a handler: kept here, since no exception may
  // unwind through expat, and thrown again once the parser has returned.
  std::exception_ptr thrown;

  void fail() {
    failed = true;
    XML_StopParser(parser, XML_FALSE);
  }
  void failWith(std::exception_ptr e) {
    thrown = std::move(e);
    fail();
  }
};

role startCount(envelopeReader& e, bool& seen, long long& field) {
  if (seen) return role::other;
  seen = true;
  e.count = &field;
  e.countText.clear();
  return role::count;
}

role roleOf(envelopeReader& e, std::string_view name, const char** atts) {
  if (e.open.empty()) {
    e.r.Status = attribute(atts, "Status");
    return role::root;
  }
  auto& out = e.r.CommandResponse;
  switch (e.open.back()) {
    case role::root:
      if (name == "Errors") return role::errors;
      if (name == "CommandResponse" && !e.command) {
        e.command = true;
        return role::command;
      }
      return role::other;
    case role::errors:
      if (name != "Error") return role::other;
      e.r.Errors.push_back({attribute(atts, "Number"), ""});
      return role::error;
    case role::command:
      if (name == "DomainDNSGetHostsResult" && !e.hosts) {
        e.hosts = true;
        out.Hosts.Domain = attribute(atts, "Domain");
        out.Hosts.EmailType = attribute(atts, "EmailType");
        out.Hosts.IsUsingOurDNS = attribute(atts, "IsUsingOurDNS");
        return role::hosts;
      }
      if (name == "DomainDNSSetHostsResult" && !e.setHosts) {
        e.setHosts = true;
        out.SetHosts.IsSuccess = attribute(atts, "IsSuccess");
        return role::other;
      }
      if (name == "DomainGetListResult" && !e.list) {
        e.list = true;
        return role::list;
      }
      if (name == "Paging" && !e.paging) {
        e.paging = true;
        return role::paging;
      }
      return role::other;
    case role::hosts:
      if (name == "host")
        out.Hosts.Hosts.push_back({attribute(atts, "Name"), attribute(atts, "Type"), attribute(atts, "Address"),
                                   attribute(atts, "MXPref"), attribute(atts, "TTL"),
                                   attribute(atts, "IsDDNSEnabled")});
      return role::other;
    case role::list:
      if (name == "Domain") out.Domains.push_back({attribute(atts, "Name"), attribute(atts, "IsOurDNS")});
      return role::other;
    case role::paging:
      if (name == "TotalItems") return startCount(e, e.total, out.Paging.TotalItems);
      if (name == "CurrentPage") return startCount(e, e.current, out.Paging.CurrentPage);
      if (name == "PageSize") return startCount(e, e.size, out.Paging.PageSize);
      return role::other;
    case role::error:
    case role::count:
    case role::other:
      return role::other;
  }
  return role::other;
}

// Expat may still report the rest of the token in hand after a stop; a
// failed reader takes nothing more.
void XMLCALL onStart(void* data, const XML_Char* name, const XML_Char** atts) {
  auto& e = *static_cast<envelopeReader*>(data);
  if (e.failed) return;
  try {
    e.open.push_back(roleOf(e, localName(name), atts));
  } catch (...) {
    e.failWith(std::current_exception());
  }
}

// Only an element's own character data counts (CDATA sections included),
// not that of elements inside it.
void XMLCALL onText(void* data, const XML_Char* text, int length) {
  auto& e = *static_cast<envelopeReader*>(data);
  if (e.failed) return;
  const std::string_view part(text, static_cast<std::size_t>(length));
  try {
    if (e.open.back() == role::error) e.r.Errors.back().Message += part;
    if (e.open.back() == role::count) e.countText += part;
  } catch (...) {
    e.failWith(std::current_exception());
  }
}

// An absent or empty count reads as 0; anything but an integer is an error.
void XMLCALL onEnd(void* data, const XML_Char*) {
  auto& e = *static_cast<envelopeReader*>(data);
  if (e.failed) return;
  if (e.open.back() == role::count) {
    const std::string_view text = trim(e.countText);
    if (!text.empty()) {
      const auto n = parseInteger(text);
      if (!n) return e.fail();
      *e.count = *n;
    }
  }
  e.open.pop_back();
}

// Namecheap never sends a document type declaration, and without one no
// entity can be declared, so no answer expands beyond its own bytes.
void XMLCALL onDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  static_cast<envelopeReader*>(data)->fail();
}

bool validUtf8Text(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const rune r = decodeRune(s, i);
    if (!r.valid) return false;
    i += r.len;
  }
  return true;
}

// --- The form ----------------------------------------------------------------

bool isTrue(std::string_view flag) { return equalFold(flag, "true"); }

// --- Trying again ------------------------------------------------------------

// Namecheap counts its limit over a minute: a minute after a refused call,
// every call that stood in its window has left it.
constexpr std::chrono::seconds limitWindow{60};
// Namecheap's older answer to a call over its limit.
constexpr std::string_view tooManyRequests = "500000";

bool limited(const apiError& e) { return e.Failure == callFailure::callLimit; }

// "getHosts" of "namecheap.domains.dns.getHosts".
std::string_view shortName(std::string_view command) {
  const auto dot = command.rfind('.');
  return dot == std::string_view::npos ? command : command.substr(dot + 1);
}

// The deadline of a try of the call: the end of the command's bound, or of
// the request's where that comes first, less the room the try needs once it
// has begun. A read needs its exchange; a write its exchange and, should its
// answer be lost, the whole wait for a late write and one read after it; a
// change's read before its backup the read's and the write's room, so that a
// change that could not be written and settled is refused before its backup.
callDeadline deadlineOf(client& c, bool writes) {
  const steadyPoint now = c.pace.time.monotonic();
  if (!c.requestEnds) c.requestEnds = now + requestBound.length;
  if (!c.commandEnds) c.commandEnds = now + commandBound.length;
  const bool requestFirst = *c.requestEnds < *c.commandEnds;
  const steadyPoint ends = requestFirst ? *c.requestEnds : *c.commandEnds;
  const std::chrono::nanoseconds written = c.access.timeout + lateWriteBound + c.access.timeout;
  std::chrono::nanoseconds room = writes ? written : std::chrono::nanoseconds(c.access.timeout);
  if (!writes && c.changing && !c.pace.pastBackup) room += written;
  return {ends - room, requestFirst ? &requestBound : &commandBound};
}

// A failed try worth another: why, for the progress line before the wait,
// and the wait where it is not the next of `retryWaits`.
struct worthAgain {
  std::string why;
  std::optional<std::chrono::nanoseconds> wait = std::nullopt;
};

// The one loop of tries again: up to `maxTries` of `attempt`, each later one
// only after a failure that `worth(failure, last)` finds worth another (told
// whether that try was the last, after which none follows), and after its
// wait with one progress line (`said(wait, why)`). A wait after which the
// next try could not go out in time ends the tries with `late(wait)`'s
// failure instead.
template <class Attempt, class Worth, class Late, class Said>
auto tryWhileWorth(const waiting& wait, Attempt attempt, Worth worth, Late late, Said said) -> decltype(attempt()) {
  for (std::size_t tried = 0;; ++tried) {
    auto got = attempt();
    if (got) return got;
    const bool last = tried + 1 == maxTries;
    const std::optional<worthAgain> again = worth(got.error(), last);
    if (last || !again) return got;
    const std::chrono::nanoseconds before = again->wait.value_or(retryWaits[tried]);
    if (auto missed = late(before)) return std::unexpected(std::move(*missed));
    wait.progress(said(before, again->why));
    wait.pause(before);
  }
}

// The tries of the call, the later ones only after a failure that `again`
// accepts, and each only while it can begin by its deadline: a try that
// could not, or whose wait for room or before it would pass the deadline, is
// not made. The refusal of `address` has been tried already. A call limit
// that outlasts the tries is kept for the rest of the run: when it outlasts a
// minute's waits it is the hour's or the day's, and every later call would
// only be refused again.
template <class Again>
result<apiResponse> tryCall(client& c, std::string_view command, const formParams& params, bool writes,
                            Again again) {
  const callDeadline deadline = deadlineOf(c, writes);
  // Past a call limit that outlasted an earlier call's tries, whatever its
  // deadline, the call ends with that limit at once.
  if (c.stillLimited) return std::unexpected(*c.stillLimited);
  const auto attempt = [&]() -> result<apiResponse> {
    if (c.pace.time.monotonic() > deadline.latestStart) return std::unexpected(deadline.missed());
    c.pace.deadline = deadline;
    auto answer = c.call(command, params);
    c.pace.deadline.reset();
    return answer;
  };
  const auto worth = [&](const error& failed, bool last) -> std::optional<worthAgain> {
    const apiError* e = asApiError(failed);
    if (e == nullptr || e->Failure == callFailure::overBudget || e->Failure == callFailure::outOfTime)
      return std::nullopt;
    if (last && limited(*e)) c.stillLimited = *e;
    if (!again(*e)) return std::nullopt;
    if (limited(*e)) return worthAgain{e->Error(), limitWindow};
    return worthAgain{e->Error()};
  };
  const auto late = [&](std::chrono::nanoseconds wait) -> std::optional<error> {
    if (c.pace.time.monotonic() + wait > deadline.latestStart) return deadline.missed();
    return std::nullopt;
  };
  const auto said = [&](std::chrono::nanoseconds wait, std::string_view why) {
    return format("waiting %s before calling %s again (%s)", durationText(wait), shortName(command), why);
  };
  return tryWhileWorth(c.pace.wait, attempt, worth, late, said);
}

// One question to the address service: the IPv4 address it answered, or
// why asking again may find it, empty when it would not.
std::expected<std::string, std::string> askAddressService(const apiAccess& access) {
  const httpAnswer answer = httpExchange({.url = access.addressService,
                                          .post = false,
                                          .form = {},
                                          .limit = addressLimit,
                                          .caFile = access.caFile,
                                          .timeout = access.timeout,
                                          .onSend = {},
                                          .onEnd = {},
                                          .fresh = false,
                                          .whileWaiting = {}});
  // A body that broke off is no failure of its own: what arrived is used.
  if (answer.reached && answer.status == 200) {
    const auto ip = parseIP(trim(answer.body));
    // Namecheap's allow-list and its ClientIp parameter hold IPv4 addresses only.
    if (ip && ip->isIPv4()) return ipText(*ip);
  }
  // Only a fault that passes is worth asking again; an answer that is no
  // IPv4 address would be the same the next time.
  if (!answer.reached) return std::unexpected("it could not be reached");
  if (answer.status >= 500 && answer.status <= 599)
    return std::unexpected(format("it answered HTTP %d", answer.status));
  if (answer.status == 200 && answer.readFailed) return std::unexpected("its answer broke off");
  return std::unexpected("");
}

}  // namespace

apiError callDeadline::missed() const {
  apiError e = callFailed(callFailure::outOfTime, callOutcome::notSent);
  e.Bound = bound;
  return e;
}

std::optional<apiResponse> decodeEnvelope(std::string_view body) {
  if (!validUtf8Text(body)) return std::nullopt;
  // The encoding given to the parser overrides whatever the body declares,
  // so a declaration can never make the same bytes read as other text.
  const std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(XML_ParserCreate("UTF-8"),
                                                                            XML_ParserFree);
  if (!parser) return std::nullopt;
  envelopeReader e;
  e.parser = parser.get();
  XML_SetUserData(parser.get(), &e);
  XML_SetElementHandler(parser.get(), onStart, onEnd);
  XML_SetCharacterDataHandler(parser.get(), onText);
  XML_SetStartDoctypeDeclHandler(parser.get(), onDoctype);

  // Expat takes its input's length as an int; any body is fed in pieces.
  constexpr std::size_t piece = 1 << 20;
  do {
    const std::size_t n = std::min(piece, body.size());
    const bool last = n == body.size();
    const auto status = XML_Parse(parser.get(), body.data(), static_cast<int>(n), last ? XML_TRUE : XML_FALSE);
    if (e.thrown) std::rethrow_exception(e.thrown);
    if (status != XML_STATUS_OK || e.failed) return std::nullopt;
    body.remove_prefix(n);
  } while (!body.empty());
  return std::move(e.r);
}

std::string formBody(const formParams& params) {
  std::vector<const std::pair<std::string, std::string>*> sorted;
  sorted.reserve(params.size());
  for (const auto& p : params) sorted.push_back(&p);
  std::stable_sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
  std::string body;
  for (const auto* p : sorted) {
    if (!body.empty()) body += '&';
    urlEncode(body, p->first);
    body += '=';
    urlEncode(body, p->second);
  }
  return body;
}

std::pair<std::string, std::string> splitDomain(std::string_view domain) {
  const auto dot = domain.find('.');
  if (dot == std::string_view::npos) return {std::string(domain), ""};
  return {std::string(domain.substr(0, dot)), std::string(domain.substr(dot + 1))};
}

formParams setHostsParams(std::string_view domain, std::string_view emailType, const std::vector<record>& records) {
  auto [sld, tld] = splitDomain(domain);
  formParams params{{"SLD", sld}, {"TLD", tld}};
  if (!emailType.empty()) params.emplace_back("EmailType", std::string(emailType));
  for (std::size_t i = 0; i < records.size(); ++i) {
    const record& r = records[i];
    const std::string n = std::to_string(i + 1);
    // Each record goes back as Namecheap holds it: a host written in another
    // form would be another name, served elsewhere.
    params.emplace_back("HostName" + n, r.heldHost());
    params.emplace_back("RecordType" + n, r.Type);
    params.emplace_back("Address" + n, writtenValue(r));
    params.emplace_back("TTL" + n, std::to_string(writtenTTL(r)));
    if (descriptor(r.Type).preference) params.emplace_back("MXPref" + n, std::to_string(r.MXPref));
  }
  return params;
}

// --- The client --------------------------------------------------------------

// The HTTP client is set up with the run's client, not on its first call,
// so that a call's request leaves as soon as the pacing has logged it.
client::client(apiAccess runAccess, pacing runPacing) : access(std::move(runAccess)), pace(std::move(runPacing)) {
  prepareHttpExchange();
}

addressSource addressSourceOf(std::string_view connection, std::string_view setting) {
  if (!connection.empty()) return addressSource::connection;
  if (!setting.empty()) return addressSource::setting;
  return addressSource::service;
}

result<std::string> client::address() {
  if (!access.givenIP.empty()) return access.givenIP;
  if (!clientIP.empty()) return clientIP;

  const auto worth = [](const std::string& why, bool) -> std::optional<worthAgain> {
    if (why.empty()) return std::nullopt;
    return worthAgain{why};
  };
  // The call it is for must still go out by its deadline.
  const auto late = [this](std::chrono::nanoseconds wait) -> std::optional<std::string> {
    if (pace.deadline && pace.time.monotonic() + wait + access.timeout > pace.deadline->latestStart) return "";
    return std::nullopt;
  };
  const auto said = [](std::chrono::nanoseconds wait, std::string_view why) {
    return format("waiting %s before asking the address service again (%s)", durationText(wait), why);
  };
  auto found = tryWhileWorth(pace.wait, [this] { return askAddressService(access); }, worth, late, said);
  if (!found)
    return refuse(refusedAs(
        "This computer's internet address could not be found from the address service; a person sets it as the "
        "Whitelisted IP of the namecheap connection in Team settings, Connections."));
  clientIP = std::move(*found);
  return clientIP;
}

// A connection idle for longer than this (across a wait of the pacing or
// before a try again, say) is not used again: a server that closed it
// meanwhile would make libcurl send the request a second time, and that
// resend may find no room in the call log.
constexpr std::chrono::milliseconds idleReuse{500};

// How often an exchange that lasts tells those waiting for the domain's lock
// that its holder is alive.
constexpr std::chrono::milliseconds aliveEvery{500};

result<apiResponse> client::call(std::string_view command, const formParams& params) {
  auto ip = address();
  if (!ip) return std::unexpected(ip.error());
  if (stillLimited) return std::unexpected(*stillLimited);

  auto room = waitForCallRoom(pace);
  if (!room) return std::unexpected(room.error());
  std::vector<long long> stamps{*room};
  const auto alive = [this] {
    if (pace.wait.alive) pace.wait.alive();
  };
  alive();
  steadyPoint lastAlive = pace.time.monotonic();
  const bool fresh = lastExchange && lastAlive - *lastExchange > idleReuse;

  std::map<std::string, std::string> form;
  for (const auto& [name, value] : params) form[name] = value;
  form["ApiUser"] = access.apiUser;
  form["ApiKey"] = access.apiKey;
  form["UserName"] = access.apiUser;
  form["ClientIp"] = *ip;
  form["Command"] = std::string(command);

  const formParams wire(form.begin(), form.end());
  const httpAnswer answer = httpExchange({.url = access.endpoint,
                                          .post = true,
                                          .form = formBody(wire),
                                          .limit = answerLimit,
                                          .caFile = access.caFile,
                                          .timeout = access.timeout,
                                          .onSend = [&](bool resend) { return !resend || stampResend(pace, stamps); },
                                          .onEnd = [&] { restampCall(pace, stamps); },
                                          .fresh = fresh,
                                          .whileWaiting =
                                              [&] {
                                                const steadyPoint t = pace.time.monotonic();
                                                if (t - lastAlive < aliveEvery) return;
                                                lastAlive = t;
                                                alive();
                                              }});
  lastExchange = pace.time.monotonic();
  // Once the request has gone out, Namecheap may have carried it out whether
  // or not its answer arrives whole.
  if (!answer.reached)
    return std::unexpected(
        callFailed(callFailure::notReached, answer.sent ? callOutcome::answerLost : callOutcome::notSent));
  if (answer.status == 405) {
    apiError e = callFailed(callFailure::callLimit);
    e.Status = answer.status;
    return std::unexpected(std::move(e));
  }
  // Any other status, as gateways in front of the API answer while the
  // request may still be carried out, is no answer of Namecheap's own.
  if (answer.status != 200) {
    apiError e = callFailed(callFailure::httpStatus, callOutcome::answerLost);
    e.Status = answer.status;
    return std::unexpected(std::move(e));
  }
  // A status line alone says nothing of what the answer would have said.
  if (answer.readFailed) return std::unexpected(callFailed(callFailure::brokenOff, callOutcome::answerLost));

  auto envelope = decodeEnvelope(answer.body);
  if (!envelope) return std::unexpected(callFailed(callFailure::unreadable, callOutcome::answerLost));
  if (equalFold(envelope->Status, "OK")) return std::move(*envelope);

  apiError e{"unknown", "no reason given"};
  if (!envelope->Errors.empty()) {
    e.Number = std::string(trim(envelope->Errors.front().Number));
    e.Message = std::string(trim(envelope->Errors.front().Message));
  }
  if (e.Number == tooManyRequests) e.Failure = callFailure::callLimit;
  return std::unexpected(std::move(e));
}

result<apiResponse> client::read(std::string_view command, const formParams& params) {
  return tryCall(*this, command, params, false, [](const apiError& e) { return e.passing() || limited(e); });
}

// Only a request that never went out, or that Namecheap refused before
// acting on it, is sure not to have been carried out.
result<apiResponse> client::write(std::string_view command, const formParams& params) {
  pace.pastBackup = true;
  return tryCall(*this, command, params, true,
                 [](const apiError& e) { return limited(e) || e.Outcome == callOutcome::notSent; });
}

void client::beginCommand(bool changes) {
  commandEnds.reset();
  changing = changes;
}

result<accountDomains> client::domains() {
  accountDomains list;
  auto& domains = list.Domains;
  for (int page = 1; page <= maxListPages; ++page) {
    auto answer = read("namecheap.domains.getList", {{"PageSize", "100"}, {"Page", std::to_string(page)}});
    if (!answer) return std::unexpected(answer.error());
    const auto& found = answer->CommandResponse.Domains;
    for (const auto& d : found) domains.push_back({normalName(d.Name), isTrue(d.IsOurDNS)});
    if (found.empty()) break;
    const long long total = answer->CommandResponse.Paging.TotalItems;
    if (static_cast<long long>(domains.size()) >= total) break;
    if (page == maxListPages) list.Complete = false;
  }
  return list;
}

result<hostSet> client::getHosts(std::string_view domain) {
  auto [sld, tld] = splitDomain(domain);
  auto answer = read("namecheap.domains.dns.getHosts", {{"SLD", sld}, {"TLD", tld}});
  if (!answer) return std::unexpected(answer.error());

  const auto& result = answer->CommandResponse.Hosts;
  hostSet set;
  set.EmailType = result.EmailType;
  set.OurDNS = isTrue(result.IsUsingOurDNS);
  set.Records.reserve(result.Hosts.size());
  for (const xmlHost& h : result.Hosts) {
    record r;
    r.Type = upper(h.Type);
    r.Value = h.Address;
    // Namecheap gives every host an MXPref; only a type with a preference keeps it.
    r.MXPref = descriptor(r.Type).preference ? parseInteger(h.MXPref).value_or(0) : 0;
    r.TTL = parseInteger(h.TTL).value_or(0);
    r.DDNS = isTrue(h.IsDDNSEnabled);
    set.Records.push_back(heldAs(std::move(r), h.Name, domain));
  }
  return set;
}

result<void> client::setHosts(std::string_view domain, std::string_view emailType,
                              const std::vector<record>& records) {
  auto answer = write("namecheap.domains.dns.setHosts", setHostsParams(domain, emailType, records));
  if (!answer) return std::unexpected(answer.error());
  if (!isTrue(answer->CommandResponse.SetHosts.IsSuccess))
    return std::unexpected(callFailed(callFailure::notConfirmed));
  return {};
}

}  // namespace nc
