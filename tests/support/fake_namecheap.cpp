/*
 * Imitates the Namecheap XML API and a caller-address service over HTTP or HTTPS, with the account
 * held in memory. A request goes from handle(), which gathers its parameters, to handleApi(),
 * which applies the call limit, canned answers and scripted faults, and from there, unless one of
 * these has answered already, to respond(), which checks the credentials and runs the command. The
 * test's threads and the server's workers share the account, the fault settings, the log and the
 * held writes under m_. start() chooses the port that url() names, and stop() wakes held answers
 * before it joins the server's thread.
 */
#include "fake_namecheap.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <map>
#include <sstream>
#include <nlohmann/json.hpp>

namespace nctest {

namespace {

using clockType = std::chrono::system_clock;

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char holds for bytes above 127 where char is signed.
std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool sameAscii(std::string_view a, std::string_view b) { return lowerAscii(a) == lowerAscii(b); }

// Works byte by byte on the input, so an ampersand it has just written is not escaped again. Both
// quote characters are covered because the result goes into attribute values as well as element
// text.
std::string xmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// Gives -1 for a character that is no hex digit, which formDecode uses to tell a real escape from
// a bare percent sign.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one name or value of a form body: "a%2Fb+c" becomes "a/b c". A percent sign without two
// hex digits after it stays as it is, so "100%" comes back unchanged.
std::string formDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splits at & and = before decoding, so an escaped %26 or %3D inside a value does not cut it.
// Pairs are appended to what out already holds: "a=1&&b" adds ("a", "1") and ("b", ""), the empty
// piece being skipped.
void parseForm(std::string_view body, std::vector<std::pair<std::string, std::string>>& out) {
  while (!body.empty()) {
    const auto amp = body.find('&');
    const std::string_view pair = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view{} : body.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos)
      out.emplace_back(formDecode(pair), "");
    else
      out.emplace_back(formDecode(pair.substr(0, eq)), formDecode(pair.substr(eq + 1)));
  }
}

// Accepts a number only when the whole text is one: "10" gives 10 and "-5" gives -5, while "",
// "10x", " 10", "+10" and a value too large for long long give nothing. Callers check the range
// themselves.
std::optional<long long> integer(std::string_view s) {
  long long v = 0;
  const char* end = s.data() + s.size();
  auto [p, ec] = std::from_chars(s.data(), end, v);
  if (ec != std::errc() || p != end || s.empty()) return std::nullopt;
  return v;
}

// inet_pton wants all four decimal parts, so short forms such as "10.1" are refused, as are IPv6
// addresses.
bool isIPv4(const std::string& s) {
  in_addr a{};
  return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

// The command names as Namecheap writes them in CommandResponse's Type.
constexpr std::string_view getListCommand = "namecheap.domains.getList";
constexpr std::string_view getHostsCommand = "namecheap.domains.dns.getHosts";
constexpr std::string_view getInfoCommand = "namecheap.domains.getInfo";
constexpr std::string_view setHostsCommand = "namecheap.domains.dns.setHosts";

// The record types setHosts accepts. The list is in upper case because respond() raises the type
// sent to upper case before it looks here.
constexpr std::string_view knownTypes[] = {"A",  "AAAA", "ALIAS", "CAA", "CNAME",  "MX",
                                           "MXE", "NS",   "TXT",   "URL", "URL301", "FRAME"};

struct apiFault {
  std::string number, text;
};

// Builds the whole XML document. Status and error list are set independently, which lets a fault
// send ERROR with no error in it. commandResponse must already be XML, as it goes in unescaped,
// while the error texts and the requested command are escaped here. The document has to end
// exactly with the closing tag, without a line break: the oversize answer cuts that many
// characters off and sends them again after its padding.
std::string envelope(bool ok, const std::vector<apiFault>& errors, std::string_view requested,
                     std::string_view commandResponse) {
  std::string x = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n";
  x += "<ApiResponse Status=\"";
  x += ok ? "OK" : "ERROR";
  x += "\" xmlns=\"http://api.namecheap.com/xml.response\">\r\n";
  if (errors.empty()) {
    x += "  <Errors />\r\n";
  } else {
    x += "  <Errors>\r\n";
    for (const auto& e : errors)
      x += "    <Error Number=\"" + xmlEscape(e.number) + "\">" + xmlEscape(e.text) + "</Error>\r\n";
    x += "  </Errors>\r\n";
  }
  x += "  <Warnings />\r\n";
  if (requested.empty())
    x += "  <RequestedCommand />\r\n";
  else
    x += "  <RequestedCommand>" + xmlEscape(lowerAscii(requested)) + "</RequestedCommand>\r\n";
  x += commandResponse;
  x += "  <Server>LOOPBACK01</Server>\r\n";
  x += "  <GMTTimeDifference>--5:00</GMTTimeDifference>\r\n";
  x += "  <ExecutionTime>0.004</ExecutionTime>\r\n";
  x += "</ApiResponse>";
  return x;
}

// The inner text is placed as it is, so whoever builds it has to escape the values in it.
std::string commandResponse(std::string_view type, std::string_view inner) {
  return "  <CommandResponse Type=\"" + std::string(type) + "\">\r\n" + std::string(inner) +
         "  </CommandResponse>\r\n";
}

// Namecheap reads a CAA value back with its value part in double quotes.
std::string storedCaa(std::string_view address) {
  // The value is all that follows the second space, further spaces included: 0 issue ca.example
  // becomes 0 issue "ca.example". Text with fewer than two spaces, or with a value already in
  // quotes, is returned unchanged, so storing a value that was read back does not quote it twice.
  std::string a(address);
  const auto s1 = a.find(' ');
  const auto s2 = s1 == std::string::npos ? std::string::npos : a.find(' ', s1 + 1);
  if (s2 == std::string::npos) return a;
  std::string value = a.substr(s2 + 1);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') return a;
  return a.substr(0, s2 + 1) + "\"" + value + "\"";
}

// Namecheap refuses a CAA iodef value that is no mailto: or https: URL.
bool badIodef(const fakeHost& h) {
  // Called with the address as storedCaa left it, so the value normally stands in quotes, and
  // these are taken off before the prefix is compared. Reading stops at white space, which does no
  // harm because only the start of the value counts. Tag and prefix are compared without regard to
  // case.
  if (h.Type != "CAA") return false;
  std::istringstream in(h.Address);
  std::string flags, tag, value;
  in >> flags >> tag >> value;
  if (lowerAscii(tag) != "iodef") return false;
  if (value.size() >= 2 && value.front() == '"') value = value.substr(1, value.size() - 2);
  value = lowerAscii(value);
  return !value.starts_with("mailto:") && !value.starts_with("https://");
}

}  // namespace

// Gives the MX records that a mail setting brings with it, and none for any other setting. The
// records carry no host id of their own; respond() numbers them when it adds them to a written
// set.
std::vector<fakeHost> providerMX(std::string_view emailType) {
  if (sameAscii(emailType, "OX"))
    return {{"@", "MX", "mx1.privateemail.com", 10, 1799}, {"@", "MX", "mx2.privateemail.com", 10, 1799}};
  if (sameAscii(emailType, "GMAIL"))
    return {{"@", "MX", "aspmx.l.google.com", 1, 1799},
            {"@", "MX", "alt1.aspmx.l.google.com", 5, 1799},
            {"@", "MX", "alt2.aspmx.l.google.com", 5, 1799}};
  return {};
}

// The same two records that respond() stores when a set is written empty, for a test to compare
// with or start from. Only respond() gives them host ids.
std::vector<fakeHost> parkingHosts(std::string_view domain) {
  return {{"www", "CNAME", "parkingpage.namecheap.com.", 10, 1799},
          {"@", "URL", "http://www." + std::string(domain) + "/", 10, 1799}};
}

// --- Requests ----------------------------------------------------------------

std::optional<std::string> fakeRequest::param(std::string_view name) const {
  // Searches from the end, so the last of several equal names wins, whatever their case. handle()
  // puts the query string's parameters before those of the form body, so with Command=a in the
  // query and command=b in the body the result is b.
  for (auto it = params.rbegin(); it != params.rend(); ++it)
    if (sameAscii(it->first, name)) return it->second;
  return std::nullopt;
}

std::string fakeRequest::command() const { return param("Command").value_or(""); }

// --- JSON --------------------------------------------------------------------

std::optional<fakeAccount> accountFromJson(std::string_view text) {
  // With exceptions switched off for parsing, malformed text yields a discarded value, which the
  // next line turns into an empty result.
  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  // The reads below throw when a value has the wrong type or a required key is missing: name for a
  // domain, and name, type and address for a host. One such error rejects the whole account, so a
  // caller never gets half of it. Keys left out otherwise fall back to defaults, such as a TTL of
  // 1799.
  try {
    fakeAccount a;
    if (j.contains("apiUser")) a.ApiUser = j.at("apiUser").get<std::string>();
    if (j.contains("apiKey")) a.ApiKey = j.at("apiKey").get<std::string>();
    if (j.contains("allowedIps")) a.AllowedIPs = j.at("allowedIps").get<std::vector<std::string>>();
    if (j.contains("domains")) {
      for (const auto& jd : j.at("domains")) {
        fakeDomain d;
        d.Name = lowerAscii(jd.at("name").get<std::string>());
        d.OurDNS = jd.value("ourDns", true);
        d.EmailType = jd.value("emailType", std::string());
        d.Listed = jd.value("listed", true);
        if (jd.contains("hosts")) {
          for (const auto& jh : jd.at("hosts")) {
            fakeHost h;
            h.Name = jh.at("name").get<std::string>();
            h.Type = jh.at("type").get<std::string>();
            h.Address = jh.at("address").get<std::string>();
            h.MXPref = jh.value("mxpref", 10LL);
            h.TTL = jh.value("ttl", 1799LL);
            h.DDNS = jh.value("ddns", false);
            d.Hosts.push_back(std::move(h));
          }
        }
        a.Domains.push_back(std::move(d));
      }
    }
    return a;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// Writes the same keys that accountFromJson reads for an entry of "domains", so the output can be
// used there again. Host ids are left out; setAccount and putDomain number the hosts that have an
// id of 0.
std::string domainJson(const fakeDomain& d) {
  nlohmann::json hosts = nlohmann::json::array();
  for (const auto& h : d.Hosts)
    hosts.push_back({{"name", h.Name},
                     {"type", h.Type},
                     {"address", h.Address},
                     {"mxpref", h.MXPref},
                     {"ttl", h.TTL},
                     {"ddns", h.DDNS}});
  nlohmann::json j = {{"name", d.Name}, {"ourDns", d.OurDNS}, {"emailType", d.EmailType}, {"hosts", hosts},
                      {"listed", d.Listed}};
  return j.dump(2) + "\n";
}

// --- The server --------------------------------------------------------------

struct fakeNamecheap::answer {
  // Errors of the API travel in the XML body under HTTP 200, so respond() leaves this at 200 for
  // refusals too. Other statuses come from the faults and limits in handleApi().
  int status = 200;
  std::string body;
};

fakeNamecheap::fakeNamecheap() = default;
fakeNamecheap::fakeNamecheap(options o) : opt_(std::move(o)) {}

fakeNamecheap::~fakeNamecheap() { stop(); }

// The port is the one start() bound, so with a free port asked for (0) the result is of use only
// after start() has succeeded.
std::string fakeNamecheap::url(std::string_view path) const {
  return std::string(opt_.https ? "https" : "http") + "://" + opt_.host + ":" + std::to_string(port_) +
         std::string(path);
}

// Sets the server up, binds it, and only then starts the thread that listens. It returns once the
// loop is running, so a caller may connect, or call stop(), straight away. False means that the
// server could not be set up, for instance from an unusable certificate or key, or that the
// address could not be bound; no thread has been started then.
bool fakeNamecheap::start() {
  if (opt_.https)
    server_ = std::make_unique<httplib::SSLServer>(opt_.certFile.c_str(), opt_.keyFile.c_str());
  else
    server_ = std::make_unique<httplib::Server>();
  if (!server_->is_valid()) return false;
  // Enough workers for a crowd of processes and for answers held back on
  // purpose.
  server_->new_task_queue = [] { return new httplib::ThreadPool(48); };
  // An idle connection is kept a second: long enough for a run's calls to
  // share it, short enough that stopping (which waits for it) stays quick.
  server_->set_keep_alive_timeout(1);
  // Every call of a run shares one connection, as at Namecheap's front end;
  // the library's default closes it after five requests.
  server_->set_keep_alive_max_count(1000);
  // Answer at once: without it each answer waits for the client's delayed
  // acknowledgement of the previous segment, 40 ms a call.
  server_->set_tcp_nodelay(true);
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res, clockType::now()); };
  server_->Get(".*", handler);
  // This form of handler is called before the body has been read, which lets the arrival time
  // leave out a slow upload. The body then has to be collected by hand, into a copy because the
  // request is const, and the library does not parse its form fields; handle() does that.
  server_->Post(".*", [this](const httplib::Request& req, httplib::Response& res,
                             const httplib::ContentReader& content) {
    const auto arrived = clockType::now();  // before the body is read
    httplib::Request copy = req;
    content([&](const char* data, std::size_t n) {
      copy.body.append(data, n);
      return true;
    });
    handle(copy, res, arrived);
  });
  {
    // Clears the mark of an earlier stop(), since with it set every pause() would end at once and
    // the delayed answers would be dropped.
    std::lock_guard g(m_);
    stopped_ = false;
  }
  // With port 0 the system picks a free port and bind_to_any_port reports which. port_ is set
  // before the listening thread starts, so url() and closeConnections() have the right number from
  // the first request on.
  if (opt_.port == 0) {
    port_ = server_->bind_to_any_port(opt_.host);
    if (port_ <= 0) return false;
  } else {
    if (!server_->bind_to_port(opt_.host, opt_.port)) return false;
    port_ = opt_.port;
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // The server ignores a stop that comes before its loop runs.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

// The order matters. stopped_ is set and the waiters are woken first, because joining the thread
// waits for handlers still at work, and one of them may be in a long pause(). Calling it again, or
// without a start(), does no harm: the server pointer and the thread are both checked, and the
// destructor relies on that.
void fakeNamecheap::stop() {
  {
    std::lock_guard g(m_);
    stopped_ = true;
  }
  stopping_.notify_all();
  if (server_) server_->stop();
  // A connection the client keeps idle would hold the stop for the rest of
  // its keep-alive: the server waits out that second before it lets go.
  if (server_) closeConnections([](int) { return true; });
  if (thread_.joinable()) thread_.join();
}

// The server gives a handler no hold on its connection: the socket is found
// among the process's descriptors by its two ends, and shut down under the
// server, which then fails to write the answer and lets the connection go.
void fakeNamecheap::closeConnection(int remotePort) const {
  closeConnections([remotePort](int peerPort) { return peerPort == remotePort; });
}

// Goes through the process's open descriptors and shuts down each connected socket whose local
// port is the server's and whose peer port the caller picks. A client in the same process is
// spared, since its socket has the server's port at the far end and not as its own. The sockets
// are shut down and not closed, as the descriptors belong to the server, which still has to close
// them.
void fakeNamecheap::closeConnections(const std::function<bool(int peerPort)>& which) const {
  auto portOf = [](const sockaddr_storage& a) {
    if (a.ss_family == AF_INET) return static_cast<int>(ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port));
    if (a.ss_family == AF_INET6) return static_cast<int>(ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port));
    return -1;
  };
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = -1;
    const std::string name = entry.path().filename();
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc()) continue;
    sockaddr_storage local{}, peer{};
    socklen_t localLen = sizeof local, peerLen = sizeof peer;
    // Files, pipes and other descriptors that are no sockets fail the first call, and the
    // listening socket fails the second for want of a peer. This is how both are passed over.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0)
      continue;
    if (portOf(local) == port_ && which(portOf(peer))) ::shutdown(fd, SHUT_RDWR);
  }
}

