// Wrapping one long line for a text form: the time should grow in step with
// the line's length whether or not it holds spaces (a minified file in a
// change has lines of megabytes without one). A search for a space that ran
// back to the line's start for every piece made 16 MiB take about a minute.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "skill/job_text.h"

namespace {

std::string line_of(std::int64_t bytes, bool spaces) {
  std::string s(static_cast<std::size_t>(bytes), 'x');
  if (spaces) {
    for (std::size_t i = 99; i < s.size(); i += 100) s[i] = ' ';
  }
  return s;
}

void wrap(benchmark::State& state, bool spaces) {
  const std::string line = line_of(state.range(0), spaces);
  for (auto _ : state) benchmark::DoNotOptimize(zelvo::skill::wrap_long_lines(line));
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_WrapLineWithoutSpaces(benchmark::State& state) { wrap(state, false); }
BENCHMARK(BM_WrapLineWithoutSpaces)->RangeMultiplier(4)->Range(1 << 20, 16 << 20)->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

void BM_WrapLineWithSpaces(benchmark::State& state) { wrap(state, true); }
BENCHMARK(BM_WrapLineWithSpaces)->Arg(16 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
