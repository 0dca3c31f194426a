// Reply consolidation: from the reviewer replies of a jobs directory to the
// consolidated findings of one review.
#include "skill/consolidation.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <unordered_map>
#include <string_view>
#include <utility>

#include "base/controls.h"
#include "base/shown_name.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/json.h"
#include "base/json_file.h"
#include "base/path.h"
#include "base/text.h"
#include "core/channel_setup.h"
#include "core/consolidator.h"
#include "core/finding_items.h"
#include "core/pipeline.h"
#include "cli/console.h"
#include "skill/desk_review.h"
#include "skill/jobs_dir.h"

namespace zelvo::skill {
namespace {

using base::Value;
namespace agent_loader = zelvo_core::core::agent_loader;
namespace ai_client = zelvo_core::core::ai_client;
namespace consolidator = zelvo_core::comments::consolidator;
namespace finding_items = zelvo_core::core::finding_items;
namespace models = zelvo_core::comments::models;
namespace pipeline = zelvo_core::core::pipeline;

logging::Log& log_registry() { return zelvo_core::core::channel_setup::registry(); }

// mapping[key], with the error kinds of a Python subscript.
const Value& member(const Value& mapping, const char* key) {
  if (!mapping.is_object()) {
    throw base::TypeError(std::string(base::python_type_name(mapping)) +
                          " indices must be integers or slices, not str");
  }
  auto it = mapping.find(key);
  if (it == mapping.end()) throw base::KeyError(key);
  return *it;
}

const std::string& text_member(const Value& mapping, const char* key) {
  const Value& v = member(mapping, key);
  if (!v.is_string()) {
    throw base::TypeError(std::string(key) + " must be a text, not " + base::python_type_name(v));
  }
  return v.get_ref<const std::string&>();
}

// The default severity of each agent by name; empty when the definitions
// cannot be loaded (no message: every reply then gets "minor"). Memory that
// runs out ends the run, naming the definition being read, if any.
std::unordered_map<std::string, std::string> load_severity_defaults(const std::string& agents_dir) {
  std::unordered_map<std::string, std::string> by_name;
  try {
    std::vector<agent_loader::Agent> agents = agent_loader::load_agents_from_dir(
        agents_dir, std::make_shared<detail::ConsolidationStubClient>(), 4096);
    for (const agent_loader::Agent& agent : agents) by_name[agent.name] = agent.definition.severity_default;
  } catch (const std::exception& e) {
    // Memory that runs out is the run's failure, not the definitions'.
    if (base::is_memory_failure(e)) throw;
    by_name.clear();
  }
  return by_name;
}

// A reply's value as a log argument: a text kept on the line it is shown
// on; any other value as it is (its quoted form escapes what it holds).
Value on_one_line(const Value& v) {
  return v.is_string() ? Value(base::on_one_line(v.get_ref<const std::string&>())) : v;
}

// The out-of-diff audit of one findings reply, item by item: the distinct
// `file_path` texts that are not among the diff's paths, in first-seen
// order (see audit_finding_paths).
class PathAudit {
 public:
  explicit PathAudit(const std::unordered_set<std::string>& diff_files) : diff_files_(diff_files) {}

  void add(const Value& item) {
    if (!item.is_object()) return;
    auto it = item.find("file_path");
    // A path that is not a text names no file; the item parser rejects
    // that item and says so.
    if (it == item.end() || !it->is_string()) return;
    const std::string& p = it->get_ref<const std::string&>();
    if (p.empty() || diff_files_.count(p) != 0 || !reported_.insert(p).second) return;
    paths_.push_back(p);
  }

  // Writes the audit line when a path was found; the paths.
  const std::vector<std::string>& report(const std::string& agent_name) const {
    if (!paths_.empty()) {
      std::string line = "[zelvo-local][tool-audit] agent=" + base::on_one_line(agent_name) +
                         " referenced out-of-diff path(s): ";
      for (std::size_t i = 0; i < paths_.size(); ++i) {
        if (i != 0) line += ", ";
        line += base::json_quoted_name(paths_[i]);  // no file of the change: always quoted
      }
      line += '\n';
      cli::write_stderr(line);
    }
    return paths_;
  }

