// Reading a JSON object with many keys, as a hostile or merely large reply
// would hold: the time should grow in step with the key count, not with its
// square. Doubling the keys about doubles the time (the fit to N reports a
// small RMS on a quiet machine); a walk over the members per key made
// 80,000 keys take seconds.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "base/json.h"

namespace {

std::string object_with_keys(std::int64_t keys) {
  std::string s = "{";
  for (std::int64_t i = 0; i < keys; ++i) {
    if (i) s += ", ";
    s += "\"key" + std::to_string(i) + "\": " + std::to_string(i);
  }
  return s + "}";
}

void BM_JsonObjectKeys(benchmark::State& state) {
  const std::string text = object_with_keys(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(zelvo::base::json_parse(text));
  }
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_JsonObjectKeys)->RangeMultiplier(2)->Range(10000, 160000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
