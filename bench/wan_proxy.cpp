// A delaying proxy for the wide-area benchmark (bench/wan): every byte and
// datagram between the program and a server of the local world is held for
// half a round trip in each direction, and a TCP connection's first bytes
// wait one more round trip, the handshake that the kernel completes at once
// on loopback. netem would do this in the kernel; it is not in every kernel.
//
//   wan_proxy RTT_MS ROUTE...
//       ROUTE: udp:LISTEN_IP:PORT=SERVER_IP:PORT or tcp:LISTEN_IP:PORT=SERVER_IP:PORT
//
// Prints "ready" once every route listens; runs until killed. One thread,
// one poll loop.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using steady = std::chrono::steady_clock;
using bytes = std::vector<char>;

// Both delays are set once in main, before the loop starts. Half of an odd round trip keeps its
// fraction: 25 ms gives 12.5 ms each way, since the steady clock ticks finer than a millisecond.
steady::duration oneWay;
steady::duration roundTrip;

// Turns "IP:PORT" into a socket address. The last colon splits the text, and the IP must be
// numeric because inet_pton looks up no names; a bad address ends the program with status 2.
sockaddr_in addressOf(const std::string& text) {
  const auto colon = text.rfind(':');
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(std::atoi(text.c_str() + colon + 1)));
  if (colon == std::string::npos || inet_pton(AF_INET, text.substr(0, colon).c_str(), &a.sin_addr) != 1) {
    std::fprintf(stderr, "wan_proxy: not an address: %s\n", text.c_str());
    std::exit(2);
  }
  return a;
}

// Bytes or datagrams on their way in one direction, each due at its time, in
// order.
struct delayed {
  std::deque<std::pair<steady::time_point, bytes>> queue;
  bool closing = false;  // the sender has closed: shut the receiver's side once the queue is empty
  steady::time_point closeAt;

  void push(steady::time_point due, bytes b) {
    // A chunk never overtakes the one before it: if the back is due at 150 ms and this one at 140,
    // it is moved to 150.
    if (!queue.empty()) due = std::max(due, queue.back().first);
    queue.emplace_back(due, std::move(b));
  }
};

struct udpRoute {
  int listener = -1;
  sockaddr_in server{};
};

// One client address on one UDP route, with an upstream socket of its own. A reply carries no
// client address, so the socket it arrives on is what tells whose it is.
struct udpFlow {
  // Index into udpRoutes, needed to send replies through the listener the client first wrote to.
  int route = 0;
  sockaddr_in client{};
  int upstream = -1;
  delayed toServer, toClient;
  steady::time_point lastUsed;
};

struct tcpRoute {
  int listener = -1;
  sockaddr_in server{};
};

// One accepted connection and its matching connection to the server. The two directions end
// independently, so a client that has finished sending can still receive the answer.
struct tcpPair {
  int client = -1, server = -1;
  steady::time_point accepted;
  delayed toServer, toClient;
  bool clientOpen = true, serverOpen = true;
};

// With WAN_PROXY_LOG set, one line on standard error for each connection,
// datagram and segment, stamped in milliseconds: where a run's round trips go.
template <class... A>
void note(steady::time_point at, const char* what, A... args) {
  // Read once for each set of argument types the template is used with, so later calls cost one
  // test.
  static const bool on = std::getenv("WAN_PROXY_LOG") != nullptr;
  if (!on) return;
  std::fprintf(stderr, "%lld ",
               static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count()));
  std::fprintf(stderr, what, args...);
  std::fputc('\n', stderr);
}

// Takes what is there without waiting. An empty result with closed false means nothing was ready;
// closed is true at the end of the stream or on a real error. The buffer is large enough for any
// UDP datagram over IPv4, so none is cut short.
bytes readSome(int fd, bool& closed) {
  bytes b(65536);
  const auto n = ::recv(fd, b.data(), b.size(), MSG_DONTWAIT);
  closed = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  b.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return b;
}