// Waits for the full time and returns true, or returns false as soon as stop() is called, and at
// once if it was called before. Waiting on the condition releases m_, so other requests are served
// in the meantime. Callers give up their answer on false.
bool fakeNamecheap::pause(std::chrono::milliseconds d) {
  std::unique_lock g(m_);
  return !stopping_.wait_for(g, d, [this] { return stopped_; });
}

// Names are stored in lower case because the lookups compare against a lower-cased name. A host id
// of 0 stands for none yet and gets the next number, while ids a test has set are kept.
void fakeNamecheap::setAccount(fakeAccount a) {
  std::lock_guard g(m_);
  for (auto& d : a.Domains) {
    d.Name = lowerAscii(d.Name);
    for (auto& h : d.Hosts)
      if (h.HostId == 0) h.HostId = ++nextHostId_;
  }
  account_ = std::move(a);
}

fakeAccount fakeNamecheap::account() const {
  std::lock_guard g(m_);
  return account_;
}

// Replaces the domain of the same name in its place, which keeps the order in which getList shows
// the domains, or adds it at the end. The ttlKept fault also uses it to store a set again; the ids
// that set already has are kept.
void fakeNamecheap::putDomain(fakeDomain d) {
  std::lock_guard g(m_);
  d.Name = lowerAscii(d.Name);
  for (auto& h : d.Hosts)
    if (h.HostId == 0) h.HostId = ++nextHostId_;
  for (auto& existing : account_.Domains) {
    if (existing.Name == d.Name) {
      existing = std::move(d);
      return;
    }
  }
  account_.Domains.push_back(std::move(d));
}

