// Writes real DNS replies into a directory, one file per reply, for the seed
// corpus of the reply fuzzer (fuzz/corpus/dns_reply/): starts NSD on loopback
// with a zone that holds every kind of record the reader knows, asks it the
// system's own queries over UDP, and over TCP where the reply is truncated.
//
//   dns_capture DIR
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "authdns.h"
#include "dns.h"
#include "dns_internal.h"

namespace {

// The raw reply to the query, over UDP or TCP; empty when none came.
nc::bytes rawExchange(const std::string& ip, int port, const nc::bytes& query, bool tcp) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  int fd = ::socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
  // Bounds each receive to three seconds, so a lost UDP reply ends as an empty result and not as a
  // hang.
  timeval tv{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  nc::bytes out;
  // Connecting a UDP socket sends nothing; it fixes the peer, so that send and recv serve both
  // transports and datagrams from other senders are not delivered.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    if (!tcp) {
      // Large enough for any UDP payload over IPv4, so the reply is not cut; the buffer then
      // shrinks to what arrived.
      out.resize(65535);
      if (::send(fd, query.data(), query.size(), 0) > 0) {
        auto n = ::recv(fd, out.data(), out.size(), 0);
        out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
      } else {
        out.clear();
      }
    } else {
      // DNS over TCP puts the message length in front as two bytes, high byte first: a query of
      // 300 bytes starts with 01 2c.
      nc::bytes framed = {static_cast<std::uint8_t>(query.size() >> 8), static_cast<std::uint8_t>(query.size())};
      framed.insert(framed.end(), query.begin(), query.end());
      std::uint8_t len[2];
      // TCP may deliver the reply in pieces; MSG_WAITALL waits for the full count.
      if (::send(fd, framed.data(), framed.size(), 0) > 0 && ::recv(fd, len, 2, MSG_WAITALL) == 2) {
        // The bytes 01 2c give 1 << 8 | 44 = 300. The prefix stays out of the result, so UDP and
        // TCP replies have the same form.
        out.resize(static_cast<std::size_t>(len[0] << 8 | len[1]));
        auto n = ::recv(fd, out.data(), out.size(), MSG_WAITALL);
        // A reply that breaks off early is dropped whole, not returned in part.
        if (n != static_cast<ssize_t>(out.size())) out.clear();
      }
    }
  }
  ::close(fd);
  return out;
}

std::string zone() {
  // Names without a final dot are completed with the origin, so "mail" means mail.example.test.
  // The long TXT record holds strings of 255, 100 and 0 characters, 255 being the most one string
  // can have. The texts at "big" alone come to 10 * 201 + 14 * 202 = 4838 bytes.
  std::string z =
      "$ORIGIN example.test.\n$TTL 300\n"
      "@ 3600 IN SOA ns1 hostmaster 2024010101 7200 3600 1209600 600\n"
      "@ IN NS ns1\n@ IN NS ns2.example.net.\n"
      "ns1 IN A 127.0.0.5\n"
      "@ IN A 192.0.2.10\n@ IN AAAA 2001:db8::10\n"
      "www IN A 192.0.2.1\nwww IN A 192.0.2.2\nwww IN AAAA ::ffff:192.0.2.1\n"
      "alias IN CNAME www\nout IN CNAME target.example.net.\n"
      "@ IN MX 10 mail\n@ IN MX 20 backup.example.net.\n"
      "@ IN TXT \"v=spf1 -all\"\n"
      "long IN TXT \"" + std::string(255, 'a') + "\" \"" + std::string(100, 'b') + "\" \"\"\n"
      "@ IN CAA 0 issue \"ca.example.net\"\n@ IN CAA 128 iodef \"mailto:security@example.test\"\n"
      "srv IN SRV 0 5 5060 sip.example.test.\n"
      "*.wild IN A 192.0.2.99\n";
  // Enough TXT records at one name to overflow the 4096 bytes offered over UDP.
  for (int i = 0; i < 24; ++i) z += "big IN TXT \"" + std::to_string(i) + std::string(200, 'x') + "\"\n";
  return z;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: dns_capture DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  nctest::authServer server("127.0.0.5", "example.test", zone());
  const auto addr = server.addr();
  const int port = std::stoi(addr.substr(addr.rfind(':') + 1));

  struct question {
    std::string name;
    std::string type;
  };
  // Besides plain answers, these draw a name in mixed case, aliases inside and out of the zone, a
  // wildcard match, a missing name, names that lack the type asked for and a name outside the
  // zone.
  const std::vector<question> questions = {
      {"example.test", "SOA"},  {"example.test", "NS"},  {"www.example.test", "A"}, {"WWW.Example.TEST", "AAAA"},
      {"example.test", "AAAA"}, {"alias.example.test", "A"}, {"out.example.test", "A"}, {"example.test", "MX"},
      {"example.test", "TXT"},  {"long.example.test", "TXT"}, {"example.test", "CAA"}, {"nothing.example.test", "A"},
      {"www.example.test", "MX"}, {"srv.example.test", "A"},  {"a.wild.example.test", "A"}, {"big.example.test", "TXT"},
      {"elsewhere.test", "A"},
  };
  // Counted up before each use, so the 17 queries carry 0x3a01 to 0x3a11, the same on every run.
  std::uint16_t id = 0x3a00;
  int written = 0;
  for (const auto& q : questions) {
    // Both results are dereferenced unchecked, so a question added above needs a type that codeOf
    // knows and a name that can be encoded.
    auto query = nc::buildQuery(++id, q.name, *nc::codeOf(q.type));
    auto reply = rawExchange("127.0.0.5", port, *query, false);
    const std::string base = dir + "/" + q.name + "-" + q.type;
    // One missing reply ends the run with status 1; files written before it stay.
    if (reply.empty()) {
      std::fprintf(stderr, "no reply to %s %s\n", q.name.c_str(), q.type.c_str());
      return 1;
    }
    std::ofstream(base + ".udp", std::ios::binary).write(reinterpret_cast<const char*>(reply.data()),
                                                          static_cast<std::streamsize>(reply.size()));
    ++written;
    // The third header byte holds the truncation flag in bit 0x02: 0x86 has it set, 0x84 does not.
    // The size test keeps the index within the reply.
    if (reply.size() > 2 && (reply[2] & 0x02)) {
      // The same query with the same id goes out again over TCP. The truncated reply is kept
      // beside the full one, so such a question counts twice in `written`.
      auto full = rawExchange("127.0.0.5", port, *query, true);
      std::ofstream(base + ".tcp", std::ios::binary).write(reinterpret_cast<const char*>(full.data()),
                                                            static_cast<std::streamsize>(full.size()));
      ++written;
    }
  }
  std::printf("%d replies written to %s\n", written, dir.c_str());
  return 0;
}