void writeAll(int fd, const bytes& b) {
  std::size_t at = 0;
  while (at < b.size()) {
    // send may take part of the buffer, hence the running offset. Without MSG_NOSIGNAL, writing to
    // a peer that has gone would raise SIGPIPE and kill the whole proxy.
    const auto n = ::send(fd, b.data() + at, b.size() - at, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 1000);
        continue;
      }
      // The peer is gone, so the rest is dropped.
      return;
    }
    at += static_cast<std::size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: wan_proxy RTT_MS ROUTE...\n");
    return 2;
  }
  roundTrip = std::chrono::milliseconds(std::atoi(argv[1]));
  oneWay = roundTrip / 2;

  std::vector<udpRoute> udpRoutes;
  std::vector<tcpRoute> tcpRoutes;
  for (int i = 2; i < argc; ++i) {
    const std::string route = argv[i];
    const auto eq = route.find('=');
    if (route.size() < 5 || eq == std::string::npos || (route.rfind("udp:", 0) != 0 && route.rfind("tcp:", 0) != 0)) {
      std::fprintf(stderr, "wan_proxy: not a route: %s\n", argv[i]);
      return 2;
    }
    const bool udp = route.rfind("udp:", 0) == 0;
    const auto listen = addressOf(route.substr(4, eq - 4));
    const auto server = addressOf(route.substr(eq + 1));
    const int fd = ::socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&listen), sizeof listen) != 0 ||
        (!udp && ::listen(fd, 64) != 0)) {
      std::fprintf(stderr, "wan_proxy: cannot listen on %s: %s\n", argv[i], std::strerror(errno));
      return 1;
    }
    if (udp)
      udpRoutes.push_back({fd, server});
    else
      tcpRoutes.push_back({fd, server});
  }
  std::printf("ready\n");
  // Output to a pipe is held back until flushed, and a script waiting for this line would wait
  // forever.
  std::fflush(stdout);

  std::vector<std::unique_ptr<udpFlow>> flows;
  std::vector<std::unique_ptr<tcpPair>> pairs;
  for (;;) {
    auto now = steady::now();
    // Deliver what is due.
    steady::time_point next = now + std::chrono::seconds(1);
    // Sends every entry due by now, then lowers next to the due time of the first one left, so
    // that poll wakes for it. Without any entry, next stays at one second.
    auto deliver = [&](delayed& d, auto send) {
      while (!d.queue.empty() && d.queue.front().first <= now) {
        send(d.queue.front().second);
        d.queue.pop_front();
      }
      if (!d.queue.empty()) next = std::min(next, d.queue.front().first);
    };
    for (auto& f : flows) {
      deliver(f->toServer, [&](const bytes& b) { ::send(f->upstream, b.data(), b.size(), 0); });
      // Replies leave from the listening socket, so the client sees them come from the address it
      // wrote to.
      deliver(f->toClient, [&](const bytes& b) {
        ::sendto(udpRoutes[f->route].listener, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&f->client),
                 sizeof f->client);
      });
    }
    for (auto& p : pairs) {
      deliver(p->toServer, [&](const bytes& b) { writeAll(p->server, b); });
      deliver(p->toClient, [&](const bytes& b) { writeAll(p->client, b); });
      // Passes on a half-close once the data ahead of it has been delivered. Clearing closing
      // makes the shutdown happen once and lets the pair be removed later.
      for (auto [d, fd] : {std::pair{&p->toServer, p->server}, std::pair{&p->toClient, p->client}}) {
        if (!d->closing || !d->queue.empty()) continue;
        if (d->closeAt <= now) {
          ::shutdown(fd, SHUT_WR);
          d->closing = false;
        } else {
          next = std::min(next, d->closeAt);
        }
      }
    }
    // Forget flows idle for a while and pairs closed on both sides.
    std::erase_if(flows, [&](const std::unique_ptr<udpFlow>& f) {
      if (now - f->lastUsed < std::chrono::seconds(30) || !f->toServer.queue.empty() || !f->toClient.queue.empty())
        return false;
      ::close(f->upstream);
      return true;
    });
    // Both ends must have finished sending, and both queues and pending shutdowns must be done;
    // closing earlier would lose bytes still on their delayed way.
    std::erase_if(pairs, [&](const std::unique_ptr<tcpPair>& p) {
      if (p->clientOpen || p->serverOpen || !p->toServer.queue.empty() || !p->toClient.queue.empty() ||
          p->toServer.closing || p->toClient.closing)
        return false;
      ::close(p->client);
      ::close(p->server);
      return true;
    });

    std::vector<pollfd> fds;
    enum kind { udpListen, udpUp, tcpListen, tcpClient, tcpServer };
    // Runs parallel to fds: entry k says what fds[k] is and its index in the matching vector. Both
    // are rebuilt on each pass, after the removals above, so the indexes are current.
    std::vector<std::pair<kind, std::size_t>> what;
    for (std::size_t i = 0; i < udpRoutes.size(); ++i) fds.push_back({udpRoutes[i].listener, POLLIN, 0}), what.emplace_back(udpListen, i);
    for (std::size_t i = 0; i < flows.size(); ++i) fds.push_back({flows[i]->upstream, POLLIN, 0}), what.emplace_back(udpUp, i);
    for (std::size_t i = 0; i < tcpRoutes.size(); ++i) fds.push_back({tcpRoutes[i].listener, POLLIN, 0}), what.emplace_back(tcpListen, i);
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      // A side that has ended is left out, because it would stay readable and make poll return at
      // once every time.
      if (pairs[i]->clientOpen) fds.push_back({pairs[i]->client, POLLIN, 0}), what.emplace_back(tcpClient, i);
      if (pairs[i]->serverOpen) fds.push_back({pairs[i]->server, POLLIN, 0}), what.emplace_back(tcpServer, i);
    }
    // Rounds down, so poll may wake up to a millisecond early and the loop comes round again,
    // rather than deliver late.
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - steady::now()).count();
    if (::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(0, wait))) <= 0) continue;
    // poll may have waited up to a second, so delays must count from this fresh time.
    now = steady::now();
    for (std::size_t k = 0; k < fds.size(); ++k) {
      if (fds[k].revents == 0) continue;
      // The handlers below append flows and pairs but remove none, so the index stays valid
      // throughout this loop.
      const auto [type, i] = what[k];
      if (type == udpListen) {
        bytes b(65536);
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const auto n = ::recvfrom(fds[k].fd, b.data(), b.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
        // Zero is not an error here: an empty datagram is valid UDP and is forwarded like the
        // others.
        if (n < 0) continue;
        b.resize(static_cast<std::size_t>(n));
        udpFlow* flow = nullptr;
        for (auto& f : flows)
          if (f->route == static_cast<int>(i) && f->client.sin_port == from.sin_port &&
              f->client.sin_addr.s_addr == from.sin_addr.s_addr)
            flow = f.get();
        if (!flow) {
          auto f = std::make_unique<udpFlow>();
          f->route = static_cast<int>(i);
          f->client = from;
          // Connecting the socket sets where send goes and makes the kernel drop datagrams from
          // other senders.
          f->upstream = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
          ::connect(f->upstream, reinterpret_cast<const sockaddr*>(&udpRoutes[i].server), sizeof(sockaddr_in));
          flow = f.get();
          flows.push_back(std::move(f));
        }
        flow->lastUsed = now;
        // Logged before the push, since the move leaves b without its bytes.
        note(now, "udp up, route %zu, %zu bytes", i, b.size());
        flow->toServer.push(now + oneWay, std::move(b));
      } else if (type == udpUp) {
        bool closed = false;
        auto b = readSome(fds[k].fd, closed);
        if (!b.empty()) {
          flows[i]->lastUsed = now;
          flows[i]->toClient.push(now + oneWay, std::move(b));
        }
      } else if (type == tcpListen) {
        const int client = ::accept4(fds[k].fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The server is reached before any client data is read. If it refuses, the client's
        // already accepted connection is closed.
        if (::connect(server, reinterpret_cast<const sockaddr*>(&tcpRoutes[i].server), sizeof(sockaddr_in)) != 0) {
          ::close(client);
          ::close(server);
          continue;
        }
        // Without TCP_NODELAY the kernel could hold back small segments and add waits beyond the
        // configured ones.
        int one = 1;
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        note(now, "tcp accept, route %zu", i);
        auto p = std::make_unique<tcpPair>();
        p->client = client;
        p->server = server;
        p->accepted = now;
        pairs.push_back(std::move(p));
      } else {
        tcpPair& p = *pairs[i];
        const bool fromClient = type == tcpClient;
        bool closed = false;
        auto b = readSome(fromClient ? p.client : p.server, closed);
        // With a 100 ms round trip and a connection accepted at 0, client bytes read at 5 ms are
        // due at 150, and those read at 120 at 170. Server bytes read at 5 are due at 55.
        delayed& d = fromClient ? p.toServer : p.toClient;
        // The client's first bytes could not have left before the handshake's
        // round trip.
        const auto due = (fromClient ? std::max(now, p.accepted + roundTrip) : now) + oneWay;
        if (!b.empty()) note(now, "tcp %s, %zu bytes", fromClient ? "up" : "down", b.size());
        if (!b.empty()) d.push(due, std::move(b));
        if (closed) {
          (fromClient ? p.clientOpen : p.serverOpen) = false;
          d.closing = true;
          d.closeAt = d.queue.empty() ? due : d.queue.back().first;
        }
      }
    }
  }
}