std::optional<fakeDomain> fakeNamecheap::domain(std::string_view name) const {
  std::lock_guard g(m_);
  for (const auto& d : account_.Domains)
    if (d.Name == lowerAscii(name)) return d;
  return std::nullopt;
}

// The hook is called after each setHosts that changed the account, held writes included, with a
// copy of the domain as written. It runs without m_ held, so it may call the methods of this class
// that lock it.
void fakeNamecheap::onSetHosts(std::function<void(const fakeDomain&)> hook) {
  std::lock_guard g(m_);
  hook_ = std::move(hook);
}

void fakeNamecheap::setAddressAnswer(int status, std::string body) {
  std::lock_guard g(m_);
  addressStatus_ = status;
  addressBody_ = std::move(body);
}

void fakeNamecheap::answerCallerAddress(bool on) {
  std::lock_guard g(m_);
  callerAddress_ = on;
}

// The plan is asked only when no fault set by misbehave() applies to the call. It runs with m_
// held, so it must decide from the request alone and not wait for a thread that needs the same
// lock.
void fakeNamecheap::planFaults(std::function<misbehaviour(const fakeRequest&)> plan) {
  std::lock_guard g(m_);
  plan_ = std::move(plan);
}

void fakeNamecheap::misbehave(misbehaviour m) {
  std::lock_guard g(m_);
  fault_ = m;
}

