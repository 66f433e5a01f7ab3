// The conversation history's cost per /chat request at 1,000, 10,000 and 100,000 entries.
//
// `append` is the whole call: the entry is written as JSON before the history lock is taken,
// then copied in under it. `entryWrite` is that first part alone, so the time the lock is held
// is about append minus entryWrite. Each repetition fills a fresh history to the size and then
// times 100 appends, so the history stays within 10% of its nominal size.
//
// The history's blocks are fresh memory in the server, so copying entries in touches new pages
// now and then, under the lock. Blocks are mapped afresh here as well: otherwise a small history
// would reuse the previous repetition's block, already touched, and look cheaper than a large one.

#include "platform/json/json.h"
#include "security-layer/container/router.h"

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdint>
#include <string>

namespace {

// What the layer appends for a short prompt: the decrypted text of the stand-in's envelope.
const layer::Chat kEntry{"user", "Hello, who are you?"};

constexpr int kTimedAppends = 100;

// Allocations of a block's size are mapped on their own and unmapped when freed; set before
// main() runs the benchmarks.
[[maybe_unused]] const bool kBlocksMappedAfresh = mallopt(M_MMAP_THRESHOLD, 256 * 1024) == 1;

void append(benchmark::State& state) {
  const auto size = static_cast<std::int64_t>(state.range(0));
  layer::History history;
  for (std::int64_t i = 0; i < size; ++i) history.append(kEntry);
  for (auto _ : state) benchmark::DoNotOptimize(history.append(kEntry));
  state.counters["entries"] = static_cast<double>(history.size());
}

void entryWrite(benchmark::State& state) {
  for (auto _ : state) {
    std::string written(1, ',');
    platform::json::write(written, kEntry);
    benchmark::DoNotOptimize(written.data());
  }
}

BENCHMARK(append)
    ->ArgName("entries")
    ->Arg(1'000)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Iterations(kTimedAppends)
    ->Repetitions(15)
    ->ReportAggregatesOnly(true);
BENCHMARK(entryWrite)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
