// Taking in git's output a piece at a time: the time should grow in step
// with a line's length, as it does with the number of lines. A search for
// the last line end over everything held, on every piece, made one line of
// 32 MiB take seconds (prepare, whole, 5.3 s against 2.5 s for 96 MiB in
// lines of 1 KiB).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/diff_parser.h"

namespace {

// The pieces git's output comes in through a pipe.
constexpr std::size_t kPiece = 64 * 1024;

// A diff that adds `bytes` to one file: one line when `line` is 0, else
// lines of `line` bytes.
std::string diff_adding(std::int64_t bytes, std::size_t line) {
  std::string diff = "diff --git a/big.txt b/big.txt\n--- a/big.txt\n+++ b/big.txt\n@@ -0,0 +1 @@\n";
  const auto size = static_cast<std::size_t>(bytes);
  if (line == 0) {
    diff += '+';
    diff.append(size, 'x');
    diff += '\n';
    return diff;
  }
  const std::string one = "+" + std::string(line - 2, 'x') + "\n";
  for (std::size_t n = 0; n < size; n += line) diff += one;
  return diff;
}

void take_in_pieces(benchmark::State& state, std::size_t line) {
  const std::string diff = diff_adding(state.range(0), line);
  for (auto _ : state) {
    zelvo_core::core::diff_parser::LfDiffStream stream([](zelvo_core::core::diff_parser::FileChange&& change) {
      benchmark::DoNotOptimize(change);
    });
    for (std::size_t at = 0; at < diff.size(); at += kPiece) {
      stream.take(std::string_view(diff).substr(at, std::min(kPiece, diff.size() - at)));
    }
    benchmark::DoNotOptimize(stream.finish());
  }
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_DiffStreamOneLine(benchmark::State& state) { take_in_pieces(state, 0); }
BENCHMARK(BM_DiffStreamOneLine)->RangeMultiplier(2)->Range(8 << 20, 32 << 20)->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

void BM_DiffStreamLinesOf1KiB(benchmark::State& state) { take_in_pieces(state, 1024); }
BENCHMARK(BM_DiffStreamLinesOf1KiB)->Arg(32 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
