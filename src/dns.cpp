// The system's own DNS client: one query built, one reply read, carried over
// UDP (and TCP after truncation) to a domain's authoritative servers, and each
// server's answer judged.
#include "dns.h"
#include "dns_internal.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

#include "files.h"
#include "text.h"

namespace nc {

namespace {

std::unexpected<std::string> unreadable() { return std::unexpected<std::string>(std::string(unreadableAnswer)); }

// Reads big-endian fields from a message. Every read is checked against the
// end; the first read that does not fit marks the reader failed, gives 0 and
// leaves the position, so a caller reads a whole group of fields and checks
// once.
struct wireReader {
  std::span<const std::uint8_t> msg;
  std::size_t pos = 0;
  bool failed = false;

  [[nodiscard]] bool has(std::size_t n) const { return !failed && pos <= msg.size() && msg.size() - pos >= n; }

  std::uint8_t u8() {
    if (!has(1)) return miss<std::uint8_t>();
    return msg[pos++];
  }
  std::uint16_t u16() {
    if (!has(2)) return miss<std::uint16_t>();
    auto v = static_cast<std::uint16_t>(msg[pos] << 8 | msg[pos + 1]);
    pos += 2;
    return v;
  }
  std::uint32_t u32() {
    if (!has(4)) return miss<std::uint32_t>();
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | msg[pos++];
    return v;
  }
  std::span<const std::uint8_t> take(std::size_t n) {
    if (!has(n)) return miss<std::span<const std::uint8_t>>();
    auto s = msg.subspan(pos, n);
    pos += n;
    return s;
  }

 private:
  template <class T>
  T miss() {
    failed = true;
    return T{};
  }
};

std::string text(std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); }

void put16(bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v & 0xff));
}

// At most this many compression pointers are followed in one name; the next
// one fails the read. RFC 1035 4.1.4 defines the pointer but sets no limit on
// how many a name may follow, and pointers can form a loop (RFC 9267 2): this
// count is the only guard against loops.
constexpr int maxPointers = 21;
// RFC 1035 3.1: a name, length bytes and closing zero included, is at most
// 255 bytes. Also bounds what a reply of pointer loops can make us copy.
constexpr std::size_t maxNameLength = 255;

}  // namespace

// --- Codec -------------------------------------------------------------------------

std::expected<bytes, std::string> encodeName(std::string_view name) {
  std::string_view n = name;
  if (n.ends_with('.')) n.remove_suffix(1);
  bytes out;
  if (n.empty()) return bytes{0};
  std::string_view rest = n;
  for (;;) {
    auto dot = rest.find('.');
    auto label = rest.substr(0, dot);
    if (label.empty() || label.size() > 63) return std::unexpected(format("%q is not a domain name", n));
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    if (dot == std::string_view::npos) break;
    rest = rest.substr(dot + 1);
  }
  out.push_back(0);
  if (out.size() > maxNameLength) return std::unexpected(format("%q is too long for a domain name", n));
  return out;
}

std::expected<bytes, std::string> buildQuery(std::uint16_t id, std::string_view name, std::uint16_t type) {
  auto qname = encodeName(name);
  if (!qname) return std::unexpected(qname.error());
  bytes q;
  q.reserve(qname->size() + 27);
  put16(q, id);
  put16(q, 0);  // a standard query; RD clear, since only authoritative servers are asked
  put16(q, 1);  // QDCOUNT
  put16(q, 0);  // ANCOUNT
  put16(q, 0);  // NSCOUNT
  put16(q, 1);  // ARCOUNT: the OPT record
  q.insert(q.end(), qname->begin(), qname->end());
  put16(q, type);
  put16(q, 1);  // class IN
  // RFC 6891 6.1.2: OPT at the root, CLASS the UDP payload size offered, TTL
  // holding extended RCODE 0, version 0 and DO clear, no options. The size is
  // 4096, the starting point RFC 6891 6.2.5 suggests; a larger answer comes
  // truncated and is asked again over TCP.
  q.push_back(0);
  put16(q, 41);
  put16(q, 4096);
  put16(q, 0);
  put16(q, 0);
  put16(q, 0);
  return q;
}

