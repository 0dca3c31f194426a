// Reading a reviewer's reply of many findings as consolidation reads it: the
// findings list item by item, each item parsed into a review record and
// dropped. The time should grow in step with the findings, and the memory
// with the records kept (a reply of a million empty items keeps none); the
// whole-value read is beside it for comparison.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "base/json.h"
#include "core/agent_loader.h"
#include "core/finding_items.h"
#include "skill/jobs_dir.h"

namespace {

namespace agent_loader = zelvo_core::core::agent_loader;
namespace finding_items = zelvo_core::core::finding_items;

std::string reply_of(std::int64_t findings, bool valid) {
  std::string s = R"({"status": "findings", "findings": [)";
  for (std::int64_t i = 0; i < findings; ++i) {
    if (i) s += ", ";
    if (valid) {
      s += R"({"file_path": "src/app.py", "line_number": )" + std::to_string(i % 5000 + 1) +
           R"(, "severity": "high", "issue": "A finding", "suggestion": "Fix it", "confidence": 0.9, )"
           R"("category": "bug"})";
    } else {
      s += "{}";
    }
  }
  return s + "]}";
}

void read_item_by_item(benchmark::State& state, bool valid) {
  agent_loader::bind();
  const std::string text = reply_of(state.range(0), valid);
  finding_items::ListRules rules;
  rules.agent_key = "leo";
  rules.severity_default = "minor";
  rules.max_values = zelvo::skill::MAX_REPLY_VALUES;
  for (auto _ : state) benchmark::DoNotOptimize(finding_items::read_finding_items(text, rules).records.size());
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}

void BM_ReplyFindingsItemByItem(benchmark::State& state) { read_item_by_item(state, true); }
BENCHMARK(BM_ReplyFindingsItemByItem)->RangeMultiplier(4)->Range(1 << 16, 1 << 20)->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

void BM_ReplyEmptyItemsItemByItem(benchmark::State& state) { read_item_by_item(state, false); }
BENCHMARK(BM_ReplyEmptyItemsItemByItem)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

void BM_ReplyFindingsWholeValue(benchmark::State& state) {
  const std::string text = reply_of(state.range(0), true);
  for (auto _ : state) benchmark::DoNotOptimize(zelvo::base::json_parse(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ReplyFindingsWholeValue)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
