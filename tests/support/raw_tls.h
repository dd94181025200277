// A loopback HTTPS server that reads each request and answers it with bytes
// exactly as given, for the answers no HTTP server library sends on purpose:
// a broken chunk, a header over the client's limit, an answer that drips or
// breaks off. It can also be held to old protocol versions.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace nctest {

// Bytes written after a pause.
struct rawPiece {
  std::string bytes;
  std::chrono::milliseconds pause{0};
};

class rawTlsServer {
 public:
  struct options {
    std::string certFile, keyFile;  // PEM
    // TLS1_VERSION, TLS1_1_VERSION, ...; 0: OpenSSL's own bound
    int minVersion = 0, maxVersion = 0;
    // Security level 0, without which OpenSSL 3 refuses TLS 1.0 and 1.1.
    bool legacy = false;
  };

  // Each connection gets `answer`, piece by piece, and is then closed.
  rawTlsServer(options o, std::vector<rawPiece> answer);
  ~rawTlsServer();
  rawTlsServer(const rawTlsServer&) = delete;
  rawTlsServer& operator=(const rawTlsServer&) = delete;

  bool start();
  void stop();
  // "https://127.0.0.1:PORT" + path.
  [[nodiscard]] std::string url(std::string_view path) const;
  // Connections whose handshake succeeded.
  [[nodiscard]] std::size_t handshakes() const { return handshakes_; }
  // Requests of which the whole head arrived.
  [[nodiscard]] std::size_t requests() const { return requests_; }

 private:
  void serve();
  void answer(int fd);
  bool pause(std::chrono::milliseconds d);  // false when stopping

  options opt_;
  std::vector<rawPiece> answer_;
  int listen_ = -1, port_ = 0;
  int wake_[2] = {-1, -1};
  void* ctx_ = nullptr;  // SSL_CTX
  std::thread thread_;
  std::atomic<std::size_t> handshakes_{0}, requests_{0};
};

}  // namespace nctest
