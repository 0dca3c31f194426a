#include "core/consolidator.h"

#include <algorithm>
#include <numeric>
#include <set>
#include <utility>

#include "base/errors.h"
#include "base/json.h"
#include "base/text.h"
#include "core/agent_loader.h"
#include "core/availability.h"
#include "core/reply_text.h"
#include "core/diff_parser.h"

namespace zelvo_core::comments::consolidator {

using models::AgentFinding;
using models::ConsolidatedFinding;
using zelvo::base::Value;

void bind() { zelvo_core::bind(MODULE); }

// ---------------------------------------------------------------------------
// Grouping

ProximityAndCountGroupingStrategy::ProximityAndCountGroupingStrategy() { zelvo_core::bind(MODULE); }

std::vector<FindingGroup> ProximityAndCountGroupingStrategy::group(
    const std::vector<AgentFinding>& findings) const {
  std::vector<std::size_t> order(findings.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const AgentFinding& x = findings[a];
    const AgentFinding& y = findings[b];
    if (x.file_path != y.file_path) return x.file_path < y.file_path;
    return x.line_number < y.line_number;
  });

  std::vector<FindingGroup> groups;
  for (std::size_t idx : order) {
    const AgentFinding& f = findings[idx];
    bool joins = !groups.empty() && groups.back().file_path == f.file_path &&
                 f.line_number - groups.back().line_number <= kProximityLines &&
                 groups.back().findings.size() < kMaxGroupSize;
    if (!joins) {
      FindingGroup g;
      g.file_path = f.file_path;
      g.line_number = f.line_number;
      groups.push_back(std::move(g));
    }
    groups.back().findings.push_back(f);
  }
  for (FindingGroup& g : groups) g.group_type = g.findings.size() == 1 ? "singleton" : "proximity";
  return groups;
}

// ---------------------------------------------------------------------------
// Nova synthesis

const std::string_view NOVA_SYSTEM_PROMPT =
    "You are Nova, the synthesis reviewer. You receive the findings that several specialist "
    "reviewers raised on one change. Merge findings that describe the same underlying problem into "
    "one, keeping the strongest evidence and the most precise line; keep distinct problems apart; "
    "drop nothing that carries real evidence. Reply with one JSON list of findings, each with the "
    "keys file_path, line_number, severity, issue, suggestion, confidence, category and, only when a "
    "reviewer proposed a correct one, code_replacement and replacement_line_count. Reply [] to keep "
    "the reviewers' findings as they are.";

struct NovaSingleShotStrategy::Parsed {
  bool ok = false;
  std::string error;  // why the reply cannot be used
  std::vector<core::agent_loader::ReviewRecord> items;
  std::vector<bool> used;
};