 private:
  const std::unordered_set<std::string>& diff_files_;
  std::unordered_set<std::string> reported_;
  std::vector<std::string> paths_;
};

// Where a rejected finding is, as its line shows it: " at ", the file as a
// JSON string (a reviewer's name for it, which may name no file of the
// change) and ":" with the line when the item gives one; nothing when the
// item names no file. It comes before the reason, so that what the reply
// wrote cannot pass for it.
std::string shown_place(const finding_items::ItemPlace& place) {
  if (place.file.empty()) return "";
  std::string shown = " at " + base::json_quoted_name(place.file);
  if (place.line) shown += ":" + std::to_string(*place.line);
  return shown;
}

// One reply, its findings list read item by item (finding_items): a reply of
// many items costs the memory of its records, not of a value for each item.
struct ReadReply {
  contracts::TurnOutcome outcome{"error", Value::object()};
  finding_items::ReadList list;
  std::optional<PathAudit> audit;  // with the diff's paths
};

ReadReply read_reply(const std::string& path, const std::string& agent_key, const std::string& severity_default,
                     const std::unordered_set<std::string>* diff_files) {
  ReadReply r;
  finding_items::ListRules rules;
  rules.agent_key = agent_key;
  rules.severity_default = severity_default;
  rules.max_values = MAX_REPLY_VALUES;
  if (diff_files) {
    r.audit.emplace(*diff_files);
    rules.on_start = [&] { r.audit.emplace(*diff_files); };
    rules.on_item = [&](const Value& item) { r.audit->add(item); };
  }
  base::naming_memory_failure(path, [&] {
    const std::string raw = read_host_text(path);
    r.list = finding_items::read_finding_items(contracts::strip_markdown_fence(raw), rules);
    const base::JsonParse& rest = r.list.rest;
    // Beyond a bound outside its findings: the reply is an error that says
    // which.
    if (rest.too_many_values || rest.too_deep) {
      const std::string why = rest.too_deep ? finding_items::too_deep_reason()
                                            : finding_items::too_many_values_reason(MAX_REPLY_VALUES);
      r.outcome = contracts::TurnOutcome::error("invalid_response_schema", why);
      return;
    }
    // What is left of the reply (its findings read) is classified as the
    // reply itself would be. Text that is no JSON object is classified as an
    // empty reply, which meets the same error, without parsing it again.
    r.outcome = classify_agent_output(rest.ok && rest.value.is_object() ? base::json_dumps_line(rest.value)
                                                                          : std::string());
  });
  return r;
}

ai_client::CompletionResult completion(std::string text) {
  ai_client::bind();
  ai_client::CompletionResult result;
  result.text = std::move(text);
  result.usage = ai_client::TokenUsage{};
  return result;
}

}  // namespace

// --- classification and audit ----------------------------------------------------

contracts::TurnOutcome classify_agent_output(std::string_view raw_text) {
  return contracts::classify_turn_outcome({.raw_text = raw_text,
                                           .stop_reason = std::string_view("end_turn"),
                                           .iterations_used = 1,
                                           .max_iterations = 1,
                                           .hit_iteration_cap = false});
}

std::vector<std::string> audit_finding_paths(const std::string& agent_name, const Value& findings,
                                             const std::unordered_set<std::string>& diff_files) {
  PathAudit audit(diff_files);
  if (findings.is_array()) {  // iterating anything else meets no object
    for (const Value& item : findings) audit.add(item);
  }
  return audit.report(agent_name);
}

namespace detail {

// --- local AI clients ------------------------------------------------------------

ai_client::CompletionResult ConsolidationStubClient::complete(const ai_client::CompletionRequest& /*request*/) {
  throw base::RuntimeError("stub");
}

ai_client::CompletionResult NovaClient::complete(const ai_client::CompletionRequest& /*request*/) {
  ai_client::bind();  // before the text is handed over: a failed binding keeps it
  return completion(std::exchange(text_, std::string()));
}

ai_client::CompletionResult PassthroughClient::complete(const ai_client::CompletionRequest& /*request*/) {
  return completion("[]");
}

// --- the shared steps ------------------------------------------------------------

void bind_consolidation_parts() {
  zelvo_core::core::channel_setup::bind();
  pipeline::bind();
  agent_loader::bind();
  consolidator::bind();
}

ReplyPass read_replies(const std::string& manifest_path, const std::string& jobs_dir,
                       const std::string& agents_dir, bool audit_paths) {
  logging::Log& Log = log_registry();
  ReplyPass pass;

  const Value manifest = base::load_json_file(manifest_path, MAX_JOBS_FILE_BYTES);
  pass.diff_by_file = base::load_json_file(base::join_path_text(jobs_dir, DIFF_BY_FILE_FILE), MAX_JOBS_FILE_BYTES);
  if (!pass.diff_by_file.is_object()) {
    throw base::TypeError(std::string(DIFF_BY_FILE_FILE) + " must hold a JSON object, not " +
                          base::python_type_name(pass.diff_by_file));
  }
  std::unordered_set<std::string> diff_files;
  if (audit_paths) {
    for (auto it = pass.diff_by_file.begin(); it != pass.diff_by_file.end(); ++it) diff_files.insert(it.key());
  }

  const std::unordered_map<std::string, std::string> severity_by_agent = load_severity_defaults(agents_dir);

  const Value& entries = member(manifest, "agents");
  if (!entries.is_array()) {
    throw base::TypeError(std::string("manifest agents must be a list, not ") + base::python_type_name(entries));
  }
  for (const Value& entry : entries) {
    const std::string& agent_key = text_member(entry, "agent");
    const std::string agent = base::on_one_line(agent_key);  // as the lines show it
    const std::string output_file = base::normalize_path_text(text_member(entry, "output_file"));

    if (!base::path_exists(output_file)) {
      Log.pipeline().warning("[zelvo] consolidate  no output for agent=%s \u2014 skipping", agent);
      continue;
    }
    auto known = severity_by_agent.find(agent_key);
    const std::string severity_default = known != severity_by_agent.end() ? known->second : "minor";
    ReadReply reply = read_reply(output_file, agent_key, severity_default, audit_paths ? &diff_files : nullptr);
    const contracts::TurnOutcome& outcome = reply.outcome;
    const Value& payload = outcome.payload();

    if (outcome.state() == "error") {
      const Value& error = member(payload, "error");
      Log.pipeline().warning("[zelvo] consolidate  agent=%s  error code=%s message=%s", agent,
                             on_one_line(member(error, "code")), on_one_line(member(error, "message")));
      continue;
    }
    if (outcome.state() == "clean") {
      auto summary = payload.find("summary");
      auto confidence = payload.find("confidence");
      const double conf =
          (confidence != payload.end() && confidence->is_number()) ? confidence->get<double>() : 0.0;
      Log.pipeline().info("[zelvo] consolidate  agent=%s  clean \u2014 %s (conf=%.2f)", agent,
                          summary != payload.end() ? on_one_line(*summary) : Value(""), conf);
      continue;
    }

    if (reply.audit) reply.audit->report(agent_key);
    for (std::size_t r = 0; r < reply.list.rejected.size(); ++r) {
      const auto& [index, rejection] = reply.list.rejected[r];
      Log.pipeline().warning("[zelvo] consolidate  agent=%s  findings[%d]%s rejected: %s \u2014 skipping", agent,
                             static_cast<std::int64_t>(index), shown_place(reply.list.rejected_places[r]),
                             base::on_one_line(rejection));
    }
    if (reply.list.more_rejected != 0) {
      Log.pipeline().warning("[zelvo] consolidate  agent=%s  %d more finding(s) rejected \u2014 skipping", agent,
                             static_cast<std::int64_t>(reply.list.more_rejected));
    }
    const auto parsed = static_cast<std::int64_t>(reply.list.records.size());
    for (auto& [index, record] : reply.list.records) pass.records.push_back(std::move(record));
    Log.pipeline().info("[zelvo] consolidate  agent=%s  %d finding(s) parsed", agent, parsed);
  }
  return pass;
}

std::vector<models::ConsolidatedFinding> group_and_synthesise(
    const std::vector<agent_loader::ReviewRecord>& records, const std::optional<std::string>& nova_output,
    const Value& diff_by_file) {
  logging::Log& Log = log_registry();

  std::vector<models::AgentFinding> agent_findings;
  agent_findings.reserve(records.size());
  for (const agent_loader::ReviewRecord& record : records) {
    agent_findings.push_back(pipeline::air_to_agent_finding(record));
  }
  Log.pipeline().info("[zelvo] consolidate  %d raw finding(s) \u2192 grouping...",
                      static_cast<std::int64_t>(agent_findings.size()));
  const std::vector<consolidator::FindingGroup> groups =
      consolidator::ProximityAndCountGroupingStrategy().group(agent_findings);
  Log.pipeline().info("[zelvo] consolidate  %d group(s)", static_cast<std::int64_t>(groups.size()));

  const bool from_nova = nova_output && !nova_output->empty() && base::path_exists(*nova_output);
  ai_client::AIClientPtr client;
  if (from_nova) {
    // As a reviewer reply's: memory that runs out while Nova's reply is
    // read or its items applied ends the run, naming the file, rather than
    // lose the groups. Anywhere else the reply is not what ran out.
    client = base::naming_memory_failure(*nova_output, [&] {
      // White space around the reply is cut away in place: the text is held once.
      std::string reply = read_host_text(*nova_output);
      const std::string_view kept = base::py_strip(reply);
      const std::size_t from = kept.empty() ? 0 : static_cast<std::size_t>(kept.data() - reply.data());
      reply.erase(from + kept.size());
      reply.erase(0, from);
      return std::make_shared<NovaClient>(std::move(reply));
    });
    Log.pipeline().info("[zelvo] consolidate  nova synthesis from Task output");
  } else {
    Log.pipeline().info("[zelvo] consolidate  no Nova output \u2014 passthrough synthesis");
    client = std::make_shared<PassthroughClient>();
  }
  consolidator::NovaSingleShotStrategy strategy(client, diff_by_file, MAX_REPLY_VALUES);
  try {
    return synthesise_groups(groups, strategy);
  } catch (const consolidator::NovaReplyMemoryFailure&) {
    if (from_nova) base::throw_os_error(ENOMEM, *nova_output);
    throw;
  }
}

std::vector<models::ConsolidatedFinding> synthesise_groups(const std::vector<consolidator::FindingGroup>& groups,
                                                           consolidator::NovaSingleShotStrategy& strategy) {
  std::vector<models::ConsolidatedFinding> findings;
  findings.reserve(groups.size());
  for (const consolidator::FindingGroup& group : groups) {
    try {
      findings.push_back(strategy.synthesise(group));
    } catch (const std::exception& e) {
      // Memory that ran out, named or not, is the run's failure.
      if (base::is_memory_failure(e)) throw;
      // The group is said and kept: its reviewers' findings pass through.
      log_registry().pipeline().warning("[zelvo] consolidate  synthesis failed for %s: %s",
                                        base::shown_name(group.file_path), base::on_one_line(e.what()));
      findings.push_back(strategy.pass_through(group));
    }
  }
  strategy.report_unclaimed();
  return findings;
}

Consolidation consolidate_from_manifest(const std::string& jobs_dir, const std::optional<std::string>& nova_output,
                                        const std::string& agents_dir) {
  bind_consolidation_parts();
  logging::Log& Log = log_registry();

  const std::string manifest_path = base::join_path_text(jobs_dir, MANIFEST_FILE);
  if (!base::path_exists(manifest_path)) {
    Log.cli().error("[zelvo] consolidate  manifest not found: %s", base::on_one_line(manifest_path));
    return {};
  }

  ReplyPass pass = read_replies(manifest_path, jobs_dir, agents_dir, /*audit_paths=*/false);
  Consolidation result;
  if (pass.records.empty()) {
    Log.pipeline().info("[zelvo] consolidate  no findings from any agent");
    result.diff_by_file = std::move(pass.diff_by_file);
    return result;
  }
  result.findings = group_and_synthesise(pass.records, nova_output, pass.diff_by_file);
  result.diff_by_file = std::move(pass.diff_by_file);
  return result;
}

}  // namespace detail

Consolidation consolidate_from_manifest(const std::string& jobs_dir, const std::optional<std::string>& nova_output) {
  return detail::consolidate_from_manifest(jobs_dir, nova_output, module_assets_dir() + "/_zelvo/agents");
}

}  // namespace zelvo::skill