std::expected<std::pair<std::string, std::size_t>, std::string> readName(std::span<const std::uint8_t> msg,
                                                                       std::size_t pos) {
  wireReader r{msg, pos};
  std::string name;
  std::size_t wireLength = 1;  // the closing zero
  std::optional<std::size_t> after;
  int pointers = 0;
  for (;;) {
    std::uint8_t b = r.u8();
    if (r.failed) return unreadable();
    if (b == 0) break;
    if (b >= 0xC0) {
      std::uint8_t low = r.u8();
      if (r.failed || pointers == maxPointers) return unreadable();
      ++pointers;
      if (!after) after = r.pos;
      r.pos = static_cast<std::size_t>(b & 0x3f) << 8 | low;
      continue;
    }
    // RFC 1035 4.1.4 and RFC 6891 5: the length bytes 64 to 191 are not
    // labels in any form this reader knows.
    if (b > 63) return unreadable();
    auto label = r.take(b);
    wireLength += 1u + b;
    if (r.failed || wireLength > maxNameLength) return unreadable();
    if (!name.empty()) name.push_back('.');  // labels are never empty
    name.append(label.begin(), label.end());
  }
  return std::pair{asciiLower(name), after.value_or(r.pos)};
}

namespace {

// The record data of one record, read by its type's wire form into `out`;
// false when the data does not hold what the form demands. Names inside the
// data are read from the whole message (pointers allowed) and may end past
// the data.
bool readData(std::span<const std::uint8_t> msg, std::size_t d, std::size_t e, rr& out) {
  auto data = msg.subspan(d, e - d);
  wireReader r{data};
  switch (descriptorOfCode(out.Type).wire) {
    case wireForm::address: {
      if (data.size() == 4) {
        std::array<std::uint8_t, 4> a{};
        std::copy(data.begin(), data.end(), a.begin());
        out.Value = ipv4Text(a);
      } else if (data.size() == 16) {
        ipAddress a;
        std::copy(data.begin(), data.end(), a.bytes.begin());
        out.Value = ipText(a);
      } else {
        return false;
      }
      return true;
    }
    case wireForm::name: {
      auto target = readName(msg, d);
      if (!target) return false;
      out.Value = std::move(target->first);
      return true;
    }
    case wireForm::soa: {
      auto mname = readName(msg, d);
      if (!mname) return false;
      auto rname = readName(msg, mname->second);
      // SERIAL, REFRESH, RETRY, EXPIRE and MINIMUM follow RNAME (RFC 1035 3.3.13).
      if (!rname || rname->second > e || e - rname->second < 20) return false;
      wireReader fields{msg, rname->second + 16};
      out.SOAMin = fields.u32();
      return !fields.failed;
    }
    case wireForm::preferenceName: {
      if (data.size() < 3) return false;
      out.Pref = r.u16();
      auto exchange = readName(msg, d + 2);
      if (!exchange) return false;
      out.Value = std::move(exchange->first);
      return true;
    }
    case wireForm::characterStrings: {
      // RFC 1035 3.3.14: one or more character-strings, kept joined.
      while (r.has(1)) {
        auto len = r.u8();
        auto part = r.take(len);
        if (r.failed) return false;
        out.Value.append(part.begin(), part.end());
      }
      return true;
    }
    case wireForm::caa: {
      // RFC 8659 4.1: flags, tag length, tag, value up to the end of the data.
      auto flags = r.u8();
      auto tagLength = r.u8();
      auto tag = r.take(tagLength);
      if (r.failed) return false;
      out.Value = std::to_string(flags) + " " + asciiLower(text(tag)) + " " + text(r.take(data.size() - r.pos));
      return true;
    }
    case wireForm::opaque:
      return true;
  }
  return true;
}

}  // namespace

std::expected<std::pair<rr, std::size_t>, std::string> readRR(std::span<const std::uint8_t> msg, std::size_t pos) {
  auto owner = readName(msg, pos);
  if (!owner) return std::unexpected(owner.error());
  rr out;
  out.Name = std::move(owner->first);
  wireReader r{msg, owner->second};
  out.Type = r.u16();
  r.u16();  // class
  out.TTL = r.u32();
  auto rdLength = r.u16();
  if (r.failed || !r.has(rdLength)) return unreadable();
  std::size_t d = r.pos;
  std::size_t e = d + rdLength;
  if (!readData(msg, d, e, out)) return unreadable();
  return std::pair{std::move(out), e};
}

