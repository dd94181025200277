/* Preloaded into the fake Namecheap API by bench/peer: every connection it
 * accepts gets TCP_NODELAY, as the front ends of real HTTPS services set it.
 * Without it, the fake's second TLS session ticket and its answer wait behind
 * Nagle's algorithm for the client's delayed acknowledgement, 40 ms on
 * loopback, in every exchange of either tool: a cost of the fake, not of
 * the tools being measured. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

static int withoutDelay(int fd) {
  int on = 1;
  if (fd >= 0) (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

int accept(int s, struct sockaddr* address, socklen_t* length) {
  static int (*next)(int, struct sockaddr*, socklen_t*);
  if (!next) next = (int (*)(int, struct sockaddr*, socklen_t*))dlsym(RTLD_NEXT, "accept");
  return withoutDelay(next(s, address, length));
}

int accept4(int s, struct sockaddr* address, socklen_t* length, int flags) {
  static int (*next)(int, struct sockaddr*, socklen_t*, int);
  if (!next) next = (int (*)(int, struct sockaddr*, socklen_t*, int))dlsym(RTLD_NEXT, "accept4");
  return withoutDelay(next(s, address, length, flags));
}
