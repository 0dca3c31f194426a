#include "core/consolidator.h"

#include <algorithm>
#include <deque>
#include <numeric>
#include <map>
#include <new>
#include <set>
#include <string_view>
#include <tuple>
#include <utility>

#include "base/controls.h"
#include "base/shown_name.h"
#include "base/errors.h"
#include "base/json.h"
#include "base/text.h"
#include "core/agent_loader.h"
#include "core/availability.h"
#include "core/channel_setup.h"
#include "core/diff_parser.h"
#include "core/finding_items.h"
#include "core/reply_text.h"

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
  std::map<std::string, std::size_t> latest;  // category -> its latest group on the current file
  for (std::size_t idx : order) {
    const AgentFinding& f = findings[idx];
    if (groups.empty() || groups.back().file_path != f.file_path) latest.clear();
    auto open = latest.find(f.category);
    bool joins = false;
    if (open != latest.end()) {
      const FindingGroup& g = groups[open->second];
      joins = f.line_number - g.line_number <= kProximityLines && g.findings.size() < kMaxGroupSize &&
              std::none_of(g.findings.begin(), g.findings.end(),
                           [&](const AgentFinding& m) { return m.agent_name == f.agent_name; });
    }
    if (!joins) {
      FindingGroup g;
      g.file_path = f.file_path;
      g.line_number = f.line_number;
      groups.push_back(std::move(g));
      latest[f.category] = groups.size() - 1;
    }
    groups[latest[f.category]].findings.push_back(f);
  }
  for (FindingGroup& g : groups) g.group_type = g.findings.size() == 1 ? "singleton" : "proximity";
  return groups;
}

// ---------------------------------------------------------------------------
// Nova synthesis

const std::string_view NOVA_SYSTEM_PROMPT =
    "You are Nova, the synthesis reviewer. You receive the findings that several specialist "
    "reviewers raised on one change. Where reviewers describe the same problem (same file, same "
    "category, lines close together), write one merged finding with the strongest evidence; keep "
    "distinct problems apart. Reply with one JSON list of the merged findings only, each with the "
    "keys file_path, line_number (the line of one of the findings it merges), severity, issue, "
    "suggestion, confidence, category (theirs) and, only when a reviewer proposed a correct one, "
    "code_replacement and replacement_line_count. A group you do not name passes through as one "
    "finding: its most severe member's, with each other member's issue and suggestion appended under "
    "that reviewer's name and line; reply [] when nothing overlaps.";

struct NovaSingleShotStrategy::Parsed {
  bool ok = false;  // false: every group passes through
  // The items kept, in list order, each with its place in the reply's list
  // (from 0), and whether a group took it.
  std::deque<std::pair<std::size_t, core::agent_loader::ReviewRecord>> items;
  std::vector<bool> claimed;
  // The places in `items` in the order of what the items name (file, line,
  // category), items that name the same in list order.
  std::vector<std::size_t> by_name;
};