// A limit of 0 or less switches the check off, and calls made during that time are not counted for
// a later limit.
void fakeNamecheap::limitCallsPerMinute(int n) {
  std::lock_guard g(m_);
  limit_ = n;
}

// Stored in reverse so that handleApi() can take the next one off the end: for bodies A, B, C the
// vector holds C, B, A, and A is sent first.
void fakeNamecheap::cannedAnswers(std::vector<std::string> bodies) {
  std::lock_guard g(m_);
  canned_ = std::move(bodies);
  std::reverse(canned_.begin(), canned_.end());
}

int fakeNamecheap::landLateWrites() { return landWrites(true); }

int fakeNamecheap::landDueWrites() { return landWrites(false); }

// Runs the setHosts calls that the lateWrite fault held back: all of them, or only those whose
// time has come. They are moved out under the lock and run after it is released, because respond()
// takes m_ itself. Each is checked against the account as it is now, so a write may be refused at
// this point or may overwrite a newer one. The result counts the calls run, whether or not they
// wrote anything.
int fakeNamecheap::landWrites(bool all) {
  std::vector<fakeRequest> due;
  {
    std::lock_guard g(m_);
    const auto now = clockType::now();
    std::erase_if(late_, [&](const auto& held) {
      if (!all && held.second > now) return false;
      due.push_back(held.first);
      return true;
    });
  }
  for (const fakeRequest& r : due) {
    bool wrote = false;
    fakeDomain written;
    (void)respond(r, wrote, written);
    std::function<void(const fakeDomain&)> hook;
    {
      std::lock_guard g(m_);
      hook = hook_;
    }
    if (wrote && hook) hook(written);
  }
  return static_cast<int>(due.size());
}

// The name is compared without regard to case, and an empty one means that no call stops the
// server.
void fakeNamecheap::stopListeningAfter(std::string command) {
  std::lock_guard g(m_);
  lastCommand_ = std::move(command);
}

std::vector<fakeRequest> fakeNamecheap::requests() const {
  std::lock_guard g(m_);
  return log_;
}

std::vector<fakeRequest> fakeNamecheap::calls() const {
  std::lock_guard g(m_);
  std::vector<fakeRequest> out;
  for (const auto& r : log_)
    if (r.path.ends_with("/xml.response")) out.push_back(r);
  return out;
}

void fakeNamecheap::clearRequests() {
  std::lock_guard g(m_);
  log_.clear();
}

// Counts all bytes of oversize answers that were handed on successfully, the normal XML at both
// ends included, so a test can tell how much was sent before the client gave up.
std::size_t fakeNamecheap::paddedBytesSent() const {
  std::lock_guard g(m_);
  return padded_;
}

void fakeNamecheap::handle(const httplib::Request& req, httplib::Response& res,
                           std::chrono::system_clock::time_point arrived) {
  fakeRequest r;
  r.method = req.method;
  r.path = req.path;
  r.body = req.body;
  r.at = arrived;
  r.remotePort = req.remote_port;
  // Query parameters go in first and form fields after them; param() reads from the end, so a form
  // field overrides a query parameter of the same name.
  for (const auto& [k, v] : req.params) r.params.emplace_back(k, v);
  if (req.method == "POST" &&
      req.get_header_value("Content-Type").starts_with("application/x-www-form-urlencoded"))
    parseForm(req.body, r.params);
  // An API call is logged where its fault is chosen, under the same lock: a
  // test that waits for a call to be logged before it sets the next fault
  // then knows that call has taken its fault already.
  if (!r.path.ends_with("/xml.response")) {
    std::lock_guard g(m_);
    log_.push_back(r);
  }

  // The address service answers either the fixed text a test has set or the address the connection
  // came from, under the status set in both cases. None of the faults, canned answers or call
  // limits apply here, as those belong to handleApi().
  if (r.path == "/ip" || r.path == "/") {
    std::lock_guard g(m_);
    res.status = addressStatus_;
    res.set_content(callerAddress_ ? req.remote_addr + "\n" : addressBody_, "text/plain");
    return;
  }
  if (!r.path.ends_with("/xml.response")) {
    res.status = 404;
    return;
  }
  handleApi(r, res);
}