std::expected<dnsReply, std::string> parseReply(std::span<const std::uint8_t> msg) {
  wireReader r{msg};
  dnsReply reply;
  reply.ID = r.u16();
  auto flags = r.u16();
  auto questions = r.u16();
  auto answers = r.u16();
  auto authorities = r.u16();
  r.u16();  // ARCOUNT: the additional section is not read
  if (r.failed) return unreadable();
  reply.Rcode = flags & 0x0f;
  reply.AA = (flags & 0x0400) != 0;
  reply.TC = (flags & 0x0200) != 0;

  // The questions are skipped: a reply is matched to its query by the
  // socket it came on and its ID, never by what it repeats of the question.
  for (unsigned i = 0; i < questions; ++i) {
    auto qname = readName(msg, r.pos);
    if (!qname) return unreadable();
    r.pos = qname->second;
    r.take(4);  // QTYPE and QCLASS
    if (r.failed) return unreadable();
  }
  // The counts only say how many records to read; the records themselves are
  // what grows the lists, so a lying count cannot reserve memory.
  for (unsigned i = 0; i < unsigned{answers} + authorities; ++i) {
    auto record = readRR(msg, r.pos);
    if (!record) return unreadable();
    r.pos = record->second;
    (i < answers ? reply.Answer : reply.Authority).push_back(std::move(record->first));
  }
  return reply;
}

// --- Transport -----------------------------------------------------------------------

namespace {

constexpr std::size_t udpBufferSize = 65535;

using steadyTime = std::chrono::steady_clock::time_point;

struct socketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_UNSPEC;
};

// "192.0.2.53:53" or "[2001:db8::53]:53".
std::optional<socketAddress> parseAddress(std::string_view addr) {
  std::string_view host;
  std::string_view port;
  if (addr.starts_with('[')) {
    auto close = addr.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
  } else {
    auto colon = addr.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  }
  auto number = parseInteger(port);
  if (!number || *number < 1 || *number > 65535 || port.starts_with('+') || port.starts_with('-'))
    return std::nullopt;
  socketAddress out;
  std::string h(host);
  auto p = htons(static_cast<std::uint16_t>(*number));
  if (auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage); inet_pton(AF_INET, h.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = p;
    out.length = sizeof(sockaddr_in);
    out.family = AF_INET;
    return out;
  }
  out.storage = {};
  if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage); inet_pton(AF_INET6, h.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = p;
    out.length = sizeof(sockaddr_in6);
    out.family = AF_INET6;
    return out;
  }
  return std::nullopt;
}

std::optional<std::uint16_t> randomID() {
  std::array<std::uint8_t, 2> b{};
  for (;;) {
    auto n = ::getrandom(b.data(), b.size(), 0);
    if (n == static_cast<ssize_t>(b.size())) return static_cast<std::uint16_t>(b[0] << 8 | b[1]);
    if (n < 0 && errno != EINTR) return std::nullopt;
  }
}

// One query on its way to one server and back: over UDP, and over TCP after
// a truncated UDP reply. No step blocks, so that many transfers wait
// together on one thread; each has its own deadlines.
struct transfer {
  enum class step { queued, udpSend, udpReceive, tcpConnect, tcpSend, tcpReceive, done };
  step at = step::done;
  bool begun = false;  // its first leg has started; once begun, it runs to its end
  bool startOverTCP = false;
  bool followTruncation = true;
  socketAddress to;
  std::uint16_t id = 0;
  bytes query;
  std::chrono::milliseconds timeout = deployedDNSTimeout;  // of each leg
  fileDescriptor socket;
  steadyTime deadline;
  std::size_t sent = 0;     // TCP: bytes of the framed query written
  bytes received;           // TCP: the length, then the message
  std::size_t got = 0;      // TCP: bytes of `received` filled
  bool lengthRead = false;  // TCP: `received` holds the message
  std::optional<dnsOutcome> result;  // set when the transfer ends
};

void finish(transfer& t, dnsOutcome result) {
  t.socket.reset();
  t.at = transfer::step::done;
  // Emplaced: g++ 12's std::expected mishandles an assignment that turns an
  // error into a value.
  t.result.emplace(std::move(result));
}

// A failure of the kind; what else its sentence needs is set by the caller.
dnsFailure dnsFailureOf(dnsFailure::kind kind) {
  dnsFailure f;
  f.Kind = kind;
  return f;
}

