// Makes one paced API call, as one process of a member would: used by the
// test that starts many processes at once against one call log.
//
//   api-call <working directory> <endpoint> <api user> <api key> <client ip>
//
// Once set up it writes "ready" to stdout and reads stdin to its end, so that
// a test can release many processes at the same moment by closing one pipe.
// Progress lines follow on stdout; the exit status is 0 when the call
// succeeded.
#include <unistd.h>

#include <iostream>

#include "clock.h"
#include "output.h"
#include "plugin.h"
#include "test_run.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::cerr << "usage: api-call <working directory> <endpoint> <api user> <api key> <client ip>\n";
    return 2;
  }
  nc::deployment env;
  env.productionEndpoint = argv[2];
  nc::plugin p;
  nctest::startRun(p, {.out = nc::standardOutput(),
                       .time = nc::systemClock(),
                       .env = std::move(env),
                       .dir = argv[1],
                       .sec = {argv[3], argv[4], argv[5]}});

  p.output.sink("ready\n");
  char buf[64];
  while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }

  auto answer = p.api->call("namecheap.domains.getList", {{"PageSize", "100"}, {"Page", "1"}});
  if (!answer) {
    std::cerr << nc::message(answer.error()) << "\n";
    return 1;
  }
  return 0;
}
