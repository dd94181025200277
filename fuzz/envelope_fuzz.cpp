// Reads arbitrary bytes as the body of an API answer: the envelope decoder
// must never crash, read out of bounds or make up entries (see checks.h).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  if (const std::string problem = ncfuzz::checkEnvelope(body); !problem.empty()) {
    std::fprintf(stderr, "envelope: %s\n", problem.c_str());
    std::abort();
  }
  return 0;
}
