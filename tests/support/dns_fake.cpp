/*
 * Plays a DNS server whose replies are chosen by a script, down to the bytes. The helpers encode
 * names and record data, wire() joins them into a message and framed() adds the length that TCP
 * needs. dnsFake answers from a serving thread: UDP replies pass through held_ until the gate, if
 * there is one, opens, and each TCP connection gets a thread of its own. These threads share
 * queries_ under mutex_ and watch stopPipe_ for the end. fakeZone supplies a script that answers
 * from a record list which tests can replace while the server runs.
 */
#include "dns_fake.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "text.h"

namespace nctest {
using namespace nc;

namespace {

// High byte first, as DNS wants it: 0x1234 becomes 12 34. Higher bits are dropped, so a size above
// 65535 would wrap.
void put16(bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8 & 0xff));
  out.push_back(static_cast<std::uint8_t>(v & 0xff));
}
void put32(bytes& out, std::uint32_t v) {
  put16(out, v >> 16);
  put16(out, v & 0xffff);
}
void append(bytes& out, const bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

void putRR(bytes& out, const fakeRR& r) {
  append(out, wireName(r.name));
  put16(out, r.type);
  put16(out, 1);
  put32(out, r.ttl);
  put16(out, static_cast<std::uint32_t>(r.data.size()));
  append(out, r.data);
}

sockaddr_in loopback(const std::string& ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1) throw std::runtime_error("bad loopback address " + ip);
  return a;
}

