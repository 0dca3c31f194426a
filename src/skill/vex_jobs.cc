// Phase 3a, `classify-and-build-vex-jobs`: the snapshot of the consolidated
// findings and the Vex jobs of the findings that carry a code replacement.
#include "skill/vex_jobs.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "base/controls.h"
#include "base/shown_name.h"
#include "base/directory.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/json.h"
#include "base/path.h"
#include "base/text.h"
#include "core/channel_setup.h"
#include "core/models.h"
#include "core/verifier.h"
#include "skill/commands.h"
#include "skill/consolidation.h"
#include "skill/diff_sections.h"
#include "skill/job_text.h"
#include "cli/console.h"

namespace zelvo::skill {
namespace {

namespace fs = std::filesystem;
namespace models = zelvo_core::comments::models;
namespace verifier = zelvo_core::comments::verifier;
using base::Value;
using models::ConsolidatedFinding;

// --- reading a snapshot record ----------------------------------------------------------

const Value& required(const Value& record, const char* key) {
  const auto it = record.find(key);
  if (it == record.end()) throw base::KeyError(key);
  return *it;
}

[[noreturn]] void wrong_kind(const char* key, const char* what) {
  throw base::TypeError(std::string("snapshot record field '") + key + "' must be " + what);
}

std::string text_field(const Value& v, const char* key) {
  if (!v.is_string()) wrong_kind(key, "a text");
  return v.get<std::string>();
}

std::int64_t integer_field(const Value& v, const char* key) {
  if (v.is_number_integer() && !(v.is_number_unsigned() && v.get<std::uint64_t>() > INT64_MAX)) {
    return v.get<std::int64_t>();
  }
  wrong_kind(key, "an integer");
}

double number_field(const Value& v, const char* key) {
  if (!v.is_number()) wrong_kind(key, "a number");
  return v.get<double>();
}

}  // namespace

std::string vex_job_file_name(std::int64_t index) { return "vex_job_" + std::to_string(index) + ".json"; }
std::string vex_verdict_file_name(std::int64_t index) { return "vex_verdict_" + std::to_string(index) + ".json"; }

Value serialise_finding(const ConsolidatedFinding& finding) {
  Value record = Value::object();
  record["file_path"] = finding.file_path;
  record["line_number"] = finding.line_number;
  record["severity"] = finding.severity;
  record["issue"] = finding.issue;
  record["suggestion"] = finding.suggestion;
  record["confidence"] = finding.confidence;
  record["category"] = finding.category;
  Value attribution = Value::array();
  for (const models::Attribution& a : finding.attribution) {
    Value item = Value::object();
    item["agent_name"] = a.agent_name;
    item["category"] = a.category;
    attribution.push_back(std::move(item));
  }
  record["attribution"] = std::move(attribution);
  if (finding.code_replacement && !finding.code_replacement->empty()) {
    record["code_replacement"] = Value(*finding.code_replacement);
  } else {
    record["code_replacement"] = nullptr;
  }
  record["replacement_line_count"] = finding.replacement_line_count;
  record["snippet"] = finding.snippet;
  record["group_type"] = finding.group_type;
  return record;
}

ConsolidatedFinding deserialise_finding(const Value& record) {
  models::bind();
  if (!record.is_object()) throw base::TypeError("a snapshot record must be an object, not " + base::repr(record));
  ConsolidatedFinding f;
  f.file_path = text_field(required(record, "file_path"), "file_path");
  f.line_number = integer_field(required(record, "line_number"), "line_number");
  f.severity = text_field(required(record, "severity"), "severity");
  f.issue = text_field(required(record, "issue"), "issue");
  f.suggestion = text_field(required(record, "suggestion"), "suggestion");
  f.confidence = number_field(required(record, "confidence"), "confidence");
  f.category = text_field(required(record, "category"), "category");
  const Value& attribution = required(record, "attribution");
  if (!attribution.is_array()) wrong_kind("attribution", "a list");
  for (const Value& item : attribution) f.attribution.push_back(models::Attribution::from_mapping(item));
  const Value& replacement = required(record, "code_replacement");
  if (!replacement.is_null()) {
    if (!replacement.is_array()) wrong_kind("code_replacement", "a list of texts or null");
    std::vector<std::string> lines;
    for (const Value& line : replacement) lines.push_back(text_field(line, "code_replacement"));
    f.code_replacement = std::move(lines);
  }
  f.replacement_line_count = integer_field(required(record, "replacement_line_count"), "replacement_line_count");
  const auto snippet = record.find("snippet");
  f.snippet = snippet == record.end() ? std::string() : text_field(*snippet, "snippet");
  const auto group_type = record.find("group_type");
  f.group_type = group_type == record.end() ? std::string("singleton") : text_field(*group_type, "group_type");
  return f;
}

std::optional<std::string> read_repo_file_safely(const std::string& repo_root, const std::string& file_path) {
  if (file_path.find('\0') != std::string::npos) return std::nullopt;  // would be cut short there
  std::error_code ec;
  const fs::path root = fs::canonical(repo_root, ec);
  if (ec) return std::nullopt;
  // An absolute file_path replaces the root here and is then refused below
  // unless it leads back inside it.
  const fs::path target = fs::canonical(root / fs::path(file_path), ec);
  if (ec) return std::nullopt;
  const auto [r, t] = std::mismatch(root.begin(), root.end(), target.begin(), target.end());
  if (r != root.end()) return std::nullopt;  // outside the root
  if (!fs::is_regular_file(target, ec) || ec) return std::nullopt;
  try {
    return normalize_line_ends(base::read_text_file(target.string()));
  } catch (const base::OSError& e) {
    if (base::is_memory_failure(e)) throw;  // the run's failure, named by the reader
    return std::nullopt;
  } catch (const base::DecodeError&) {
    return std::nullopt;
  }
}

std::pair<std::string, std::string> build_vex_prompts(const std::string& file_content,
                                                      const ConsolidatedFinding& finding) {
  verifier::bind();
  const verifier::VexVerifier vex(nullptr);
  return {vex.system_prompt(), verifier::VexVerifier::build_prompt(file_content, finding)};
}

namespace {

// Whether `digits` is a snapshot index as the file names write it: decimal
// without leading zeros, within the range of an index.
bool is_index_text(std::string_view digits) {
  if (digits.empty() || (digits.size() > 1 && digits.front() == '0')) return false;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return ec == std::errc() && end == digits.data() + digits.size() && value >= 0;
}

// Whether `name` is the name of a Vex job, its text form or a verdict.
bool is_vex_result_name(std::string_view name) {
  for (const auto& [prefix, suffix] : {std::pair<std::string_view, std::string_view>{"vex_job_", ".json"},
                                       {"vex_job_", ".txt"},
                                       {"vex_verdict_", ".json"}}) {
    if (name.size() > prefix.size() + suffix.size() && name.starts_with(prefix) && name.ends_with(suffix) &&
        is_index_text(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()))) {
      return true;
    }
  }
  return false;
}

// A file that this run writes is put in place by a rename, which replaces
// a link or FIFO standing at its name, but not a directory.
void refuse_directory(const base::Directory& dir, const std::string& name) {
  if (dir.kind_of(name, /*follow_links=*/false) == base::Directory::Kind::kDirectory) {
    base::throw_os_error(EISDIR, dir.path_of(name));
  }
}

}  // namespace

