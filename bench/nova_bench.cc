// Nova's reply of many items as consolidation uses it: the reply read once,
// its list item by item under the reviewer replies' value bound (each item
// parsed into a record and dropped), then groups synthesised against the
// records. The time should grow in step with the items, and the memory with
// the records kept (a reply of a million empty items keeps none).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/value.h"
#include "core/agent_loader.h"
#include "core/consolidator.h"
#include "skill/consolidation.h"
#include "skill/jobs_dir.h"

namespace {

namespace consolidator = zelvo_core::comments::consolidator;
namespace models = zelvo_core::comments::models;

std::string nova_reply_of(std::int64_t items, bool valid) {
  std::string s = "[";
  for (std::int64_t i = 0; i < items; ++i) {
    if (i) s += ", ";
    if (valid) {
      s += R"({"file_path": "src/app.py", "line_number": )" + std::to_string(i % 5000 + 1) +
           R"(, "severity": "high", "issue": "A merged finding", "suggestion": "Fix it", "confidence": 0.9, )"
           R"("category": "security"})";
    } else {
      s += "{}";
    }
  }
  return s + "]";
}

// A hundred groups on the reply's file, one finding each.
std::vector<consolidator::FindingGroup> groups_of() {
  std::vector<consolidator::FindingGroup> groups;
  for (std::int64_t line = 1; line <= 100; ++line) {
    models::AgentFinding f;
    f.agent_name = "leo";
    f.file_path = "src/app.py";
    f.line_number = line * 7;
    f.severity = "medium";
    f.category = "security";
    f.issue = "A finding";
    groups.push_back({f.file_path, f.line_number, {f}, "singleton"});
  }
  return groups;
}

void synthesise_against(benchmark::State& state, bool valid) {
  zelvo::skill::detail::bind_consolidation_parts();
  const std::string text = nova_reply_of(state.range(0), valid);
  const std::vector<consolidator::FindingGroup> groups = groups_of();
  const zelvo::base::Value diff_map = zelvo::base::Value::object();
  for (auto _ : state) {
    consolidator::NovaSingleShotStrategy nova(std::make_shared<zelvo::skill::detail::NovaClient>(text), diff_map,
                                              zelvo::skill::MAX_REPLY_VALUES);
    for (const consolidator::FindingGroup& group : groups) benchmark::DoNotOptimize(nova.synthesise(group));
  }
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}

void BM_NovaReplyOfItems(benchmark::State& state) { synthesise_against(state, true); }
BENCHMARK(BM_NovaReplyOfItems)->RangeMultiplier(4)->Range(1 << 16, 1 << 20)->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

void BM_NovaReplyOfEmptyItems(benchmark::State& state) { synthesise_against(state, false); }
BENCHMARK(BM_NovaReplyOfEmptyItems)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