namespace {

std::string describe_type(const Value& v) {
  if (v.is_object()) return "an object";
  if (v.is_string()) return "a text";
  if (v.is_boolean()) return "a truth value";
  if (v.is_number()) return "a number";
  if (v.is_null()) return "null";
  return "a list";
}

// The new-side text of `line` in a file's diff section, or "".
std::string new_side_text(const Value& diff_by_file, const std::string& file_path, std::int64_t line) {
  if (!diff_by_file.is_object()) return "";
  auto it = diff_by_file.find(file_path);
  if (it == diff_by_file.end() || !it->is_string()) return "";
  for (const auto& change : core::diff_parser::parse_diff(it->get_ref<const std::string&>()))
    for (const auto& h : change.hunks)
      for (const auto& l : h.lines)
        if (l.new_line && *l.new_line == line) return std::string(change.text(l));
  return "";
}

std::vector<models::Attribution> credit(const FindingGroup& group) {
  std::vector<models::Attribution> out;
  for (const AgentFinding& f : group.findings) {
    models::Attribution a{f.agent_name, f.category};
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  return out;
}

}  // namespace

NovaSingleShotStrategy::NovaSingleShotStrategy(core::ai_client::AIClientPtr ai_client, Value diff_by_file)
    : ai_client_(std::move(ai_client)), diff_by_file_(std::move(diff_by_file)) {
  zelvo_core::bind(MODULE);
}

const NovaSingleShotStrategy::Parsed& NovaSingleShotStrategy::parsed_reply() {
  if (parsed_) return *parsed_;
  auto parsed = std::make_shared<Parsed>();
  if (!ai_client_) throw zelvo::base::ValueError("Nova synthesis needs an AI client");

  core::ai_client::CompletionRequest request;
  request.system_prompt = std::string(NOVA_SYSTEM_PROMPT);
  request.user_prompt = "Synthesise the reviewers' findings on the files of this change:";
  if (diff_by_file_.is_object())
    for (auto it = diff_by_file_.begin(); it != diff_by_file_.end(); ++it) request.user_prompt += "\n- " + it.key();
  // The client's own error leaves here, before anything is cached, exactly
  // as it would from a live call.
  std::string text = ai_client_->complete(request).text;

  std::string body = zelvo_core::detail::unfence(text);
  if (body.empty()) {
    parsed->error = "Nova reply is empty";
  } else {
    zelvo::base::JsonParse p = zelvo::base::json_parse(body);
    if (!p.ok) {
      parsed->error = "Nova reply is not valid JSON: " + p.error;
    } else {
      const Value* list = &p.value;
      if (p.value.is_object()) {
        auto f = p.value.find("findings");
        if (f != p.value.end()) list = &*f;
      }
      if (!list->is_array()) {
        parsed->error = "Nova reply must be a JSON list of findings, not " + describe_type(*list);
      } else {
        parsed->ok = true;
        for (const Value& item : *list) {
          auto rec = core::agent_loader::parse_finding_item(item, "nova", "");
          if (rec) parsed->items.push_back(std::move(*rec));
        }
        parsed->used.assign(parsed->items.size(), false);
      }
    }
  }
  parsed_ = std::move(parsed);
  return *parsed_;
}

ConsolidatedFinding NovaSingleShotStrategy::synthesise(const FindingGroup& group) {
  if (group.findings.empty()) throw zelvo::base::ValueError("cannot synthesise an empty group");
  const Parsed& parsed = parsed_reply();
  if (!parsed.ok) throw zelvo::base::ValueError(parsed.error);

  std::int64_t lo = group.findings.front().line_number, hi = lo;
  for (const AgentFinding& f : group.findings) {
    lo = std::min(lo, f.line_number);
    hi = std::max(hi, f.line_number);
  }

  // The most severe member, then the most confident, then the first.
  const AgentFinding* rep = &group.findings.front();
  for (const AgentFinding& f : group.findings) {
    int a = models::severity_rank(f.severity), b = models::severity_rank(rep->severity);
    if (a < b || (a == b && f.confidence > rep->confidence)) rep = &f;
  }

  // The closest unused Nova item on this file within reach of the group.
  std::optional<std::size_t> pick;
  std::int64_t best = 0;
  for (std::size_t i = 0; i < parsed.items.size(); ++i) {
    const auto& item = parsed.items[i];
    if (parsed.used[i] || item.file_path != group.file_path) continue;
    std::int64_t d = item.line_number < lo ? lo - item.line_number
                     : item.line_number > hi ? item.line_number - hi
                                             : 0;
    if (d > ProximityAndCountGroupingStrategy::kProximityLines) continue;
    if (!pick || d < best) {
      pick = i;
      best = d;
    }
  }

  ConsolidatedFinding out;
  out.file_path = group.file_path;
  out.attribution = credit(group);
  out.group_type = group.group_type;
  if (pick) {
    parsed_->used[*pick] = true;
    const auto& item = parsed.items[*pick];
    models::detail::copy_finding_content(out, item);
    if (item.severity.empty()) out.severity = rep->severity;
  } else {
    models::detail::copy_finding_content(out, *rep);
    std::set<std::string> said{std::string(zelvo::base::py_strip(rep->issue))};
    for (const AgentFinding& f : group.findings) {
      if (&f == rep) continue;
      std::string key(zelvo::base::py_strip(f.issue));
      if (!said.insert(key).second) continue;
      out.issue += "\n\nAlso raised by " + f.agent_name + " (" + f.category + ", line " +
                   std::to_string(f.line_number) + "): " + f.issue;
    }
  }
  out.snippet = new_side_text(diff_by_file_, out.file_path, out.line_number);
  return out;
}

// ---------------------------------------------------------------------------
// Chain stages

std::optional<ConsolidatedFinding> NoOpSuggestionDropper::process(const ConsolidatedFinding& finding) {
  if (zelvo::base::is_blank(finding.issue)) return std::nullopt;
  ConsolidatedFinding out = finding;
  if (out.code_replacement && out.code_replacement->size() == 1 && out.replacement_line_count == 1 &&
      !zelvo::base::is_blank(out.snippet) &&
      zelvo::base::py_rstrip(out.code_replacement->front()) == zelvo::base::py_rstrip(out.snippet)) {
    out.code_replacement.reset();
  }
  return out;
}

UnanchoredFindingExtractor::UnanchoredFindingExtractor(SummarySink summary_sink)
    : summary_sink_(std::move(summary_sink)) {}

std::optional<ConsolidatedFinding> UnanchoredFindingExtractor::process(const ConsolidatedFinding& finding) {
  if (!zelvo::base::is_blank(finding.file_path) && finding.line_number >= 1) return finding;
  if (summary_sink_) summary_sink_->push_back(finding);
  return std::nullopt;
}

}  // namespace zelvo_core::comments::consolidator
