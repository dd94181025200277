// The set editing on large sets: each edit must stay linear in the set, so
// that a set as large as a 4 MiB answer can hold (about 40,000 records) is
// edited in milliseconds.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <string>
#include <vector>

#include "records.h"

namespace {

using nc::record;

// glibc gives large freed blocks back to the kernel, or keeps them, by
// thresholds it moves as the process runs, so an iteration that frees copies
// of a large set paid the page faults of taking that memory again in some runs
// and not in others: the 40,000-record figures swung between 3 and 70 ms with
// the benchmarks that had run before. Fixed thresholds keep freed memory in
// the process, so that a figure measures the editing.
[[maybe_unused]] const bool heapKept = [] {
  return mallopt(M_MMAP_THRESHOLD, 32 << 20) == 1 && mallopt(M_TRIM_THRESHOLD, 1 << 30) == 1;
}();

// A set of n records of every changeable type over n/6 hosts, with values of
// realistic length, some in a spelling other than the normal one.
std::vector<record> makeSet(std::size_t n) {
  std::vector<record> set;
  set.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string host = "host" + std::to_string(i / 6);
    const std::string k = std::to_string(i);
    switch (i % 6) {
      case 0: set.push_back({"A", host, "203.0." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256), 0, 1800}); break;
      case 1: set.push_back({"AAAA", host, "2001:db8::" + k, 0, 1800}); break;
      case 2: set.push_back({"MX", host, "Mail" + k + ".Example.net.", 10, 1800}); break;
      case 3: set.push_back({"TXT", host, "v=spf1 include:_spf" + k + ".example.net ~all", 0, 1799}); break;
      case 4: set.push_back({"CAA", host, "0 issue ca" + k + ".example.net", 0, 1800}); break;
      default: set.push_back({"TXT", host, "google-site-verification=" + k + "abcdefghijklmnopqrstuvwxyz", 0, 300}); break;
    }
  }
  return set;
}

// The set read back as Namecheap answers it: CAA values quoted, targets in
// lower case without the trailing dot, the automatic TTL on every record.
std::vector<record> readBackOf(const std::vector<record>& set) {
  std::vector<record> back = set;
  for (record& r : back) {
    if (r.Type == "CAA") r.Value = "0 issue \"" + r.Value.substr(8) + "\"";
    if (r.Type == "MX") {
      std::string v;
      for (char ch : r.Value) v += static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
      v.pop_back();
      r.Value = v;
    }
    r.TTL = 1799;
  }
  return back;
}

void BM_ensureRecord(benchmark::State& state) {
  const std::vector<record> set = makeSet(static_cast<std::size_t>(state.range(0)));
  const nc::wantedRecord want{"TXT", "host3", "a new text"};
  for (auto _ : state) {
    auto c = nc::ensureRecord("example.com", set, want, 1800);
    benchmark::DoNotOptimize(c);
  }
}

void BM_removeRecords(benchmark::State& state) {
  const std::vector<record> set = makeSet(static_cast<std::size_t>(state.range(0)));
  const std::string value = set[set.size() / 2].Value;
  const std::string host = set[set.size() / 2].Host;
  const std::string type = set[set.size() / 2].Type;
  for (auto _ : state) {
    auto c = nc::removeRecords(set, type, host, value);
    benchmark::DoNotOptimize(c);
  }
}

void BM_replace(benchmark::State& state) {
  const std::vector<record> current = makeSet(static_cast<std::size_t>(state.range(0)));
  std::vector<record> backup = readBackOf(current);
  // A backup a little different from the set: one record gone, one new.
  backup.erase(backup.begin() + static_cast<std::ptrdiff_t>(backup.size() / 3));
  backup.push_back({"A", "new", "198.51.100.1", 0, 1800});
  for (auto _ : state) {
    auto c = nc::replace(current, backup);
    benchmark::DoNotOptimize(c);
  }
}

void BM_missing(benchmark::State& state) {
  const std::vector<record> wanted = makeSet(static_cast<std::size_t>(state.range(0)));
  const std::vector<record> back = readBackOf(wanted);
  for (auto _ : state) {
    auto m = nc::missing(wanted, back);
    benchmark::DoNotOptimize(m);
  }
}

#define SIZES Arg(100)->Arg(1000)->Arg(10000)->Arg(40000)
BENCHMARK(BM_ensureRecord)->SIZES;
BENCHMARK(BM_removeRecords)->SIZES;
BENCHMARK(BM_replace)->SIZES;
BENCHMARK(BM_missing)->SIZES;

}  // namespace
