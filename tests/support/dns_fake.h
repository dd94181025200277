// A loopback DNS server whose answers a test scripts, over UDP and TCP on one
// port, and builders for the DNS messages it sends.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "dns.h"
#include "dns_internal.h"

namespace nctest {

using nc::bytes;

// --- Message builders ------------------------------------------------------------

// The name in uncompressed wire form; no checks, so tests can build bad names.
[[nodiscard]] bytes wireName(std::string_view dotted);

struct fakeRR {
  std::string name;
  std::uint16_t type = 1;
  std::uint32_t ttl = 300;
  bytes data;
};

// Record data of each kind.
[[nodiscard]] bytes addressData(std::string_view ip);  // 4 or 16 bytes
[[nodiscard]] bytes nameData(std::string_view target);
[[nodiscard]] bytes mxData(std::uint16_t pref, std::string_view exchange);
[[nodiscard]] bytes txtData(const std::vector<std::string>& strings);
[[nodiscard]] bytes soaData(std::string_view mname, std::string_view rname, std::uint32_t minimum);
[[nodiscard]] bytes caaData(std::uint8_t flags, std::string_view tag, std::string_view value);

struct fakeMessage {
  std::uint16_t id = 0;
  bool aa = true;
  bool tc = false;
  int rcode = 0;
  std::string qname = "example.com";
  std::uint16_t qtype = 1;
  std::vector<fakeRR> answer;
  std::vector<fakeRR> authority;
};
// The message as a reply (QR set), with one question and no compression.
[[nodiscard]] bytes wire(const fakeMessage& m);
// The TCP form: a 16-bit length before the message.
[[nodiscard]] bytes framed(const bytes& message);

// --- The server ------------------------------------------------------------------

struct dnsQuery {
  std::uint16_t id = 0;
  std::string name;  // as read, lower-cased
  std::uint16_t type = 0;
  bytes raw;
  bool tcp = false;
};

// What the server sends for one query. Over UDP: the datagrams, in order
// (none: it stays silent). Over TCP: the byte runs written one after another,
// with a pause between two (fakeOptions::tcpPause), framing included (none:
// the connection stays open without a word until the server goes), before
// the connection is closed. Each TCP connection is served on its own, so a
// held or dripped one does not hold up the others or the UDP answers.
using dnsScript = std::function<std::vector<bytes>(const dnsQuery&)>;

// An authoritative reply to `q` with error code `rcode` and nothing else.
[[nodiscard]] inline bytes errorReply(const dnsQuery& q, int rcode) {
  fakeMessage m;
  m.id = q.id;
  m.qname = q.name;
  m.qtype = q.type;
  m.rcode = rcode;
  return wire(m);
}

// Holds back the UDP replies of the servers that share it until they have
// received `questions` UDP questions between them; from then on every reply,
// the held ones first, goes out at once. A client that waits for one answer
// before it sends the next question never sees one.
struct replyGate {
  explicit replyGate(std::size_t n) : questions(n) {}
  const std::size_t questions;
  std::atomic<std::size_t> seen{0};
  [[nodiscard]] bool open() const { return seen.load() >= questions; }
};

struct fakeOptions {
  std::string ip = "127.0.0.1";
  int port = 0;      // 0: a free one
  bool tcp = true;   // false: nothing listens for TCP on the port
  std::chrono::milliseconds tcpPause{20};  // between two TCP runs; long ones drip a reply
  std::shared_ptr<replyGate> gate = nullptr;  // none: every reply goes at once
};

// Runs on a loopback address and port, UDP and TCP alike, until it is
// destroyed.
class dnsFake {
 public:
  explicit dnsFake(dnsScript udp, dnsScript tcp = {}, fakeOptions options = {});
  ~dnsFake();
  dnsFake(const dnsFake&) = delete;
  dnsFake& operator=(const dnsFake&) = delete;

  // "127.0.0.1:PORT"
  [[nodiscard]] std::string addr() const;
  // Every query received so far, in order.
  [[nodiscard]] std::vector<dnsQuery> queries() const;

 private:
  void serve();
  void handleUDP();
  void sendHeld();
  void handleTCP();
  void serveConnection(int fd);
  // Waits for the pause, or less when the server is going; false then.
  bool pause(std::chrono::milliseconds d) const;

  dnsScript udp_;
  dnsScript tcp_;
  std::string ip_;
  int port_ = 0;
  std::chrono::milliseconds tcpPause_;
  std::shared_ptr<replyGate> gate_;
  std::vector<std::pair<sockaddr_storage, bytes>> held_;  // replies the gate holds, for the serving thread only
  int udpFd_ = -1;
  int tcpFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  std::vector<std::thread> connections_;
  mutable std::mutex mutex_;
  std::vector<dnsQuery> queries_;
  std::thread thread_;
};

// --- A zone to answer from -------------------------------------------------------

// Records served as an authoritative server serves them; a test may change
// them between queries.
class fakeZone {
 public:
  explicit fakeZone(std::string origin, std::uint32_t soaTTL = 3600, std::uint32_t soaMinimum = 300);
  void set(std::vector<fakeRR> records);
  // The reply to a query: the records at the name of the type asked (after a
  // CNAME at the name, when one stands there), NOERROR with the SOA when the
  // name holds only other types, NXDOMAIN with the SOA when it holds nothing.
  [[nodiscard]] bytes answer(const dnsQuery& q) const;
  // A script that answers every query from the zone, over UDP and TCP.
  [[nodiscard]] static dnsScript script(std::shared_ptr<fakeZone> zone);

 private:
  std::string origin_;
  std::uint32_t soaTTL_;
  std::uint32_t soaMinimum_;
  mutable std::mutex mutex_;
  std::vector<fakeRR> records_;
};

// An address on which nothing listens: UDP to it is refused at once.
[[nodiscard]] std::string closedAddr();

}  // namespace nctest
