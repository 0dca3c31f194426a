// Phase 3a, `classify-and-build-vex-jobs`: the Vex jobs of the findings that
// carry a code replacement.
#include "skill/vex_jobs.h"

#include <algorithm>
#include <cerrno>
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
#include "skill/diff_sections.h"
#include "skill/job_text.h"
#include "skill/jobs_dir.h"
#include "cli/console.h"

namespace zelvo::skill {
namespace {

namespace fs = std::filesystem;
namespace models = zelvo_core::comments::models;
namespace verifier = zelvo_core::comments::verifier;
using base::Value;
using models::ConsolidatedFinding;

}  // namespace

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
    if (is_vex_file_name(name)) remove_file(name);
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