namespace {

zelvo::logging::Channel& nova_channel() { return core::channel_setup::registry().nova(); }

// Runs `body`; memory that runs out in it is NovaReplyMemoryFailure.
template <class Body>
decltype(auto) on_the_reply(Body&& body) {
  try {
    return std::forward<Body>(body)();
  } catch (const std::bad_alloc&) {
    throw NovaReplyMemoryFailure();
  }
}

std::string describe_type(const Value& v) {
  if (v.is_object()) return "an object";
  if (v.is_string()) return "a text";
  if (v.is_boolean()) return "a truth value";
  if (v.is_number()) return "a number";
  if (v.is_null()) return "null";
  return "a list";
}

// Why a Nova reply (`body`, unfenced) cannot be used, or nothing when `read`
// holds what its list gave. The list is read item by item, with at most
// `max_values` JSON values held outside it and in any one item.
std::optional<std::string> read_reply(std::string_view body, std::size_t max_values,
                                      core::finding_items::ReadList& read) {
  if (body.empty()) return "the reply is empty";
  core::finding_items::ListRules rules;
  rules.whole = true;
  rules.agent_key = "nova";
  rules.max_values = max_values;
  read = core::finding_items::read_finding_items(body, rules);
  const zelvo::base::JsonParse& rest = read.rest;
  if (rest.too_many_values) return core::finding_items::too_many_values_reason(max_values);
  if (rest.too_deep) return core::finding_items::too_deep_reason();
  if (!rest.ok) return "the reply is not valid JSON: " + rest.error;
  const Value* list = &rest.value;
  if (list->is_object()) {
    auto f = list->find("findings");
    if (f != list->end()) list = &*f;
  }
  if (!list->is_array()) return "the reply must be a JSON list of findings, not " + describe_type(*list);
  return std::nullopt;
}

// What a finding names: its file, line and category.
using Name = std::tuple<std::string_view, std::int64_t, std::string_view>;

Name name_of(const core::agent_loader::ReviewRecord& r) { return {r.file_path, r.line_number, r.category}; }

// The most severe member, then the most confident, then the first.
const AgentFinding& representative(const FindingGroup& group) {
  const AgentFinding* rep = &group.findings.front();
  for (const AgentFinding& f : group.findings) {
    int a = models::severity_rank(f.severity), b = models::severity_rank(rep->severity);
    if (a < b || (a == b && f.confidence > rep->confidence)) rep = &f;
  }
  return *rep;
}

// A group that passes through shows as its representative finding; every
// other member keeps what it said, with its reviewer and line: its issue
// after the representative's issue, its suggestion after the
// representative's suggestion. A text already said is not repeated, but its
// reviewer is still named. A finding carries one code replacement, so
// another member's different replacement is named as not carried over.
void append_other_members(ConsolidatedFinding& out, const FindingGroup& group, const AgentFinding& rep) {
  auto key = [](const std::string& text) { return std::string(zelvo::base::py_strip(text)); };
  std::set<std::string> issues{key(rep.issue)};
  std::set<std::string> suggestions{key(rep.suggestion)};
  auto add = [](std::string& field, const std::string& text) {
    field = zelvo::base::is_blank(field) ? text : field + "\n\n" + text;
  };
  for (const AgentFinding& f : group.findings) {
    if (&f == &rep) continue;
    const std::string line = std::to_string(f.line_number);
    const std::string raised = "Also raised by " + f.agent_name + " (" + f.category + ", line " + line + ")";
    add(out.issue, issues.insert(key(f.issue)).second ? raised + ": " + f.issue : raised + ", in the same words.");

    std::string suggested;
    if (!zelvo::base::is_blank(f.suggestion)) {
      const std::string head = "Also suggested by " + f.agent_name + " (line " + line + ")";
      suggested = suggestions.insert(key(f.suggestion)).second ? head + ": " + f.suggestion
                                                                : head + ", in the same words.";
    }
    const bool same_replacement = f.code_replacement == out.code_replacement && f.line_number == out.line_number &&
                                  f.replacement_line_count == out.replacement_line_count;
    if (f.code_replacement && !same_replacement) {
      const std::string dropped = f.agent_name + "'s code replacement for line " + line +
                                  " is not carried over: a finding carries one replacement.";
      suggested += suggested.empty() ? dropped : " " + dropped;
    }
    if (!suggested.empty()) add(out.suggestion, suggested);
  }
}

std::vector<models::Attribution> credit(const FindingGroup& group) {
  std::vector<models::Attribution> out;
  for (const AgentFinding& f : group.findings) {
    models::Attribution a{f.agent_name, f.category};
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  return out;
}

// The finding of `group` before its content: its file, reviewers and kind.
ConsolidatedFinding started(const FindingGroup& group) {
  if (group.findings.empty()) throw zelvo::base::ValueError("cannot synthesise an empty group");
  ConsolidatedFinding out;
  out.file_path = group.file_path;
  out.attribution = credit(group);
  out.group_type = group.group_type;
  return out;
}

}  // namespace

namespace {

// New-side line number -> the text of the first diff line that carries it,
// for one file's section of the diff map (empty when it has none).
//
// The texts stay inside the parsed section: a file's section is parsed once
// for all the groups on it, and only the few lines that the findings name
// are copied out (text_at). A large diff map has hundreds of thousands of
// lines, nearly none of them the reported line of a finding.
core::diff_parser::NewSideLines new_side_texts(const Value& diff_by_file, const std::string& file_path) {
  if (!diff_by_file.is_object()) return {};
  auto it = diff_by_file.find(file_path);
  if (it == diff_by_file.end() || !it->is_string()) return {};
  return core::diff_parser::NewSideLines(it->get_ref<const std::string&>());
}

// The line's text, or "" when the section does not show that line.
std::string text_at(const core::diff_parser::NewSideLines& texts, std::int64_t line) {
  return std::string(texts.at(line).value_or(std::string_view()));
}

}  // namespace

std::string snippet_at(const Value& diff_by_file, const std::string& file_path, std::int64_t line) {
  return text_at(new_side_texts(diff_by_file, file_path), line);
}

NovaSingleShotStrategy::NovaSingleShotStrategy(core::ai_client::AIClientPtr ai_client, const Value& diff_by_file,
                                               std::size_t max_reply_values)
    : ai_client_(std::move(ai_client)), diff_by_file_(diff_by_file), max_reply_values_(max_reply_values) {
  zelvo_core::bind(MODULE);
}

NovaSingleShotStrategy::Parsed& NovaSingleShotStrategy::parsed_reply() {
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
  const std::string text = ai_client_->complete(request).text;

  core::finding_items::ReadList read;
  if (std::optional<std::string> unusable = read_reply(zelvo_core::detail::unfence(text), max_reply_values_, read)) {
    nova_channel().warning("[zelvo] nova  reply not used: %s \u2014 every group passes through",
                           zelvo::base::on_one_line(*unusable));
  } else {
    for (const auto& [index, why] : read.rejected) {
      nova_channel().warning("[zelvo] nova  item %d rejected: %s \u2014 ignored", static_cast<std::int64_t>(index),
                             zelvo::base::on_one_line(why));
    }
    if (read.more_rejected != 0) {
      nova_channel().warning("[zelvo] nova  %d more item(s) rejected \u2014 ignored",
                             static_cast<std::int64_t>(read.more_rejected));
    }
    parsed->ok = true;
    parsed->items = std::move(read.records);
    parsed->claimed.assign(parsed->items.size(), false);
    parsed->by_name.resize(parsed->items.size());
    std::iota(parsed->by_name.begin(), parsed->by_name.end(), std::size_t{0});
    std::stable_sort(parsed->by_name.begin(), parsed->by_name.end(), [&](std::size_t a, std::size_t b) {
      return name_of(parsed->items[a].second) < name_of(parsed->items[b].second);
    });
  }
  parsed_ = std::move(parsed);
  return *parsed_;
}

ConsolidatedFinding NovaSingleShotStrategy::synthesise(const FindingGroup& group) {
  if (group.findings.empty()) throw zelvo::base::ValueError("cannot synthesise an empty group");
  Parsed& parsed = on_the_reply([&]() -> Parsed& { return parsed_reply(); });

  // The first unclaimed Nova item that names this group: on its file, at
  // the line and in the category of one of its members.
  std::optional<std::size_t> pick;
  for (const AgentFinding& f : group.findings) {
    const Name wanted{group.file_path, f.line_number, f.category};
    auto it = std::lower_bound(parsed.by_name.begin(), parsed.by_name.end(), wanted,
                               [&](std::size_t i, const Name& n) { return name_of(parsed.items[i].second) < n; });
    for (; it != parsed.by_name.end() && name_of(parsed.items[*it].second) == wanted; ++it) {
      if (parsed.claimed[*it]) continue;
      if (!pick || *it < *pick) pick = *it;
      break;
    }
  }
  if (!pick) return pass_through(group);

  parsed.claimed[*pick] = true;
  return on_the_reply([&] {
    ConsolidatedFinding out = started(group);
    const core::agent_loader::ReviewRecord& record = parsed.items[*pick].second;
    models::detail::copy_finding_content(out, record);
    if (record.severity.empty()) out.severity = representative(group).severity;
    return with_snippet(std::move(out));
  });
}

ConsolidatedFinding NovaSingleShotStrategy::pass_through(const FindingGroup& group) {
  ConsolidatedFinding out = started(group);
  const AgentFinding& rep = representative(group);
  models::detail::copy_finding_content(out, rep);
  append_other_members(out, group, rep);
  return with_snippet(std::move(out));
}

ConsolidatedFinding NovaSingleShotStrategy::with_snippet(ConsolidatedFinding out) {
  // Each file's section is walked once for all the groups on it, which
  // come one after another (they are sorted by file).
  if (!snippets_ || snippets_->first != out.file_path)
    snippets_.emplace(out.file_path, new_side_texts(diff_by_file_, out.file_path));
  out.snippet = text_at(snippets_->second, out.line_number);
  return out;
}

void NovaSingleShotStrategy::report_unclaimed() const {
  if (!parsed_) return;
  // The first few are named, as rejected items are; the rest counted.
  std::size_t named = 0;
  std::size_t more = 0;
  for (std::size_t i = 0; i < parsed_->items.size(); ++i) {
    if (parsed_->claimed[i]) continue;
    if (named == core::finding_items::kNamedRejections) {
      ++more;
      continue;
    }
    ++named;
    const auto& [position, record] = parsed_->items[i];
    nova_channel().warning("[zelvo] nova  item %d (%s:%d, %s) names no group of reviewer findings \u2014 ignored",
                           static_cast<std::int64_t>(position), zelvo::base::shown_name(record.file_path),
                           record.line_number, zelvo::base::on_one_line(record.category));
  }
  if (more != 0) {
    nova_channel().warning("[zelvo] nova  %d more item(s) name no group of reviewer findings \u2014 ignored",
                           static_cast<std::int64_t>(more));
  }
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