std::unexpected<dnsFailure> dnsFailed(dnsFailure::kind kind) { return std::unexpected(dnsFailureOf(kind)); }

// Silence until the deadline of the transfer's leg.
std::unexpected<dnsFailure> noAnswer(const transfer& t) {
  dnsFailure f = dnsFailureOf(dnsFailure::kind::noAnswer);
  f.Waited = t.timeout;
  return std::unexpected(std::move(f));
}

// The reply answers this transfer's query. The socket is the query's own,
// connected to its server, so its ID is all that is left to compare: a
// server may repeat no question (QDCOUNT 0, as with FORMERR or some empty
// answers) or another one, and the reply is still this query's to judge.
bool answers(const transfer& t, const dnsReply& reply) { return reply.ID == t.id; }

// The process, or the system, has no descriptor left to give.
bool outOfDescriptors(int err) { return err == EMFILE || err == ENFILE; }

// A non-blocking socket of the type, its connection begun; none when it
// could not be made (`noDescriptor` tells whether for want of a descriptor)
// or the connection failed at once.
fileDescriptor openSocket(const socketAddress& a, int type, bool& inProgress, bool& noDescriptor) {
  fileDescriptor s(::socket(a.family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  noDescriptor = !s && outOfDescriptors(errno);
  if (!s) return s;
  inProgress = false;
  if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&a.storage), a.length) != 0) {
    if (errno != EINPROGRESS) return {};
    inProgress = true;
  }
  return s;
}

void sendTCP(transfer& t);

void startTCP(transfer& t) {
  bool inProgress = false;
  bool noDescriptor = false;
  t.socket = openSocket(t.to, SOCK_STREAM, inProgress, noDescriptor);
  if (noDescriptor) {
    // Back in the queue, to go on over TCP once a descriptor is free.
    t.startOverTCP = true;
    t.at = transfer::step::queued;
    return;
  }
  if (!t.socket) return finish(t, dnsFailed(dnsFailure::kind::unreachableOverTCP));
  t.deadline = std::chrono::steady_clock::now() + t.timeout;
  t.at = inProgress ? transfer::step::tcpConnect : transfer::step::tcpSend;
  if (!inProgress) sendTCP(t);
}

void connectedTCP(transfer& t) {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(t.socket.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0)
    return finish(t, dnsFailed(dnsFailure::kind::unreachableOverTCP));
  // One deadline for everything after the connection is made.
  t.deadline = std::chrono::steady_clock::now() + t.timeout;
  t.at = transfer::step::tcpSend;
  sendTCP(t);
}

void sendTCP(transfer& t) {
  // RFC 1035 4.2.2: the message preceded by its length, in one write.
  bytes framed;
  framed.reserve(t.query.size() + 2);
  put16(framed, static_cast<std::uint16_t>(t.query.size()));
  framed.insert(framed.end(), t.query.begin(), t.query.end());
  while (t.sent < framed.size()) {
    auto n = ::send(t.socket.get(), framed.data() + t.sent, framed.size() - t.sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      return finish(t, dnsFailed(dnsFailure::kind::unreachableOverTCP));
    }
    t.sent += static_cast<std::size_t>(n);
  }
  t.at = transfer::step::tcpReceive;
  t.received.assign(2, 0);
}

void receiveTCP(transfer& t) {
  for (;;) {
    if (t.got < t.received.size()) {
      auto n = ::recv(t.socket.get(), t.received.data() + t.got, t.received.size() - t.got, 0);
      if (n == 0) return finish(t, noAnswer(t));  // closed before the whole reply came
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        return finish(t, noAnswer(t));
      }
      t.got += static_cast<std::size_t>(n);
      if (t.got < t.received.size()) continue;
    }
    if (!t.lengthRead) {
      t.received.assign(static_cast<std::size_t>(t.received[0] << 8 | t.received[1]), 0);
      t.got = 0;
      t.lengthRead = true;
      if (!t.received.empty()) continue;
    }
    auto reply = parseReply(t.received);
    // The connection carries this one query: a reply to another is broken.
    if (!reply || !answers(t, *reply)) return finish(t, dnsFailed(dnsFailure::kind::unreadable));
    return finish(t, std::move(*reply));
  }
}