std::vector<std::int64_t> vex_job_candidates(const std::vector<ConsolidatedFinding>& findings,
                                             std::int64_t max_vex_forks) {
  const std::size_t cap = static_cast<std::size_t>(std::max<std::int64_t>(max_vex_forks, 0));
  std::vector<std::int64_t> candidates;
  for (std::size_t i = 0; i < findings.size() && candidates.size() < cap; ++i) {
    if (findings[i].code_replacement) candidates.push_back(static_cast<std::int64_t>(i));
  }
  return candidates;
}

void clear_vex_results(const base::Directory& vex_dir, const std::vector<std::int64_t>& job_indices) {
  // What stands in the way of this run's files fails it before anything
  // goes, so that the earlier run's files stay whole beside it.
  refuse_directory(vex_dir, VEX_MANIFEST_FILE);
  for (const std::int64_t i : job_indices) {
    const std::string job = vex_job_file_name(i);
    refuse_directory(vex_dir, job);
    refuse_directory(vex_dir, job_text_path(job));
    // The host's Vex fork writes the verdict: nothing may stand there that
    // it would write through, or that would be read for its verdict.
    const std::string verdict = vex_verdict_file_name(i);
    const base::Directory::Kind kind = vex_dir.kind_of(verdict, /*follow_links=*/false);
    if (kind == base::Directory::Kind::kDirectory) base::throw_os_error(EISDIR, vex_dir.path_of(verdict));
    if (kind != base::Directory::Kind::kMissing && kind != base::Directory::Kind::kRegular) {
      base::throw_os_error(EEXIST, vex_dir.path_of(verdict));
    }
  }
  // The manifest first: without it no job of the earlier run is started.
  const auto remove_file = [&vex_dir](const std::string& name) {
    if (vex_dir.kind_of(name, /*follow_links=*/false) == base::Directory::Kind::kRegular) vex_dir.remove(name);
  };
  remove_file(VEX_MANIFEST_FILE);
  for (const std::string& name : vex_dir.names()) {
    if (is_vex_result_name(name)) remove_file(name);
  }
}

