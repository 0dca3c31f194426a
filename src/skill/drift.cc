// The intent-drift artefacts: drift_intent.json and drift_job.json written
// by prepare, and the drift block that Phase 3c builds from them and the
// drift fork's reply.
#include "skill/drift.h"

#include <exception>
#include <memory>

#include "base/controls.h"
#include "base/atomic_file.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/json.h"
#include "base/json_file.h"
#include "base/path.h"
#include "base/shown_name.h"
#include "base/text.h"
#include "base/value.h"
#include "core/channel_setup.h"
#include "core/summary_builder.h"
#include "cli/console.h"
#include "skill/desk_review.h"
#include "skill/jobs_dir.h"
#include "skill/job_text.h"
#include "skill/review_text.h"

namespace zelvo::skill {
namespace {

namespace pr = zelvo_core::core::pr_description_adapter;
namespace drift_pass = zelvo_core::core::drift_pass;

// The kind name an unreadable intent file is reported with.
std::string unreadable_kind(const base::Error& e) {
  if (dynamic_cast<const base::DecodeError*>(&e)) return "UnicodeDecodeError";
  return e.kind();
}

// The text of an intent file or a drift reply with every CR LF and every
// lone CR turned into LF: both are prose written by people and tools of any
// platform, and a line end of either kind ends a line there (unlike in a
// diff, where only LF does).
std::string text_line_ends(std::string text) {
  std::size_t r = text.find('\r');
  if (r == std::string::npos) return text;
  std::size_t w = r;
  for (; r < text.size(); ++r) {
    if (text[r] != '\r') {
      text[w++] = text[r];
    } else if (r + 1 >= text.size() || text[r + 1] != '\n') {
      text[w++] = '\n';  // a lone CR; a CR before LF goes, the LF follows
    }
  }
  text.resize(w);
  return text;
}

}  // namespace

std::optional<pr::PRDescription> source_declared_intent(const std::optional<std::string>& intent_file) {
  if (!intent_file || intent_file->empty()) return std::nullopt;
  pr::bind();
  std::string body;
  try {
    body = base::read_text_file_within(*intent_file, MAX_REPLY_BYTES);
  } catch (const base::OSError& e) {
    if (base::is_memory_failure(e)) throw;  // the run's failure, not the file's
    cli::write_stderr("warning: intent file unreadable (" + unreadable_kind(e) + ") \u2014 drift will NOT run: " +
                 base::on_one_line(*intent_file) + "\n");
    return std::nullopt;
  } catch (const base::DecodeError& e) {
    cli::write_stderr("warning: intent file unreadable (" + unreadable_kind(e) + ") \u2014 drift will NOT run: " +
                 base::on_one_line(*intent_file) + "\n");
    return std::nullopt;
  }
  return pr::PRDescription::parse("", text_line_ends(std::move(body)));
}

void prepare_drift_job(const base::Directory& jobs,
                       const std::vector<zelvo_core::core::diff_parser::FileChange>& changes,
                       const std::optional<std::string>& intent_file, logging::Log& log) {
  const std::optional<pr::PRDescription> intent = source_declared_intent(intent_file);
  if (!intent) return;
  drift_pass::bind();

  const std::string criteria = intent->acceptance_criteria.value_or("");

  base::Value drift_intent = base::Value::object();
  drift_intent["requested"] = true;
  drift_intent["acceptance_criteria"] = criteria;
  base::AtomicFile intent_json(jobs, DRIFT_INTENT_FILE);
  intent_json.write(base::json_dumps_jobs(drift_intent));
  intent_json.commit();

  const std::string_view trimmed = base::py_strip(criteria);
  if (trimmed.empty()) {
    log.pipeline().info("[zelvo] prepare  drift requested but no usable intent \u2014 honest N/A");
    return;
  }

  // The changes' names as the text forms show them, in the JSON prompt as
  // in the text form: a name that holds a line break stays on its line.
  base::ShownNames names;
  const std::string diff_text = shown_diff_text(changes, names);
  std::string user_prompt = drift_pass::DriftPass::build_user_prompt(diff_text, trimmed) + names.note();
  base::Value job = base::Value::object();
  job["system_prompt"] = std::string(drift_pass::DRIFT_SYSTEM_PROMPT);
  job["user_prompt"] = user_prompt;
  job["output_file"] = jobs.path_of(DRIFT_OUTPUT_FILE);
  std::string text_task = std::move(user_prompt);
  write_job_files(jobs, DRIFT_JOB_FILE, job,
                  {{"ROLE", std::string(drift_pass::DRIFT_SYSTEM_PROMPT)}, {"TASK", std::move(text_task)}},
                  job["output_file"].get<std::string>());

  log.pipeline().info("[zelvo] prepare  drift job=%s  output=%s", DRIFT_JOB_FILE, DRIFT_OUTPUT_FILE);
}

std::optional<drift_pass::DriftResult> build_drift_result(const std::string& jobs_dir) {
  logging::Log& Log = zelvo_core::core::channel_setup::registry();
  drift_pass::bind();

  const std::string intent_path = base::join_path_text(jobs_dir, DRIFT_INTENT_FILE);
  if (!base::path_exists(intent_path)) return std::nullopt;
  std::string text;
  try {
    // Not UTF-8 text: the DecodeError ends the command.
    text = base::read_json_text(intent_path, MAX_JOBS_FILE_BYTES);
  } catch (const base::OSError& e) {
    if (base::is_memory_failure(e)) throw;  // the run's failure, not the file's
    return std::nullopt;
  }
  const base::JsonParse parsed = base::json_parse(text);
  if (!parsed.ok) return std::nullopt;
  const base::Value& intent = parsed.value;
  if (!intent.is_object()) {
    throw base::AttributeError(std::string("'") + base::python_type_name(intent) + "' object has no attribute 'get'");
  }
  const auto requested = intent.find("requested");
  if (requested == intent.end() || !base::is_truthy(*requested)) return std::nullopt;

  std::string criteria;
  const auto ac = intent.find("acceptance_criteria");
  if (ac != intent.end() && base::is_truthy(*ac)) {
    criteria = ac->is_string() ? ac->get<std::string>() : base::text_form(*ac);
  }
  const bool present = !base::is_blank(criteria);

  const std::string output_path = base::join_path_text(jobs_dir, DRIFT_OUTPUT_FILE);
  if (present && !base::path_exists(output_path)) {
    Log.pipeline().warning("[zelvo] drift  intent declared but no drift output at %s \u2014 skipping drift block",
                           base::on_one_line(output_path));
    return std::nullopt;
  }

  try {
    std::string reply;
    if (base::path_exists(output_path)) reply = text_line_ends(base::read_json_text(output_path, MAX_REPLY_BYTES));
    drift_pass::DriftPass pass(std::make_shared<detail::DriftJsonClient>(std::move(reply)));
    return pass.analyze({}, criteria);
  } catch (const std::exception& e) {
    if (base::is_memory_failure(e)) throw;  // the run's failure, not the reply's
    Log.pipeline().warning("[zelvo] drift  build failed (%s) \u2014 skipping drift block", base::on_one_line(e.what()));
    return std::nullopt;
  }
}

void maybe_render_local_drift(const std::string& jobs_dir) {
  logging::Log& Log = zelvo_core::core::channel_setup::registry();
  zelvo_core::comments::summary_builder::bind();

  const std::optional<drift_pass::DriftResult> result = build_drift_result(jobs_dir);
  if (!result) return;
  for (const std::string& line : zelvo_core::comments::summary_builder::render_drift_block(*result)) {
    Log.cli().info("%s", line);
  }
}

namespace detail {

zelvo_core::core::ai_client::CompletionResult DriftJsonClient::complete(
    const zelvo_core::core::ai_client::CompletionRequest& /*request*/) {
  return zelvo_core::core::ai_client::CompletionResult{raw_, zelvo_core::core::ai_client::TokenUsage{}};
}

}  // namespace detail

}  // namespace zelvo::skill
