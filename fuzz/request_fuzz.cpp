// Runs arbitrary bytes through the whole program as its request: decoding,
// settings, dispatch of every work item and the messages written. Every line
// must be a well-formed message, the result must come once and last, and the
// API key must never be written (see checks.h).
//
// A request names its own working directory, where the run keeps its call log
// and backups; run on arbitrary input, it could write files anywhere on the
// machine. So requests that name a non-empty working directory are left out,
// and every other one runs with a fresh scratch directory as the current
// directory, which the run then uses.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const ncfuzz::scratchDir dir;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (ncfuzz::namesWorkingDirectory(input)) return -1;  // not added to the corpus
  std::string problem;
  {
    const ncfuzz::inDirectory here(dir.path);
    problem = ncfuzz::checkRequest(input);
  }
  dir.clear();
  if (!problem.empty()) {
    std::fprintf(stderr, "request: %s\n", problem.c_str());
    std::abort();
  }
  return 0;
}