Value build_vex_job_manifest(const std::vector<ConsolidatedFinding>& findings, const std::string& repo_root,
                             const base::Directory& vex, std::int64_t max_vex_forks) {

  std::vector<std::int64_t> eligible;
  for (std::size_t i = 0; i < findings.size(); ++i) {
    if (findings[i].code_replacement) eligible.push_back(static_cast<std::int64_t>(i));
  }
  const std::size_t processed = vex_job_candidates(findings, max_vex_forks).size();

  Value skipped = Value::array();
  for (std::size_t k = processed; k < eligible.size(); ++k) skipped.push_back(eligible[k]);
  if (!skipped.empty()) {
    cli::write_stderr("warning: max_vex_forks=" + std::to_string(max_vex_forks) + " cap reached; " +
                 std::to_string(skipped.size()) + " finding(s) will pass through without Vex verification.\n");
  }

  Value jobs = Value::array();
  for (std::size_t k = 0; k < processed; ++k) {
    const std::int64_t i = eligible[k];
    const ConsolidatedFinding& finding = findings[static_cast<std::size_t>(i)];
    const std::optional<std::string> content = read_repo_file_safely(repo_root, finding.file_path);
    if (!content) {
      // The path as a reviewer wrote it, perhaps of no file at all: always
      // quoted, so that it cannot write the rest of the line.
      cli::write_stderr("warning: vex skip " + base::json_quoted_name(finding.file_path) +
                        ": file unreadable under repo_root=" + base::on_one_line(repo_root) +
                   "; finding will pass through unmodified.\n");
      continue;
    }
    const auto [system_prompt, user_prompt] = build_vex_prompts(*content, finding);
    const std::string job_file = vex.path_of(vex_job_file_name(i));
    const std::string output_file = vex.path_of(vex_verdict_file_name(i));
    Value job = Value::object();
    job["system_prompt"] = system_prompt;
    job["user_prompt"] = user_prompt;
    job["finding_index"] = i;
    job["output_file_path"] = output_file;
    // The text form's task is the same prompt: it shows the file's name in
    // the one form for names already.
    write_job_files(vex, vex_job_file_name(i), job, {{"ROLE", system_prompt}, {"TASK", user_prompt}}, output_file);

    Value entry = Value::object();
    entry["finding_index"] = i;
    entry["job_file"] = job_file;
    entry["output_file"] = output_file;
    jobs.push_back(std::move(entry));
  }

  Value manifest = Value::object();
  manifest["jobs"] = std::move(jobs);
  manifest["skipped_indices"] = std::move(skipped);
  return manifest;
}

}  // namespace zelvo::skill
