/*
 * Answers TLS connections one at a time on a single thread with a fixed script of bytes and
 * pauses. `start` prepares the context, the listening socket and a wake pipe before it launches
 * the thread; `serve` accepts, and `answer` does the handshake, reads one request and plays the
 * script. The wake pipe ties in `stop`: its byte is never read, so once written it ends every
 * later wait at once.
 */
#include "raw_tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace nctest {

namespace {

SSL_CTX* context(void* p) { return static_cast<SSL_CTX*>(p); }

std::string lowerAscii(std::string s) {
  // std::tolower is undefined for negative values, which a plain char may hold.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The length the request's head announces for its body, or 0.
std::size_t contentLength(const std::string& head) {
  const std::string h = lowerAscii(head);
  // The leading line break makes the name match only at the start of a header line. The pattern is
  // 17 characters long, so the number is parsed from just past the colon, and strtoull skips the
  // space: "Content-Length: 12" gives 12.
  const auto at = h.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  return static_cast<std::size_t>(std::strtoull(h.c_str() + at + 17, nullptr, 10));
}

}  // namespace

rawTlsServer::rawTlsServer(options o, std::vector<rawPiece> answer) : opt_(std::move(o)), answer_(std::move(answer)) {}

rawTlsServer::~rawTlsServer() {
  // The thread uses the context, so it has to be joined before the context is freed.
  stop();
  if (ctx_) SSL_CTX_free(context(ctx_));
}

bool rawTlsServer::start() {
  // A client that gives up closes its end while the answer is still being
  // written; that must not end the test process.
  ::signal(SIGPIPE, SIG_IGN);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) return false;
  // Kept in the member before any further check, so that the destructor frees it when a later step
  // returns false.
  ctx_ = ctx;
  if (SSL_CTX_use_certificate_chain_file(ctx, opt_.certFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, opt_.keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
    return false;
  if (opt_.legacy) {
    SSL_CTX_set_security_level(ctx, 0);
    if (SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0") != 1) return false;
  }
  if (opt_.minVersion != 0 && SSL_CTX_set_min_proto_version(ctx, opt_.minVersion) != 1) return false;
  if (opt_.maxVersion != 0 && SSL_CTX_set_max_proto_version(ctx, opt_.maxVersion) != 1) return false;

  listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_ < 0) return false;
  // The port stays 0, which lets the system choose a free one; getsockname then writes the chosen
  // port back into `a`.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 16) != 0 ||
      ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return false;
  port_ = ntohs(a.sin_port);
  if (::pipe2(wake_, O_CLOEXEC) != 0) return false;
  thread_ = std::thread([this] { serve(); });
  return true;
}

void rawTlsServer::stop() {
  if (wake_[1] >= 0) {
    const char c = 0;
    (void)!::write(wake_[1], &c, 1);
  }
  // Joining comes before closing, since the thread still polls these descriptors. Setting them to
  // -1 afterwards makes a second call, such as the destructor's, harmless.
  if (thread_.joinable()) thread_.join();
  for (int* fd : {&listen_, &wake_[0], &wake_[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

std::string rawTlsServer::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

bool rawTlsServer::pause(std::chrono::milliseconds d) {
  pollfd p{wake_[0], POLLIN, 0};
  // poll serves as a sleep that can be interrupted: 0 means the whole time passed, 1 that the wake
  // byte arrived.
  return ::poll(&p, 1, static_cast<int>(d.count())) == 0;
}

void rawTlsServer::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Checked before the listener, so stopping wins over a connection that is waiting.
    if (fds[1].revents) return;
    const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    answer(fd);
    ::close(fd);
  }
}

void rawTlsServer::answer(int fd) {
  // A client that stalls in the handshake or the request holds the server
  // no longer than this.
  const timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  SSL* ssl = SSL_new(context(ctx_));
  if (!ssl) return;
  // The descriptor remains the caller's: SSL_free does not close it, `serve` does.
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) != 1) {
    // OpenSSL's error queue belongs to the thread, so entries left here would carry over to the
    // next connection.
    ERR_clear_error();
    SSL_free(ssl);
    return;
  }
  ++handshakes_;

  std::string request;
  char buf[16384];
  std::size_t headEnd = std::string::npos;
  // Reads on until the head, its four closing bytes and the announced body are in: with headEnd
  // 100 and a length of 20, until 124 bytes.
  while (headEnd == std::string::npos || request.size() < headEnd + 4 + contentLength(request.substr(0, headEnd))) {
    const int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) break;
    request.append(buf, static_cast<std::size_t>(n));
    if (headEnd == std::string::npos) headEnd = request.find("\r\n\r\n");
  }
  // A body that breaks off still gets the answer; without a complete head nothing is sent.
  if (headEnd != std::string::npos) {
    ++requests_;
    for (const auto& piece : answer_) {
      if (!pause(piece.pause)) break;
      // A piece without bytes only waits, which can hold the connection open after the last write.
      if (!piece.bytes.empty() && SSL_write(ssl, piece.bytes.data(), static_cast<int>(piece.bytes.size())) <= 0) break;
    }
    // Sends the TLS closing alert without waiting for the client's, so even a truncated answer
    // ends in an orderly way at the TLS level.
    SSL_shutdown(ssl);
  }
  ERR_clear_error();
  SSL_free(ssl);
}

}  // namespace nctest
