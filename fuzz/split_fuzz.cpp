// Reads arbitrary bytes as one command line: splits it and checks what the
// quoting rule promises, then dispatches it on an offline plugin and checks
// the answer and the events it publishes (see checks.h).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const ncfuzz::scratchDir dir;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  std::string problem = ncfuzz::checkSplit(line);
  if (problem.empty()) problem = ncfuzz::checkDispatch(line, dir.path);
  dir.clear();
  if (!problem.empty()) {
    std::fprintf(stderr, "split: %s\n", problem.c_str());
    std::abort();
  }
  return 0;
}
