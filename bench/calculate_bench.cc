// Throughput of the diff-line classifier on one large file section: the
// pipeline calls calculate() once per finding on that file's section.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "contracts/anchor_mapper.h"

namespace {

// A realistic section of about 100,000 lines: hunks of context, removed and
// added lines of source-like text, a few "\ No newline" markers.
std::string make_section(int lines) {
  std::string s = "diff --git a/src/big.cc b/src/big.cc\nindex 0123456..789abcd 100644\n"
                  "--- a/src/big.cc\n+++ b/src/big.cc\n";
  int written = 0;
  std::int64_t old_no = 1, new_no = 1;
  while (written < lines) {
    s += "@@ -" + std::to_string(old_no) + ",12 +" + std::to_string(new_no) + ",13 @@ void f()\n";
    for (int i = 0; i < 5; ++i) s += "   const auto value = compute_something(index, other_argument);\n";
    s += "-  return old_result(value, index);\n";
    s += "-  // previous comment\n";
    s += "+  return new_result(value, index, extra_parameter);\n";
    s += "+  // rewritten comment that is a bit longer\n";
    s += "+  ++counter;\n";
    for (int i = 0; i < 5; ++i) s += "   if (value > threshold) { handle(value); }\n";
    written += 13;
    old_no += 40;
    new_no += 41;
  }
  return s;
}

void BM_Calculate(benchmark::State& state) {
  const std::string section = make_section(100000);
  // A line in no hunk: the whole section is walked.
  const std::int64_t line = 100000000;
  for (auto _ : state) {
    benchmark::DoNotOptimize(zelvo::contracts::calculate(section, line, "src/big.cc", 1));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(section.size()));
}
BENCHMARK(BM_Calculate)->Unit(benchmark::kMillisecond);

void BM_DiffSectionIndexBuild(benchmark::State& state) {
  const std::string section = make_section(100000);
  for (auto _ : state) {
    zelvo::contracts::DiffSectionIndex index(section);
    benchmark::DoNotOptimize(index.parsed().plus_new.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(section.size()));
}
BENCHMARK(BM_DiffSectionIndexBuild)->Unit(benchmark::kMillisecond);

void BM_DiffSectionIndexClassify(benchmark::State& state) {
  const zelvo::contracts::DiffSectionIndex index(make_section(100000));
  std::int64_t line = 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(index.classify(line, "src/big.cc", 1));
    line = line % 300000 + 7;
  }
}
BENCHMARK(BM_DiffSectionIndexClassify);

}  // namespace

BENCHMARK_MAIN();