// Port 0 lets the kernel choose. Address reuse is set for TCP only, where old connections can keep
// a port busy; on Linux, two UDP sockets that both set it could share one port.
int boundSocket(int type, const std::string& ip, int port) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  if (type == SOCK_STREAM) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  auto a = loopback(ip, port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int portOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Whatever can't be read keeps its default, while raw holds the full packet. The name starts after
// the 12-byte header: "a.b" takes 5 bytes, 12 to 16, so its type is at 17 and 18.
dnsQuery readQuery(std::span<const std::uint8_t> raw, bool tcp) {
  dnsQuery q;
  q.raw.assign(raw.begin(), raw.end());
  q.tcp = tcp;
  if (raw.size() >= 2) q.id = static_cast<std::uint16_t>(raw[0] << 8 | raw[1]);
  if (auto n = readName(raw, 12)) {
    q.name = n->first;
    if (n->second + 2 <= raw.size()) q.type = static_cast<std::uint16_t>(raw[n->second] << 8 | raw[n->second + 1]);
  }
  return q;
}

// Reads exactly n bytes from a blocking socket, waiting at most two seconds.
bool readExactly(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    pollfd pf{fd, POLLIN, 0};
    // recv may return only part of what is asked for, so the loop polls again for the rest, with a
    // new timeout each time.
    if (::poll(&pf, 1, 2000) <= 0) return false;
    auto got = ::recv(fd, p, n, 0);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

// Each label gets a length byte and a zero ends the name: "a.bc" becomes 01 61 02 62 63 00. A
// trailing dot changes nothing, and an empty name is the single zero of the root.
bytes wireName(std::string_view dotted) {
  bytes out;
  while (!dotted.empty()) {
    auto dot = dotted.find('.');
    auto label = dotted.substr(0, dot);
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    if (dot == std::string_view::npos) break;
    dotted.remove_prefix(dot + 1);
  }
  out.push_back(0);
  return out;
}

bytes addressData(std::string_view ip) {
  if (auto v4 = parseIPv4(ip)) return bytes(v4->begin(), v4->end());
  if (auto v6 = parseIPv6(ip)) return bytes(v6->begin(), v6->end());
  throw std::invalid_argument("not an address: " + std::string(ip));
}

bytes nameData(std::string_view target) { return wireName(target); }

bytes mxData(std::uint16_t pref, std::string_view exchange) {
  bytes out;
  put16(out, pref);
  append(out, wireName(exchange));
  return out;
}

// {"ab", "c"} becomes 02 61 62 01 63. The length is one byte, so a string must not exceed 255
// bytes.
bytes txtData(const std::vector<std::string>& strings) {
  bytes out;
  for (const auto& s : strings) {
    out.push_back(static_cast<std::uint8_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
  }
  return out;
}

// Five 32-bit numbers follow the two names; only the last is the caller's choice.
bytes soaData(std::string_view mname, std::string_view rname, std::uint32_t minimum) {
  bytes out = wireName(mname);
  append(out, wireName(rname));
  for (std::uint32_t v : {2024010101u, 7200u, 3600u, 1209600u, minimum}) put32(out, v);
  return out;
}

// The tag carries a length byte but the value does not: it runs to the end of the record data.
bytes caaData(std::uint8_t flags, std::string_view tag, std::string_view value) {
  bytes out{flags, static_cast<std::uint8_t>(tag.size())};
  out.insert(out.end(), tag.begin(), tag.end());
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

bytes wire(const fakeMessage& m) {
  bytes out;
  put16(out, m.id);
  // With aa set and rcode 3 this gives 0x8403. Only the low four bits of rcode fit.
  std::uint32_t flags = 0x8000 | (m.aa ? 0x0400u : 0u) | (m.tc ? 0x0200u : 0u) | (static_cast<std::uint32_t>(m.rcode) & 0x0f);
  put16(out, flags);
  put16(out, 1);
  // A reader tells the sections apart by these counts alone, so they must match the records
  // written below, answers first.
  put16(out, static_cast<std::uint32_t>(m.answer.size()));
  put16(out, static_cast<std::uint32_t>(m.authority.size()));
  put16(out, 0);
  append(out, wireName(m.qname));
  put16(out, m.qtype);
  put16(out, 1);
  for (const auto& r : m.answer) putRR(out, r);
  for (const auto& r : m.authority) putRR(out, r);
  return out;
}

// A message of 300 bytes gets the prefix 01 2c. The server sends script output as it stands, so a
// TCP script has to add this itself.
bytes framed(const bytes& message) {
  bytes out;
  put16(out, static_cast<std::uint32_t>(message.size()));
  append(out, message);
  return out;
}

// --- The server ------------------------------------------------------------------

dnsFake::dnsFake(dnsScript udp, dnsScript tcp, fakeOptions options)
    : udp_(std::move(udp)), tcp_(std::move(tcp)), ip_(options.ip), tcpPause_(options.tcpPause), gate_(options.gate) {
  // UDP and TCP on one port: take a UDP port and try its TCP twin.
  for (int attempt = 0; attempt < 50 && udpFd_ < 0; ++attempt) {
    udpFd_ = boundSocket(SOCK_DGRAM, ip_, options.port);
    if (udpFd_ < 0) throw std::runtime_error("cannot bind UDP on " + ip_);
    port_ = portOf(udpFd_);
    if (!options.tcp) break;
    tcpFd_ = boundSocket(SOCK_STREAM, ip_, port_);
    if (tcpFd_ >= 0 && ::listen(tcpFd_, 16) == 0) break;
    if (tcpFd_ >= 0) ::close(tcpFd_);
    tcpFd_ = -1;
    ::close(udpFd_);
    // Back to -1 so that the loop goes on, and so that the check after it sees a failure.
    udpFd_ = -1;
    // A fixed port would only be asked for again.
    if (options.port != 0) break;
  }
  if (udpFd_ < 0) throw std::runtime_error("no free port for a fake DNS server");
  if (::pipe2(stopPipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // Started last, because the thread uses the descriptors without a lock.
  thread_ = std::thread([this] { serve(); });
}

dnsFake::~dnsFake() {
  // Nobody reads this byte, so the pipe stays readable and wakes the serving thread and each
  // pausing connection.
  char c = 0;
  (void)!::write(stopPipe_[1], &c, 1);
  // The serving thread must end first, since it adds to connections_; after that the list can't
  // grow during the loop.
  thread_.join();
  for (auto& t : connections_) t.join();
  for (int fd : {udpFd_, tcpFd_, stopPipe_[0], stopPipe_[1]})
    if (fd >= 0) ::close(fd);
}

std::string dnsFake::addr() const { return ip_ + ":" + std::to_string(port_); }

std::vector<dnsQuery> dnsFake::queries() const {
  std::lock_guard lock(mutex_);
  return queries_;
}

void dnsFake::serve() {
  for (;;) {
    // Without TCP only two entries are polled, and the third keeps its zero revents, so handleTCP
    // is not called.
    pollfd fds[3] = {{stopPipe_[0], POLLIN, 0}, {udpFd_, POLLIN, 0}, {tcpFd_, POLLIN, 0}};
    // Held replies wait for questions to other servers of the gate: look
    // again soon.
    if (::poll(fds, tcpFd_ >= 0 ? 3 : 2, held_.empty() ? -1 : 5) < 0) continue;
    if (fds[0].revents) return;
    // Another server's thread may have opened the gate since the last turn.
    sendHeld();
    if (fds[1].revents & POLLIN) handleUDP();
    if (fds[2].revents & POLLIN) handleTCP();
  }
}

void dnsFake::handleUDP() {
  bytes buffer(65535);
  sockaddr_in from{};
  socklen_t len = sizeof from;
  auto n = ::recvfrom(udpFd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (n < 0) return;
  auto q = readQuery(std::span(buffer).first(static_cast<std::size_t>(n)), false);
  {
    // Recorded before it is counted at the gate, so a query that opens the gate is already visible
    // in queries(). Both happen even when there is no script to reply.
    std::lock_guard lock(mutex_);
    queries_.push_back(q);
  }
  if (gate_) ++gate_->seen;
  if (!udp_) return;
  for (auto& d : udp_(q)) {
    sockaddr_storage to{};
    std::memcpy(&to, &from, len);
    held_.emplace_back(to, std::move(d));
  }
  sendHeld();
}

void dnsFake::sendHeld() {
  // While the gate is closed, the replies stay in held_ with their destinations, and serve() tries
  // again.
  if (gate_ && !gate_->open()) return;
  for (const auto& [to, d] : held_)
    ::sendto(udpFd_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(sockaddr_in));
  held_.clear();
}

void dnsFake::handleTCP() {
  int fd = ::accept4(tcpFd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  // A separate thread keeps a silent or slow connection from holding up the other queries.
  connections_.emplace_back([this, fd] { serveConnection(fd); });
}

// True when the full time has passed, false as soon as the server is stopping.
bool dnsFake::pause(std::chrono::milliseconds d) const {
  pollfd stop{stopPipe_[0], POLLIN, 0};
  return ::poll(&stop, 1, static_cast<int>(d.count())) == 0;
}

// Serves one query per connection. Several of these threads can call tcp_ at once, so a script
// must guard the state it shares.
void dnsFake::serveConnection(int fd) {
  std::uint8_t prefix[2];
  bytes message;
  bool read = readExactly(fd, prefix, 2);
  if (read) {
    message.resize(static_cast<std::size_t>(prefix[0] << 8 | prefix[1]));
    read = readExactly(fd, message.data(), message.size());
  }
  if (read) {
    auto q = readQuery(message, true);
    {
      std::lock_guard lock(mutex_);
      queries_.push_back(q);
    }
    auto runs = tcp_ ? tcp_(q) : std::vector<bytes>{};
    if (runs.empty()) {
      // Silent: the connection stays open until the client gives up or the
      // server goes.
      while (pause(std::chrono::milliseconds(100))) {
        pollfd p{fd, POLLIN, 0};
        char c;
        // Peeking leaves the data unread; zero or less means the client has closed or the
        // connection failed.
        if (::poll(&p, 1, 0) > 0 && ::recv(fd, &c, 1, MSG_PEEK) <= 0) break;
      }
    }
    // MSG_NOSIGNAL matters when the client has already gone: SIGPIPE would by default end the test
    // process.
    for (std::size_t i = 0; i < runs.size(); ++i) {
      // A pause between runs makes each its own segment.
      if (i > 0 && !pause(tcpPause_)) break;
      (void)!::send(fd, runs[i].data(), runs[i].size(), MSG_NOSIGNAL);
    }
  }
  ::close(fd);
}

// --- A zone to answer from -------------------------------------------------------

fakeZone::fakeZone(std::string origin, std::uint32_t soaTTL, std::uint32_t soaMinimum)
    : origin_(std::move(origin)), soaTTL_(soaTTL), soaMinimum_(soaMinimum) {}

void fakeZone::set(std::vector<fakeRR> records) {
  std::lock_guard lock(mutex_);
  records_ = std::move(records);
}

bytes fakeZone::answer(const dnsQuery& q) const {
  std::lock_guard lock(mutex_);
  const fakeRR soa{origin_, 6, soaTTL_, soaData("ns1." + origin_, "hostmaster." + origin_, soaMinimum_)};
  auto all = records_;
  // Added to a copy, so the origin exists and has its SOA even when the record list is empty.
  all.push_back(soa);
  // Only the record's name is lowered here, so the name passed in must already be in lower case.
  auto at = [&](const std::string& name, auto pred) {
    std::vector<fakeRR> out;
    for (const auto& r : all)
      if (asciiLower(r.name) == name && pred(r)) out.push_back(r);
    return out;
  };
  fakeMessage m;
  m.id = q.id;
  m.qname = q.name;
  m.qtype = q.type;
  auto cname = at(q.name, [](const fakeRR& r) { return r.type == 5; });
  std::string target = q.name;
  // For another type, the alias goes first and the lookup moves to its target: with a.x an alias
  // of b.x, an address query for a.x returns the alias and the address of b.x. Just one alias is
  // followed. A query for the alias itself is answered by the lookup below.
  if (!cname.empty() && q.type != 5) {
    m.answer = cname;
    target = readName(cname[0].data, 0).value().first;
  }
  for (auto& r : at(target, [&](const fakeRR& r) { return r.type == q.type; })) m.answer.push_back(r);
  if (m.answer.empty()) {
    // A name that has records of other types gets 0, an unknown name 3; both carry the SOA. An
    // alias whose target has no match does not come here, as the answer already holds the alias.
    m.rcode = at(q.name, [](const fakeRR&) { return true; }).empty() ? 3 : 0;
    m.authority.push_back(soa);
  }
  return wire(m);
}

// The script shares ownership, so the zone lives as long as the script does, and a later set()
// changes the next answers.
dnsScript fakeZone::script(std::shared_ptr<fakeZone> zone) {
  return [zone](const dnsQuery& q) {
    auto reply = zone->answer(q);
    return std::vector<bytes>{q.tcp ? framed(reply) : reply};
  };
}

// The kernel picks a free UDP port, which is released again, so the address has no listener unless
// something takes the port afterwards.
std::string closedAddr() {
  int fd = boundSocket(SOCK_DGRAM, "127.0.0.1", 0);
  int port = portOf(fd);
  ::close(fd);
  return "127.0.0.1:" + std::to_string(port);
}

}  // namespace nctest