// Checks in a fixed order: held writes that are due, the call limit, canned answers, then the
// fault for this call. A call refused by the limit uses up neither a canned answer nor a fault,
// and a canned answer leaves the faults untouched. Faults that replace the answer return before
// respond(), so the account stays as it was; the others run the command first and then spoil the
// delivery.
void fakeNamecheap::handleApi(const fakeRequest& r, httplib::Response& res) {
  // Held writes whose time has come land before this call is answered, so a getHosts sent after
  // the delay already sees them.
  landWrites(false);
  misbehaviour f;
  {
    std::lock_guard g(m_);
    log_.push_back(r);
    // The server closes its listening socket and ends its connections once
    // this answer is written; a stop does not wait for this handler.
    if (!lastCommand_.empty() && sameAscii(lastCommand_, r.command())) {
      // Cleared so that only the first matching call stops the server, and a server started again
      // is not stopped by the same setting.
      lastCommand_.clear();
      server_->stop();
    }
    // A sliding window of 60 seconds over the accepted calls; refused ones are not recorded and do
    // not prolong the wait. With a limit of 2 and calls accepted at 0 s and 10 s, one at 50 s is
    // refused, while one at 60 s passes because the entry from 0 s is dropped at exactly that age.
    if (limit_ > 0) {
      const auto since = r.at - std::chrono::seconds(60);
      std::erase_if(accepted_, [&](auto t) { return t <= since; });
      if (static_cast<int>(accepted_.size()) >= limit_) {
        res.status = 405;
        res.set_content("Too many requests", "text/plain");
        return;
      }
      accepted_.push_back(r.at);
    }
    if (!canned_.empty()) {
      res.set_content(canned_.back(), "text/xml");
      canned_.pop_back();
      return;
    }
    // A times value above 0 counts down with each matching call and clears the fault after the
    // last one; a negative value keeps it going until it is replaced. f is copied before the
    // countdown, so the last call still gets its fault. A call of another command uses nothing up
    // and falls through to the plan.
    if (fault_.kind != fault::none && fault_.times != 0 &&
        (fault_.command.empty() || sameAscii(fault_.command, r.command()))) {
      f = fault_;
      if (fault_.times > 0 && --fault_.times == 0) fault_ = {};
    } else if (plan_) {
      f = plan_(r);
    }
  }

  // After the delay the call goes on as usual, so the command runs late and not just its answer.
  // If the server stops in the meantime, the command is not run at all.
  if (f.kind == fault::slowHead && !pause(f.delay)) return;
  if (f.kind == fault::notXml) {
    res.set_content("<html><body>Service Temporarily Unavailable", "text/html");
    return;
  }
  if (f.kind == fault::errorNoError) {
    res.set_content(envelope(false, {}, r.command(), ""), "text/xml");
    return;
  }
  if (f.kind == fault::limited) {
    res.status = 405;
    res.set_content("Too many requests", "text/plain");
    return;
  }
  if (f.kind == fault::limitedError || f.kind == fault::unknownError) {
    const bool limit = f.kind == fault::limitedError;
    res.set_content(envelope(false, {{limit ? "500000" : "2050900", limit ? "Too many requests" : "Unknown error"}},
                             r.command(), ""),
                    "text/xml");
    return;
  }

  const bool setsHosts = sameAscii(r.command(), setHostsCommand);
  // The client sees a gateway timeout while the write is kept for later, due at the call's arrival
  // plus the delay: arriving at 12:00:00 with a delay of 5 s, it is run by the first API call
  // handled from 12:00:05 on, or by landDueWrites(). Commands other than setHosts ignore this
  // fault and are answered normally.
  if (f.kind == fault::lateWrite && setsHosts) {
    {
      std::lock_guard g(m_);
      late_.emplace_back(r, r.at + f.delay);
    }
    res.status = 504;
    res.set_content("<html><body><h1>504 Gateway Time-out</h1></body></html>", "text/html");
    return;
  }
  const std::string domainName = lowerAscii(r.param("SLD").value_or("") + "." + r.param("TLD").value_or(""));
  // The state before the write has to be copied here, since respond() replaces the host list.
  const std::optional<fakeDomain> before = f.kind == fault::ttlKept ? domain(domainName) : std::nullopt;

  bool wrote = false;
  fakeDomain written;
  answer a;
  // Answers a setHosts without running it, so neither credentials nor records are checked and the
  // account does not change. notSuccess says so with IsSuccess false under Status OK, while
  // successNotMade claims a success that a later getHosts does not bear out.
  if ((f.kind == fault::notSuccess || f.kind == fault::successNotMade) && setsHosts) {
    a.body = envelope(true, {}, r.command(),
                      commandResponse(setHostsCommand, "    <DomainDNSSetHostsResult Domain=\"" + xmlEscape(domainName) +
                                                           "\" IsSuccess=\"" +
                                                           (f.kind == fault::successNotMade ? "true" : "false") +
                                                           "\">\r\n      <Warnings />\r\n"
                                                           "    </DomainDNSSetHostsResult>\r\n"));
  } else {
    a = respond(r, wrote, written);
  }
  // Puts the old TTL back on each record whose name, type and address are unchanged, as if the new
  // TTL had been ignored: a TXT record stored with 1799 and sent again with 300 stays at 1799. New
  // records keep the TTL sent. This comes before the hook, so the hook is shown the TTLs that were
  // really stored.
  if (wrote && before) {
    for (fakeHost& h : written.Hosts)
      for (const fakeHost& old : before->Hosts)
        if (old.Name == h.Name && old.Type == h.Type && old.Address == h.Address) h.TTL = old.TTL;
    putDomain(written);
  }
  if (wrote && f.kind == fault::unknownErrorAfterWrite)
    a.body = envelope(false, {{"2050900", "Unknown error when processing request"}}, r.command(), "");
  if (wrote) {
    // The hook is copied under the lock and called outside it, and before any answer is sent, so
    // changes it makes to the account are in place by the time the client can react.
    std::function<void(const fakeDomain&)> hook;
    {
      std::lock_guard g(m_);
      hook = hook_;
    }
    if (hook) hook(written);
  }

  // The command has already taken effect here, and only the answer waits. After the full delay the
  // normal answer follows further down.
  if (f.kind == fault::heldAfterWrite) {
    if (!pause(f.delay)) return;
  }
  // The handler returns without a body, but the connection is already shut down, so the client
  // gets no answer to a command that was carried out.
  if (f.kind == fault::closedAfterWrite) {
    closeConnection(r.remotePort);
    return;
  }
  if (f.kind == fault::cutAfterWrite) {
    // The provider runs after this handler has returned, so the body must outlive the local
    // variable; the lambda's shared pointer sees to that.
    auto body = std::make_shared<std::string>(std::move(a.body));
    res.status = a.status;
    // Answering false after the first half makes the server close the
    // connection in the middle of the answer.
    res.set_chunked_content_provider("text/xml", [body](std::size_t offset, httplib::DataSink& sink) {
      if (offset != 0) return false;
      return sink.write(body->data(), body->size() / 2);
    });
    return;
  }

  // Only the status is replaced. The command has run and its ordinary XML is sent as the body, so
  // a write counts although the client is told of a failure.
  if (f.kind == fault::http500) {
    res.status = f.status;
    res.set_content(a.body, "text/xml");
    return;
  }
  if (f.kind == fault::slowBody) {
    auto body = std::make_shared<std::string>(std::move(a.body));
    const auto delay = f.delay;
    res.status = a.status;
    // The offset is the number of bytes already sent: at 0 the first half goes out, and at the
    // next call the second half follows after the pause. A stop during the pause makes the
    // provider return false, which breaks off the answer instead of completing it.
    res.set_chunked_content_provider("text/xml", [this, body, delay](std::size_t offset, httplib::DataSink& sink) {
      const std::size_t half = body->size() / 2;
      if (offset == 0) return sink.write(body->data(), half);
      if (!pause(delay)) return false;
      if (!sink.write(body->data() + half, body->size() - half)) return false;
      sink.done();
      return true;
    });
    return;
  }
  // A size no larger than the normal body leaves nothing to pad, and the answer is then sent as
  // usual.
  if (f.kind == fault::oversize && f.size > a.body.size()) {
    // The normal answer with white space before its closing tag, streamed so
    // that the fake holds no copy of the padding.
    const std::string closing = "</ApiResponse>";
    // Head, padding and closing tag add up to exactly f.size. For a body of 600 bytes and a size
    // of 1000, the 14 characters of the closing tag are cut off: bytes 0 to 585 are the head, 586
    // to 985 are spaces, and 986 to 999 are the closing tag.
    auto head = std::make_shared<std::string>(a.body.substr(0, a.body.size() - closing.size()));
    const std::size_t total = f.size;
    const std::size_t padEnd = total - closing.size();
    res.status = a.status;
    res.set_content_provider(total, "text/xml",
                             [this, head, total, padEnd, closing](std::size_t offset, std::size_t length,
                                                                  httplib::DataSink& sink) {
                               std::string chunk;
                               // At most 64 KiB are built per call, and the library calls again
                               // with the next offset until the total is reached. Each byte is
                               // worked out from its offset alone, so the pieces may be cut
                               // anywhere.
                               const std::size_t end = std::min(total, offset + std::min<std::size_t>(length, 65536));
                               for (std::size_t i = offset; i < end; ++i) {
                                 if (i < head->size())
                                   chunk += (*head)[i];
                                 else if (i < padEnd)
                                   chunk += ' ';
                                 else
                                   chunk += closing[i - padEnd];
                               }
                               if (!sink.write(chunk.data(), chunk.size())) return false;
                               std::lock_guard g(m_);
                               padded_ += chunk.size();
                               return true;
                             });
    return;
  }
  res.status = a.status;
  res.set_content(a.body, "text/xml");
}

