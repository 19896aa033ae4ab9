// Hashing speed: the installer download hashes every chunk as it arrives.
#include <benchmark/benchmark.h>

#include "base/digest.h"

static void BM_Sha256Streaming64k(benchmark::State& state) {
  std::string block(65536, 'x');
  for (auto _ : state) {
    base::Sha256 h;
    h.update(block);
    benchmark::DoNotOptimize(h.finish());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 65536);
}
BENCHMARK(BM_Sha256Streaming64k);

BENCHMARK_MAIN();