void sendUDP(transfer& t) {
  auto n = ::send(t.socket.get(), t.query.data(), t.query.size(), MSG_NOSIGNAL);
  if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
  if (n != static_cast<ssize_t>(t.query.size())) return finish(t, dnsFailed(dnsFailure::kind::unreachable));
  t.at = transfer::step::udpReceive;
}

void startUDP(transfer& t) {
  // Connected, the socket takes in datagrams only from the server's address
  // and port.
  bool inProgress = false;
  bool noDescriptor = false;
  t.socket = openSocket(t.to, SOCK_DGRAM, inProgress, noDescriptor);
  if (noDescriptor) return;  // still queued: it waits for a free descriptor
  if (!t.socket || inProgress) return finish(t, dnsFailed(dnsFailure::kind::unreachable));
  t.deadline = std::chrono::steady_clock::now() + t.timeout;
  t.at = transfer::step::udpSend;
  sendUDP(t);
}

void receiveUDP(transfer& t, bytes& buffer) {
  for (;;) {
    auto n = ::recv(t.socket.get(), buffer.data(), buffer.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      // ICMP port unreachable, as a connected UDP socket reports it.
      if (errno == ECONNREFUSED) return finish(t, dnsFailed(dnsFailure::kind::refused));
      return finish(t, noAnswer(t));
    }
    // Datagrams that do not read, or answer another query, may be stray or
    // forged: they are passed over and the wait goes on.
    auto reply = parseReply(std::span(buffer).first(static_cast<std::size_t>(n)));
    if (!reply || !answers(t, *reply)) continue;
    if (reply->TC && t.followTruncation) {
      t.socket.reset();
      return startTCP(t);
    }
    return finish(t, std::move(*reply));
  }
}

void start(transfer& t) {
  if (t.startOverTCP)
    startTCP(t);
  else
    startUDP(t);
}

// The deadline of the step at hand has passed; or, for a transfer still
// queued, the time to begin.
void expire(transfer& t) {
  switch (t.at) {
    case transfer::step::queued:
      return finish(t, dnsFailed(dnsFailure::kind::notAsked));
    case transfer::step::udpSend:
      return finish(t, dnsFailed(dnsFailure::kind::unreachable));
    case transfer::step::tcpConnect:
    case transfer::step::tcpSend:
      return finish(t, dnsFailed(dnsFailure::kind::unreachableOverTCP));
    default:
      return finish(t, noAnswer(t));
  }
}

void advance(transfer& t, bytes& buffer) {
  switch (t.at) {
    case transfer::step::udpSend:
      return sendUDP(t);
    case transfer::step::udpReceive:
      return receiveUDP(t, buffer);
    case transfer::step::tcpConnect:
      return connectedTCP(t);
    case transfer::step::tcpSend:
      return sendTCP(t);
    case transfer::step::tcpReceive:
      return receiveTCP(t);
    default:
      return;
  }
}

short eventsOf(transfer::step s) {
  return s == transfer::step::udpReceive || s == transfer::step::tcpReceive ? POLLIN : POLLOUT;
}

// At most this many transfers hold a socket at once, well under the usual
// limit of 1,024 descriptors; the others wait their turn, and each one's
// deadlines begin when it starts. Below that, a transfer that finds no
// descriptor free waits in the queue for one of the others to end.
constexpr std::size_t maxInFlight = 256;
// When the process is out of descriptors and none of these transfers holds
// one, another part of the process has them: the queue looks again this
// often, and gives up after one deadline without a descriptor.
constexpr std::chrono::milliseconds descriptorRetry{20};

