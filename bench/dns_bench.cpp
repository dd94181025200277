// The DNS reader and the query builder: a typical reply, a large reply as it
// comes over TCP, and the worst a hostile 64 KB reply can ask of the reader
// (every name a chain of the most pointers that are followed).
#include <benchmark/benchmark.h>

#include <string>

#include "dns.h"
#include "dns_internal.h"

namespace {

using nc::bytes;

void put16(bytes& b, std::size_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8 & 0xff));
  b.push_back(static_cast<std::uint8_t>(v & 0xff));
}

bytes header(std::size_t answers, std::size_t authority) {
  bytes b;
  put16(b, 0x1234);
  put16(b, 0x8400);
  put16(b, 1);
  put16(b, answers);
  put16(b, authority);
  put16(b, 0);
  for (const char* label : {"www", "example", "com"}) {
    b.push_back(static_cast<std::uint8_t>(std::string(label).size()));
    b.insert(b.end(), label, label + std::string(label).size());
  }
  b.push_back(0);
  put16(b, 1);
  put16(b, 1);
  return b;
}

// A record owned by the question's name (a pointer to offset 12).
void record(bytes& b, std::uint16_t type, const bytes& data) {
  put16(b, 0xC00C);
  put16(b, type);
  put16(b, 1);
  put16(b, 0);
  put16(b, 300);
  put16(b, data.size());
  b.insert(b.end(), data.begin(), data.end());
}

bytes typicalReply() {
  bytes b = header(2, 1);
  record(b, 1, {192, 0, 2, 1});
  record(b, 1, {192, 0, 2, 2});
  bytes soa(24, 1);  // MNAME and RNAME pointing at example.com, then five numbers
  soa[0] = soa[2] = 0xC0;
  soa[1] = soa[3] = 0x10;
  record(b, 6, soa);
  return b;
}

bytes largeReply() {
  bytes b = header(24, 0);
  for (int i = 0; i < 24; ++i) {
    bytes txt(201, 'x');
    txt[0] = 200;
    record(b, 16, txt);
  }
  return b;
}

// As many records as fit in 64 KB, each owned by a name that follows 21
// pointers down a chain to a long name. The name and the chain stand in the
// data of a first record of a type that is not read.
bytes hostileReply() {
  bytes b = header(0, 0);
  b.push_back(0);  // owner: the root
  put16(b, 46);
  put16(b, 1);
  put16(b, 0);
  put16(b, 300);
  const std::size_t rdLength = b.size();
  put16(b, 0);
  const std::size_t target = b.size();
  for (int i = 0; i < 3; ++i) {
    b.push_back(63);
    b.resize(b.size() + 63, 'a');
  }
  b.push_back(0);
  std::size_t previous = target;
  for (int i = 0; i < 20; ++i) {
    const std::size_t here = b.size();
    put16(b, 0xC000 | previous);
    previous = here;
  }
  const std::size_t dataLength = b.size() - target;
  b[rdLength] = static_cast<std::uint8_t>(dataLength >> 8);
  b[rdLength + 1] = static_cast<std::uint8_t>(dataLength & 0xff);
  std::size_t answers = 1;
  while (b.size() + 16 <= 65535 && answers < 65535) {
    put16(b, 0xC000 | previous);
    put16(b, 1);
    put16(b, 1);
    put16(b, 0);
    put16(b, 300);
    put16(b, 4);
    b.insert(b.end(), {192, 0, 2, 1});
    ++answers;
  }
  b[6] = static_cast<std::uint8_t>(answers >> 8);
  b[7] = static_cast<std::uint8_t>(answers & 0xff);
  return b;
}

void parse(benchmark::State& state, const bytes& msg) {
  for (auto _ : state) {
    auto reply = nc::parseReply(msg);
    if (!reply) state.SkipWithError("the reply did not read");
    benchmark::DoNotOptimize(reply);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * msg.size()));
}

void BM_parseTypicalReply(benchmark::State& state) { parse(state, typicalReply()); }
void BM_parseLargeReply(benchmark::State& state) { parse(state, largeReply()); }
void BM_parseHostileReply(benchmark::State& state) { parse(state, hostileReply()); }

void BM_buildQuery(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(nc::buildQuery(0x1234, "_acme-challenge.www.example.com", 16));
}

}  // namespace

BENCHMARK(BM_parseTypicalReply);
BENCHMARK(BM_parseLargeReply);
BENCHMARK(BM_parseHostileReply);
BENCHMARK(BM_buildQuery);
