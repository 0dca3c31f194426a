// The `prepare` subcommand: the working tree's diff against a base revision
// turned into the jobs directory that the host's agent forks work from.
#include "skill/cmd_prepare.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "base/atomic_file.h"
#include "base/controls.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/json.h"
#include "base/path.h"
#include "base/process.h"
#include "base/text.h"
#include "base/value.h"
#include "core/agent_loader.h"
#include "core/channel_setup.h"
#include "core/diff_parser.h"
#include "skill/commands.h"
#include "cli/console.h"
#include "skill/desk_review.h"
#include "skill/diff_intake.h"
#include "skill/drift.h"
#include "skill/job_text.h"
#include "skill/jobs_dir.h"
#include "skill/review_text.h"

namespace zelvo::skill {
namespace {

// --- files ------------------------------------------------------------------------

// The JSON text of one string, as the jobs-directory writer gives it.
std::string json_string(std::string_view s) {
  std::string out;
  base::append_json_string(out, s);
  return out;
}

// --- git ------------------------------------------------------------------------

// Git's message for the report of a failed diff: its first "fatal:" line,
// else its first "error:" line (git may name a symptom, "error: inflate:
// ...", before the failure, "fatal: unable to read <sha>"), each without
// that word, which the report has already; else the signal that ended it;
// else its first line that is not blank (warnings may come before the line
// that says what failed); else its exit status.
std::string first_error_line(const base::ProcessResult& r) {
  std::string_view line;
  std::optional<std::string_view> error;
  std::optional<std::string_view> first;
  base::LineCursor cursor(r.err);
  while (cursor.next(line)) {
    const std::string_view t = base::py_strip(line);
    if (t.starts_with("fatal:")) return std::string(base::py_strip(t.substr(6)));
    if (!error && t.starts_with("error:")) error = base::py_strip(t.substr(6));
    if (!first && !t.empty()) first = t;
  }
  if (error) return std::string(*error);
  if (r.signal != 0) return "git was killed by signal " + std::to_string(r.signal);
  if (first) return std::string(*first);
  return "git exited with status " + std::to_string(r.exit_code);
}

// Whether git failed for want of a repository: "warning: Not a git
// repository. Use --no-index ..." from git diff, "fatal: not a git
// repository ..." from others.
bool outside_repository(const base::ProcessResult& r) {
  std::string_view line;
  base::LineCursor cursor(r.err);
  while (cursor.next(line)) {
    std::string_view t = base::py_strip(line);
    for (const std::string_view word : {"fatal:", "warning:"}) {
      if (t.starts_with(word)) t = base::py_strip(t.substr(word.size()));
    }
    if (base::to_lower_ascii(t).starts_with("not a git repository")) return true;
  }
  return false;
}

// --- the reviewers' prompts -------------------------------------------------------

const char* const kUserPromptLead =
    "Carefully review the code diff for bugs, security issues, performance problems, and code quality "
    "concerns. ";
const char* const kUserPromptRules =
    "\n\nIMPORTANT: Your ONLY task is to review the diff above and output the three-state JSON envelope "
    "(findings | clean | error) per the contract above. Do NOT emit a bare findings array \u2014 that is the "
    "legacy shape and will be rejected as invalid_response_schema. Do NOT use the Agent tool. Do NOT spawn "
    "other agents. Do NOT make any HTTP request to api.anthropic.com or to any other external API. Produce "
    "your output using only the diff text provided above, then write your JSON envelope to the output file "
    "using the Write tool.\n\n";
const char* const kSystemPromptLead = "The code diff above is what you must review. ";

// The longest path below the jobs directory that a phase or the host's
// forks write or read by its full path: a Vex verdict of the largest
// finding index there can be. (Every other name is shorter:
// consolidated_findings_snapshot.json, maya_output.json, ...)
const std::string kLongestJobsFile =
    std::string("vex_jobs/vex_verdict_") + std::to_string(std::numeric_limits<std::int64_t>::max()) + ".json";

// The line on standard error for a jobs directory whose files' full paths
// (as the host writes them: from the root, a relative directory taken from
// where the command runs) could pass the system's limit on a path; nothing
// when they all fit.
std::optional<std::string> jobs_dir_length_report(const std::string& jobs_dir) {
  std::string full = jobs_dir;
  if (!full.starts_with('/')) {
    if (const std::optional<std::string> cwd = base::current_dir()) full = base::join_path_text(*cwd, jobs_dir);
  }
  // "<dir>/<file>" and the NUL that ends it.
  const std::size_t longest = full.size() + 1 + kLongestJobsFile.size() + 1;
  if (longest <= PATH_MAX) return std::nullopt;
  const std::size_t at_most = PATH_MAX - 2 - kLongestJobsFile.size();
  return "error: jobs directory path too long: " + base::on_one_line(base::quoted(full)) + " is " +
         std::to_string(full.size()) + " bytes; the paths of its files must stay within the system's limit of " +
         std::to_string(PATH_MAX) + " bytes (the NUL included), which leaves the directory at most " +
         std::to_string(at_most) + " bytes\n";
}

std::optional<std::string> given(const std::optional<std::string>& value) {
  if (value && !value->empty()) return value;
  return std::nullopt;
}

}  // namespace

std::vector<std::string> git_diff_argv(const std::string& base) {
  return {"git",
          "-c",
          "core.quotePath=false",
          "-c",
          "core.fsmonitor=false",
          "diff",
          "--no-color",
          "--no-ext-diff",
          "--no-textconv",
          "--src-prefix=a/",
          "--dst-prefix=b/",
          "--end-of-options",
          base,
          "--",
          "."};
}

// --- the command ------------------------------------------------------------------

namespace detail {

std::string git_failure_report(const std::string& base, const base::ProcessResult& git) {
  // Git's own advice there (--no-index) is no option of prepare.
  if (outside_repository(git)) return "error: not a git repository: run it inside the repository to review\n";
  return "error: git diff against " + base::quoted(base) + " failed: " + base::on_one_line(first_error_line(git)) + "\n";
}

zelvo_core::core::ai_client::CompletionResult StubClient::complete(
    const zelvo_core::core::ai_client::CompletionRequest& /*request*/) {
  throw base::RuntimeError("stub \u2014 must not be called in prepare mode");
}

int cmd_prepare(const ParsedOptions& args, const PrepareContext& context) {
  namespace diff_parser = zelvo_core::core::diff_parser;
  namespace agent_loader = zelvo_core::core::agent_loader;

  logging::Log& Log = zelvo_core::core::channel_setup::registry();
  setup_local_logging();

  const std::string base = given(args.base).value_or("main");
  const std::string platform = given(args.platform).value_or("github");
  const std::vector<std::string> patterns = args.files.value_or(std::vector<std::string>{});
  // Normalised, as every phase takes it and as the manifest names its files.
  const std::string jobs_dir = base::normalize_path_text(args.jobs_dir.value_or(""));
  // Every reply path lies in it, and the jobs' JSON files hold text only: a
  // path that is no text would be written there as another path.
  if (!base::is_valid_utf8(jobs_dir)) {
    throw base::ValueError("the jobs directory's path is not UTF-8 text: " + base::quoted(jobs_dir));
  }
  if (const std::optional<std::string> report = jobs_dir_length_report(jobs_dir)) {
    cli::write_stderr(*report);
    return 2;
  }
  // This run alone writes the jobs directory, until it ends, and every file
  // of it goes through the directory held, never through its path.
  const JobsDirHold held = hold_jobs_dir(jobs_dir, /*make=*/true);
  if (held.busy) return JOBS_DIR_BUSY_EXIT;
  if (!held.dir) base::throw_os_error(ENOENT, jobs_dir);  // removed as soon as it was made
  const base::Directory& jobs_handle = *held.dir;

  diff_parser::bind();
  agent_loader::bind();

  Log.pipeline().info("[zelvo] prepare  diffing against %s ...", base::on_one_line(base));

  // The agents are known before git runs, so that their job files can be
  // written while it does; an error in loading them counts only once there
  // is something to review, as if they were loaded then.
  std::vector<agent_loader::Agent> agents;
  std::exception_ptr agents_error;
  try {
    agents = agent_loader::load_agents_from_dir(context.agents_dir, std::make_shared<StubClient>(), 4096);
    std::erase_if(agents, [](const agent_loader::Agent& a) { return !is_review_agent(a.name); });
  } catch (...) {
    agents_error = std::current_exception();
  }
  // Each job file is the jobs-directory JSON form of {agent_name,
  // system_prompt, diff_text, user_prompt}, the same review text in each;
  // its text form holds the same texts (job_text.h), the change first, as
  // the prompts speak of "the diff above", with a token of its own. Line 1
  // of the text form is filled in once its length is known.
  std::vector<JobFile> jobs;
  for (const agent_loader::Agent& agent : agents) {
    const std::string system_prompt = kSystemPromptLead + agent.definition.system_prompt;
    std::string head = "{\n  \"agent_name\": " + json_string(agent.name) + ",\n  \"system_prompt\": ";
    head += json_string(system_prompt);
    head += ",\n  \"diff_text\": \"";
    const std::string name = agent.name + ".json";
    const std::string path = base::join_path_text(jobs_dir, name);
    std::string token = new_job_text_token();
    std::string text_head = job_text_opening(token) + job_text_heading(token, "CHANGE TO REVIEW");
    std::string text_role = job_text_section(token, "ROLE", system_prompt);
    jobs.push_back(JobFile{path, name, std::move(head), job_text_path(name), std::move(token),
                           std::move(text_head), std::move(text_role)});
  }

  // The diff is taken in while git writes it, and the review text of the
  // job files made from it change by change.
  const bool keep_changes = args.intent_file.has_value();  // for the drift job
  std::optional<ReviewText> review(std::in_place, patterns, keep_changes, jobs, jobs_handle);
  DiffIntake intake(jobs_handle, DIFF_BY_FILE_FILE,
                    [&review](diff_parser::FileChange&& change) { review->add(std::move(change)); }, patterns);
  base::ProcessOptions git_options;
  git_options.cwd = context.repo_root;
  git_options.on_stdout = [&intake](std::string_view chunk) { intake.take(chunk); };
  const base::ProcessResult git = base::run_process(git_diff_argv(base), git_options);
  if (!git.started) base::throw_start_error(git);
  if (git.exit_code != 0) {
    // A failed diff (an unknown revision, no repository) is not "no changes".
    cli::write_stderr(detail::git_failure_report(base, git));
    return 2;
  }
  intake.end_of_output();
  if (intake.blank()) {
    Log.pipeline().info("[zelvo] prepare  no changes relative to %s", base::on_one_line(base));
    return 0;
  }
  cli::flush_output();  // a command whose output failed keeps no temporary diff
  const std::string diff_path = intake.finish();
  if (!intake.parsed()) {
    // The text needs the whole-text parse: the review text is made again.
    review.emplace(patterns, keep_changes, jobs, jobs_handle);
    for (diff_parser::FileChange& change : diff_parser::parse_diff_file(diff_path)) review->add(std::move(change));
  }
  const auto kept_count = static_cast<std::int64_t>(review->kept());
  if (!patterns.empty()) {
    Log.pipeline().info("[zelvo] prepare  %d file(s) matched filters  (%d skipped)", kept_count,
                        static_cast<std::int64_t>(review->parsed() + intake.left_out()) - kept_count);
  } else {
    Log.pipeline().info("[zelvo] prepare  %d file(s) to review  (%d excluded)", kept_count,
                        static_cast<std::int64_t>(review->excluded()));
  }

  if (kept_count == 0) {
    Log.pipeline().info("[zelvo] prepare  nothing to review");
    return 0;
  }

  if (agents_error) std::rethrow_exception(agents_error);

  std::vector<std::string> diff_files = intake.paths();
  std::sort(diff_files.begin(), diff_files.end());  // byte order of UTF-8 is code-point order
  std::string our_prompt = kUserPromptLead;  // the user prompt before the files' list
  our_prompt += agent_loader::detail::REVIEW_INSTRUCTIONS;
  our_prompt += kUserPromptRules;
  // The same user prompt in the JSON file and the text form, the changed
  // files' names each on its line, shown as the change shows them.
  const std::string user_prompt = our_prompt + shown_tool_scope(diff_files, review->names());
  const std::string tail = "\",\n  \"user_prompt\": " + json_string(user_prompt) + "\n}";
  const std::string text_task = job_text_body(user_prompt);

  // The commit: a directory that was moved away meanwhile is not written
  // on; the earlier run's manifest goes before the first new job takes its
  // name, so that a run stopped at any point of it never leaves new jobs
  // beside the manifest of other ones.
  if (const std::optional<std::string> moved = held.moved_line(/*written=*/false)) {
    cli::write_stderr(*moved);
    return 1;
  }
  jobs_handle.remove(MANIFEST_FILE);
  base::Value manifest_agents = base::Value::array();
  for (std::size_t i = 0; i < agents.size(); ++i) {
    const std::string& name = agents[i].name;
    const std::string output_file = base::join_path_text(jobs_dir, name + "_output.json");
    const std::string& token = jobs[i].token;
    review->finish_job(i, tail,
                       "\n\n" + jobs[i].text_role + job_text_heading(token, "TASK") + text_task + "\n\n" +
                           job_text_ending(token, output_file));
    base::Value entry = base::Value::object();
    entry["agent"] = name;
    entry["job_file"] = jobs[i].path;
    entry["output_file"] = output_file;
    manifest_agents.push_back(std::move(entry));
    Log.pipeline().info("[zelvo] prepare  agent=%s  job=%s  output=%s", name, name + ".json", name + "_output.json");
  }
  intake.write_diff_map();
  base::Value manifest = base::Value::object();
  manifest["base"] = base;
  manifest["platform"] = platform;
  manifest["files_reviewed"] = kept_count;
  manifest["agents"] = std::move(manifest_agents);
  base::AtomicFile manifest_file(jobs_handle, MANIFEST_FILE);
  manifest_file.write(base::json_dumps_jobs(manifest));
  manifest_file.commit();

  prepare_drift_job(jobs_handle, review->kept_changes(), args.intent_file, Log);
  if (const std::optional<std::string> moved = held.moved_line(/*written=*/true)) {
    cli::write_stderr(*moved);
    return 1;
  }

  Log.pipeline().info("[zelvo] prepare  done  jobs_dir=%s  agents=%d  files=%d",
                      base::on_one_line(jobs_dir),
                      static_cast<std::int64_t>(agents.size()), kept_count);
  return 0;
}

}  // namespace detail

int cmd_prepare(const ParsedOptions& args) {
  return detail::cmd_prepare(args, detail::PrepareContext{repo_root(), module_assets_dir() + "/_zelvo/agents"});
}

}  // namespace zelvo::skill