// Carries every queued transfer to its end on this thread, all at once, by
// polling their sockets. No transfer begins after `beginBy`, except those of
// the first round, so that a call always asks as many as may be in flight;
// one that has begun runs to its end.
void carry(std::vector<transfer>& all, steadyTime beginBy) {
  bytes buffer(udpBufferSize);
  std::vector<pollfd> polled;
  std::vector<std::size_t> owners;
  std::optional<steadyTime> starvedSince;  // out of descriptors with none of ours to wait for
  for (bool firstRound = true;; firstRound = false) {
    const auto now = std::chrono::steady_clock::now();
    std::size_t inFlight = 0;
    bool queued = false;
    for (const auto& t : all) inFlight += t.at != transfer::step::done && t.at != transfer::step::queued;
    for (std::size_t i = 0; i < all.size() && inFlight < maxInFlight; ++i) {
      if (all[i].at != transfer::step::queued) continue;
      if (!firstRound && now >= beginBy && !all[i].begun) {
        expire(all[i]);
        continue;
      }
      start(all[i]);
      if (all[i].at == transfer::step::queued) {
        queued = true;  // no descriptor free: the rest wait as well
        break;
      }
      all[i].begun = true;
      starvedSince.reset();
      inFlight += all[i].at != transfer::step::done;
    }
    for (std::size_t i = 0; i < all.size() && !queued; ++i) queued = all[i].at == transfer::step::queued;

    polled.clear();
    owners.clear();
    steadyTime next = steadyTime::max();
    for (std::size_t i = 0; i < all.size(); ++i) {
      const auto& t = all[i];
      if (t.at == transfer::step::done || t.at == transfer::step::queued) continue;
      polled.push_back({t.socket.get(), eventsOf(t.at), 0});
      owners.push_back(i);
      next = std::min(next, t.deadline);
    }
    if (polled.empty()) {
      if (!queued) return;
      // Out of descriptors, and none of ours will free one: after one
      // deadline of that, the queue gives up.
      if (!starvedSince) starvedSince = now;
      const auto waiting =
          std::find_if(all.begin(), all.end(), [](const transfer& t) { return t.at == transfer::step::queued; });
      if (now - *starvedSince >= waiting->timeout) {
        for (auto& t : all)
          if (t.at == transfer::step::queued)
            finish(t, dnsFailed(t.startOverTCP ? dnsFailure::kind::unreachableOverTCP : dnsFailure::kind::unreachable));
        return;
      }
      next = std::min(next, now + descriptorRetry);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - std::chrono::steady_clock::now());
    // Rounded up, so that a wait never ends a moment before a deadline.
    const int wait = static_cast<int>(std::clamp<long long>(left.count() + 1, 0, 60'000));
    if (::poll(polled.data(), polled.size(), wait) < 0 && errno != EINTR) {
      for (auto i : owners) expire(all[i]);
      continue;
    }
    for (std::size_t k = 0; k < polled.size(); ++k)
      if (polled[k].revents != 0) advance(all[owners[k]], buffer);
    const auto then = std::chrono::steady_clock::now();
    for (auto i : owners) {
      // Ended, or back in the queue for a TCP leg that found no descriptor.
      if (all[i].at == transfer::step::done || all[i].at == transfer::step::queued) continue;
      if (then >= all[i].deadline) expire(all[i]);
    }
  }
}

// A transfer that failed before it began.
transfer ended(dnsFailure failed) {
  transfer t;
  finish(t, std::unexpected(std::move(failed)));
  return t;
}

// A transfer of the query, ready to be carried, or ended already when the
// address cannot be read.
transfer prepared(std::string_view addr, std::uint16_t id, bytes query, std::chrono::milliseconds timeout) {
  auto a = parseAddress(addr);
  if (!a) return ended(dnsFailureOf(dnsFailure::kind::unreachable));
  transfer t;
  t.id = id;
  t.timeout = timeout;
  t.query = std::move(query);
  t.to = *a;
  t.at = transfer::step::queued;
  return t;
}

// A transfer of a new query for the name and type.
transfer prepared(std::string_view addr, std::string_view name, std::uint16_t type, std::chrono::milliseconds timeout) {
  if (addr.empty()) return ended(dnsFailureOf(dnsFailure::kind::noAddress));
  // The ID serves the UDP leg and, where it follows, the TCP leg.
  auto id = randomID();
  if (!id) return ended(dnsFailureOf(dnsFailure::kind::noQueryID));
  auto query = buildQuery(*id, name, type);
  if (!query) {
    dnsFailure unaskable = dnsFailureOf(dnsFailure::kind::unaskableName);
    unaskable.Reason = std::move(query.error());
    return ended(std::move(unaskable));
  }
  return prepared(addr, *id, std::move(*query), timeout);
}

dnsOutcome carryOne(transfer t) {
  std::vector<transfer> one;
  one.push_back(std::move(t));
  carry(one, steadyTime::max());
  return std::move(*one.front().result);
}

// What the server's reply, or its failure, says about the question.
serverAnswer judge(const question& q, dnsOutcome reply) {
  serverAnswer out;
  out.Server = {q.serverName, q.addr};
  if (!reply) {
    out.Err = reply.error();
    return out;
  }
  // An error code is reported as such whether or not the server claims
  // authority for it.
  if (reply->Rcode != 0 && reply->Rcode != 3) {
    out.Err = dnsFailureOf(dnsFailure::kind::errorCode);
    out.Err->Rcode = reply->Rcode;
    return out;
  }
  if (!reply->AA) {
    out.Err = dnsFailureOf(dnsFailure::kind::notAuthoritative);
    return out;
  }
  out.NoName = reply->Rcode == 3;
  std::string_view asked = q.name;
  if (asked.ends_with('.')) asked.remove_suffix(1);
  const std::string wanted = asciiLower(asked);
  for (auto& r : reply->Answer) {
    if (r.Name != wanted) continue;  // the rest of a CNAME chain, for one
    (r.Type == q.type ? out.Records : out.Other).push_back(std::move(r));
  }
  return out;
}

}  // namespace

dnsOutcome dnsExchangeUDP(std::string_view addr, std::uint16_t id, std::span<const std::uint8_t> query,
                          std::chrono::milliseconds timeout) {
  transfer t = prepared(addr, id, bytes(query.begin(), query.end()), timeout);
  t.followTruncation = false;
  return carryOne(std::move(t));
}

dnsOutcome dnsExchangeTCP(std::string_view addr, std::uint16_t id, std::span<const std::uint8_t> query,
                          std::chrono::milliseconds timeout) {
  if (query.size() > 0xffff) return dnsFailed(dnsFailure::kind::unreachableOverTCP);
  transfer t = prepared(addr, id, bytes(query.begin(), query.end()), timeout);
  if (t.at == transfer::step::done) return dnsFailed(dnsFailure::kind::unreachableOverTCP);
  t.startOverTCP = true;
  return carryOne(std::move(t));
}

dnsOutcome dnsExchange(std::string_view addr, std::string_view name, std::uint16_t type,
                       std::chrono::milliseconds timeout) {
  return carryOne(prepared(addr, name, type, timeout));
}

serverAnswer ask(std::string_view serverName, std::string_view addr, std::string_view name, std::uint16_t type,
                 std::chrono::milliseconds timeout) {
  return askTogether({{std::string(serverName), std::string(addr), std::string(name), type}}, timeout).front();
}

std::vector<serverAnswer> askTogether(std::vector<question> questions, std::chrono::milliseconds timeout,
                                      std::optional<std::chrono::milliseconds> within) {
  const steadyTime beginBy = within ? std::chrono::steady_clock::now() + *within : steadyTime::max();
  std::vector<transfer> transfers;
  transfers.reserve(questions.size());
  for (const auto& q : questions) transfers.push_back(prepared(q.addr, q.name, q.type, timeout));
  carry(transfers, beginBy);
  std::vector<serverAnswer> out;
  out.reserve(questions.size());
  for (std::size_t i = 0; i < questions.size(); ++i)
    out.push_back(judge(questions[i], std::move(*transfers[i].result)));
  return out;
}

// --- Helpers for the callers -------------------------------------------------------------

std::string dnsFailureText(const dnsFailure& f) {
  switch (f.Kind) {
    case dnsFailure::kind::noAnswer:
      return format("it did not answer within %s", durationText(f.Waited));
    case dnsFailure::kind::refused:
      return "it refused the question: its port is closed";
    case dnsFailure::kind::unreadable:
      return std::string(unreadableAnswer);
    case dnsFailure::kind::unreachable:
      return "it could not be reached";
    case dnsFailure::kind::unreachableOverTCP:
      return "it could not be reached over TCP";
    case dnsFailure::kind::noAddress:
      return "its address could not be found";
    case dnsFailure::kind::noQueryID:
      return "no query ID could be drawn for it";
    case dnsFailure::kind::unaskableName:
      return f.Reason;
    case dnsFailure::kind::errorCode:
      return format("it answered error code %d", f.Rcode);
    case dnsFailure::kind::notAuthoritative:
      return "its answer was not authoritative";
    case dnsFailure::kind::notAsked:
      return "there was no time left to ask it";
  }
  return {};
}

std::vector<std::string> serverNames(const std::vector<nameServer>& servers) {
  std::vector<std::string> names;
  for (const auto& s : servers) names.push_back(s.Name);
  return names;
}

long long negativeTTL(const rr& soa) { return std::min<long long>(soa.TTL, soa.SOAMin); }

}  // namespace nc
