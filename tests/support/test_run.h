// A plugin for a test, a tool or a fuzz target, wired as `run` wires its own
// (`beginRun`, then the settings, secrets and working directory, then
// `newClient`), so that a change to the parts of a run touches this file and
// `run` alone. Header-only: the fuzz targets are built against the program's
// sources without the test support library.
#pragma once

#include <string>
#include <utility>

#include "clock.h"
#include "deployment.h"
#include "output.h"
#include "plugin.h"
#include "settings.h"

namespace nctest {

// What a test gives its run. A part left out is as a plugin has it before
// a request is read: no line written anywhere, no clock, no endpoint and no
// finder of name servers, no working directory, the default settings and
// no secrets.
struct runParts {
  nc::sink out{};
  nc::clock time{};
  nc::deployment env{};
  std::string dir{};
  nc::settings cfg{};
  nc::secrets sec{};
  // Each domain's name servers found once, as in a run; false has the
  // finder asked at every look, for tests that change the servers between
  // looks as if each were a run of its own.
  bool findServersOnce = true;
};

// Wires `p` as a run with these parts, its client made.
inline void startRun(nc::plugin& p, runParts parts) {
  nc::beginRun(p, std::move(parts.out), std::move(parts.time), std::move(parts.env));
  if (!parts.findServersOnce) p.live.authLookups.reset();
  p.cfg = std::move(parts.cfg);
  p.sec = std::move(parts.sec);
  p.dir = std::move(parts.dir);
  p.api = nc::newClient(p);
}

}  // namespace nctest