// Production, sandbox and address lookups all lead to the one fake, so a test can switch between
// them and still find every request in the same log.
nc::deployment deploymentFor(const fakeNamecheap& fake, std::string caFile) {
  nc::deployment d;
  d.productionEndpoint = fake.endpoint();
  d.sandboxEndpoint = fake.sandboxEndpoint();
  d.addressService = fake.addressService();
  d.caFile = std::move(caFile);
  return d;
}

// Runs one command on the account, holding m_ from the first check to the finished answer, so a
// concurrent call sees the state either before or after a write. Callers must not hold m_.
// wroteHosts and written are set only by a setHosts that went through; for all else they stay as
// the caller passed them.
fakeNamecheap::answer fakeNamecheap::respond(const fakeRequest& r, bool& wroteHosts, fakeDomain& written) {
  std::lock_guard g(m_);
  const std::string command = r.command();
  // Passes an empty command on purpose, which leaves RequestedCommand empty as well as omitting
  // the CommandResponse. fails() below is for errors of a command that was recognised, and names
  // it in both places.
  auto refuse = [&](std::string number, std::string text) {
    return answer{200, envelope(false, {{std::move(number), std::move(text)}}, "", "")};
  };

  // Checks before the command runs: their errors carry no CommandResponse.
  const auto user = r.param("ApiUser");
  const auto key = r.param("ApiKey");
  const auto userName = r.param("UserName");
  const auto clientIp = r.param("ClientIp");
  if (!user || user->empty()) return refuse("1010101", "Parameter APIUser is missing");
  if (!key || key->empty()) return refuse("1010102", "Parameter APIKey is missing");
  if (!userName || userName->empty()) return refuse("1010103", "Parameter UserName is missing");
  if (command.empty()) return refuse("1010104", "Parameter Command is missing");
  if (!clientIp || clientIp->empty()) return refuse("1010105", "Parameter ClientIp is missing");
  // The user name is compared without regard to case, the key exactly.
  if (!sameAscii(*user, account_.ApiUser) || *key != account_.ApiKey)
    return refuse("1011102", "API Key is invalid or API access has not been enabled");
  if (!sameAscii(*userName, account_.ApiUser)) return refuse("1016103", "Parameter UserName is unauthorized");
  if (!isIPv4(*clientIp)) return refuse("1011105", "Parameter ClientIp is invalid");
  if (std::find(account_.AllowedIPs.begin(), account_.AllowedIPs.end(), *clientIp) == account_.AllowedIPs.end())
    return refuse("1011150", "Invalid request IP: " + *clientIp);

  auto fails = [&](std::string_view type, std::string number, std::string text, std::string inner = "") {
    return answer{200, envelope(false, {{std::move(number), std::move(text)}}, command,
                                commandResponse(type, inner))};
  };
  auto succeeds = [&](std::string_view type, const std::string& inner) {
    return answer{200, envelope(true, {}, command, commandResponse(type, inner))};
  };
  // Joins the two parts the way the client split them, so SLD "example" and TLD "co.uk" find
  // example.co.uk. The pointer leads into account_.Domains and holds only while m_ is locked and
  // the list is not changed.
  auto findDomain = [&]() -> fakeDomain* {
    const std::string name = lowerAscii(r.param("SLD").value_or("") + "." + r.param("TLD").value_or(""));
    for (auto& d : account_.Domains)
      if (d.Name == name) return &d;
    return nullptr;
  };

  if (sameAscii(command, getListCommand)) {
    // A page size outside 10 to 100 falls back to 20 and is not moved to the nearest bound: 500
    // gives 20, not 100. The Paging block reports the size actually used.
    long long pageSize = integer(r.param("PageSize").value_or("")).value_or(20);
    if (pageSize < 10 || pageSize > 100) pageSize = 20;
    long long page = integer(r.param("Page").value_or("")).value_or(1);
    if (page < 1) page = 1;
    std::string inner = "    <DomainGetListResult>\r\n";
    // Domains registered elsewhere are not the account's.
    std::vector<const fakeDomain*> all;
    for (const auto& d : account_.Domains)
      if (d.Listed) all.push_back(&d);
    // Pages count from 1, so page 2 of 20 starts at entry 20. A page past the end gives an empty
    // list, still with the true total.
    const auto first = static_cast<std::size_t>((page - 1) * pageSize);
    for (std::size_t i = first; i < all.size() && i < first + static_cast<std::size_t>(pageSize); ++i) {
      const auto& d = *all[i];
      inner += "      <Domain ID=\"" + std::to_string(677600 + i) + "\" Name=\"" + xmlEscape(d.Name) + "\" User=\"" +
               xmlEscape(account_.ApiUser) +
               "\" Created=\"06/02/2021\" Expires=\"06/02/2027\" IsExpired=\"false\" IsLocked=\"false\" "
               "AutoRenew=\"true\" WhoisGuard=\"ENABLED\" IsPremium=\"false\" IsOurDNS=\"" +
               (d.OurDNS ? "true" : "false") + "\" />\r\n";
    }
    inner += "    </DomainGetListResult>\r\n";
    inner += "    <Paging>\r\n      <TotalItems>" + std::to_string(all.size()) + "</TotalItems>\r\n      <CurrentPage>" +
             std::to_string(page) + "</CurrentPage>\r\n      <PageSize>" + std::to_string(pageSize) +
             "</PageSize>\r\n    </Paging>\r\n";
    return succeeds(getListCommand, inner);
  }

  if (sameAscii(command, getHostsCommand)) {
    const fakeDomain* d = findDomain();
    if (!d) return fails(getHostsCommand, "2019166", "Domain not found");
    std::string inner = "    <DomainDNSGetHostsResult Domain=\"" + xmlEscape(d->Name) + "\" EmailType=\"" +
                        xmlEscape(d->EmailType) + "\" IsUsingOurDNS=\"" + (d->OurDNS ? "true" : "false") + "\">\r\n";
    for (const auto& h : d->Hosts) {
      inner += "      <host HostId=\"" + std::to_string(h.HostId) + "\" Name=\"" + xmlEscape(h.Name) + "\" Type=\"" +
               xmlEscape(h.Type) + "\" Address=\"" + xmlEscape(h.Address) + "\" MXPref=\"" + std::to_string(h.MXPref) +
               "\" TTL=\"" + std::to_string(h.TTL) +
               "\" AssociatedAppTitle=\"\" FriendlyName=\"\" IsActive=\"true\" IsDDNSEnabled=\"" +
               (h.DDNS ? "true" : "false") + "\" />\r\n";
    }
    inner += "    </DomainDNSGetHostsResult>\r\n";
    return succeeds(getHostsCommand, inner);
  }

  if (sameAscii(command, setHostsCommand)) {
    fakeDomain* d = findDomain();
    if (!d) return fails(setHostsCommand, "2019166", "Domain not found");
    if (!d->OurDNS)
      return fails(setHostsCommand, "2030288", "Unable to update the hosts: the domain is not using Namecheap's DNS");

    // The numbered parameters, by their number.
    std::map<long long, std::map<std::string, std::string>> numbered;
    // Sorts HostName1, RecordType1, Address1 and the like into one group per number. The map puts
    // the groups in numeric order, so the order in the request does not matter, gaps are allowed,
    // and 10 comes after 9. A name given twice keeps its last value. The digit check is reached
    // only once a number has been read, so the character it looks at exists.
    for (const auto& [name, value] : r.params) {
      const std::string n = lowerAscii(name);
      for (std::string_view field : {"hostname", "recordtype", "address", "mxpref", "ttl"}) {
        if (!n.starts_with(field)) continue;
        const auto index = integer(std::string_view(n).substr(field.size()));
        if (index && *index > 0 && std::isdigit(static_cast<unsigned char>(n[field.size()])))
          numbered[*index][std::string(field)] = value;
      }
    }
    // A request without EmailType keeps the domain's present mail setting. The setting has to be
    // known before the loop, as it decides whether the MX records sent are kept.
    std::string emailType = d->EmailType;
    if (const auto e = r.param("EmailType")) emailType = *e;

    std::vector<fakeHost> hosts;
    // Everything is collected in a separate list, so an error in any record returns with the
    // stored hosts untouched.
    for (auto& [index, fields] : numbered) {
      const std::string at = std::to_string(index);
      if (!fields.contains("hostname") || !fields.contains("recordtype") || !fields.contains("address"))
        return fails(setHostsCommand, "2050900", "HostName" + at + ", RecordType" + at + " and Address" + at +
                                                     " are required");
      fakeHost h;
      h.Name = fields["hostname"];
      h.Type = fields["recordtype"];
      for (char& c : h.Type) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (std::find(std::begin(knownTypes), std::end(knownTypes), h.Type) == std::end(knownTypes))
        return fails(setHostsCommand, "2050900", "Invalid RecordType" + at);
      h.Address = h.Type == "CAA" ? storedCaa(fields["address"]) : fields["address"];
      // A TTL that is not sent keeps fakeHost's default. One that is sent must be a whole number
      // from 60 to 60000, both included.
      if (fields.contains("ttl")) {
        const auto ttl = integer(fields["ttl"]);
        if (!ttl || *ttl < 60 || *ttl > 60000) return fails(setHostsCommand, "2050900", "Invalid TTL" + at);
        h.TTL = *ttl;
      }
      // The preference is read for MX records only; for other types a value sent is ignored, even
      // an invalid one.
      if (h.Type == "MX" && fields.contains("mxpref")) {
        const auto pref = integer(fields["mxpref"]);
        if (!pref || *pref < 0 || *pref > 65535) return fails(setHostsCommand, "2050900", "Invalid MXPref" + at);
        h.MXPref = *pref;
      }
      if (badIodef(h))
        return fails(setHostsCommand, "2050900", "CAA record with tag \"iodef\" has incorrect value.");
      // Namecheap keeps MX records only while the mail setting is MX.
      if (h.Type == "MX" && !sameAscii(emailType, "MX")) continue;
      h.HostId = ++nextHostId_;
      hosts.push_back(std::move(h));
    }
    // Counts the records kept from the request, before the provider's own are added: 150 pass, 151
    // are refused. MX records dropped because of the mail setting do not count.
    if (hosts.size() > 150) return fails(setHostsCommand, "3013288", "Too many records");
    // Under its own mail service Namecheap lists the provider's MX records.
    for (fakeHost h : providerMX(emailType)) {
      h.HostId = ++nextHostId_;
      hosts.push_back(std::move(h));
    }
    // A set written empty gets Namecheap's parking records back.
    if (hosts.empty()) {
      // The list can also be empty when records were sent, namely when all were MX records dropped
      // because of the mail setting. With a provider's mail service it is never empty here, since
      // that provider's records have just been added.
      hosts.push_back({"www", "CNAME", "parkingpage.namecheap.com.", 10, 1799, ++nextHostId_});
      hosts.push_back({"@", "URL", "http://www." + d->Name + "/", 10, 1799, ++nextHostId_});
    }

    // The new set replaces the old one as a whole; records that were not sent again are gone. The
    // copy in written is taken under the same lock, so the hook is given this write even if
    // another call follows at once.
    d->EmailType = emailType;
    d->Hosts = std::move(hosts);
    wroteHosts = true;
    written = *d;
    return succeeds(setHostsCommand, "    <DomainDNSSetHostsResult Domain=\"" + xmlEscape(d->Name) +
                                         "\" EmailType=\"" + xmlEscape(d->EmailType) +
                                         "\" IsSuccess=\"true\">\r\n      <Warnings />\r\n"
                                         "    </DomainDNSSetHostsResult>\r\n");
  }

  if (sameAscii(command, getInfoCommand)) {
    // This command takes the whole name in DomainName, not SLD and TLD, so findDomain cannot serve
    // here.
    const std::string name = lowerAscii(r.param("DomainName").value_or(""));
    const fakeDomain* d = nullptr;
    std::size_t index = 0;
    for (std::size_t i = 0; i < account_.Domains.size(); ++i)
      if (account_.Domains[i].Name == name) d = &account_.Domains[i], index = i;
    // An unlisted domain is treated as not found, as in getList, although getHosts and setHosts do
    // not look at that flag.
    if (!d || !d->Listed) return fails(getInfoCommand, "2019166", "Domain not found");
    std::string inner = "    <DomainGetInfoResult Status=\"Ok\" ID=\"" + std::to_string(677600 + index) +
                        "\" DomainName=\"" + xmlEscape(d->Name) + "\" OwnerName=\"" + xmlEscape(account_.ApiUser) +
                        "\" IsOwner=\"true\" IsPremium=\"false\">\r\n";
    inner += "      <DomainDetails>\r\n        <CreatedDate>06/02/2021</CreatedDate>\r\n"
             "        <ExpiredDate>06/02/2027</ExpiredDate>\r\n        <NumYears>0</NumYears>\r\n"
             "      </DomainDetails>\r\n      <LockDetails />\r\n";
    inner += "      <Whoisguard Enabled=\"True\">\r\n        <ID>" + std::to_string(53500 + index) +
             "</ID>\r\n        <ExpiredDate>06/02/2027</ExpiredDate>\r\n        <EmailDetails />\r\n"
             "      </Whoisguard>\r\n";
    inner += std::string("      <DnsDetails ProviderType=\"") + (d->OurDNS ? "FREE" : "CUSTOM") +
             "\" IsUsingOurDNS=\"" + (d->OurDNS ? "true" : "false") + "\" HostCount=\"" +
             std::to_string(d->Hosts.size()) + "\" EmailType=\"" + xmlEscape(d->EmailType) +
             "\" DynamicDNSStatus=\"false\" IsFailover=\"false\">\r\n";
    if (d->OurDNS)
      inner += "        <Nameserver>dns1.registrar-servers.com</Nameserver>\r\n"
               "        <Nameserver>dns2.registrar-servers.com</Nameserver>\r\n";
    inner += "      </DnsDetails>\r\n      <Modificationrights All=\"true\" />\r\n    </DomainGetInfoResult>\r\n";
    return succeeds(getInfoCommand, inner);
  }

  return refuse("1011104", "Parameter Command is invalid");
}

}  // namespace nctest
