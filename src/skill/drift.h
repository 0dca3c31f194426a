// The intent-drift artefacts of a local review.
//
// `prepare`, given an intent file, writes drift_intent.json (drift was
// requested, and the declared acceptance criteria) and, when the criteria
// are not blank, drift_job.json, the job of the host's drift fork, which
// writes its raw reply into drift_output.json. Phase 3c builds the drift
// result from those files with the core library's drift pass, handing it a
// client that returns the fork's reply, and prints the result's display
// block on the cli channel.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/directory.h"
#include "core/ai_client.h"
#include "core/diff_parser.h"
#include "core/drift_pass.h"
#include "core/pr_description_adapter.h"
#include "logging/log.h"

namespace zelvo::skill {

// The declared intent read from `intent_file` (CR LF and lone CR line ends
// read as LF), or nothing when no intent file is given (absent
// or empty) or it cannot be read. An unreadable file
// leaves one line on standard error:
//   "warning: intent file unreadable (<kind>) — drift will NOT run: <path>"
// with the kind FileNotFoundError, PermissionError, IsADirectoryError,
// UnicodeDecodeError or OSError.
std::optional<zelvo_core::core::pr_description_adapter::PRDescription> source_declared_intent(
    const std::optional<std::string>& intent_file);

// The drift step of prepare: with a readable intent file, writes
// drift_intent.json and, for criteria that are not blank, drift_job.json
// through the open jobs directory `jobs`, logging on the pipeline channel of `log`. Without one it
// writes and logs nothing. Errors of the intent parser, the drift prompt
// and the writes propagate.
void prepare_drift_job(const base::Directory& jobs,
                       const std::vector<zelvo_core::core::diff_parser::FileChange>& changes,
                       const std::optional<std::string>& intent_file, zelvo::logging::Log& log);

// The drift result of a review, from drift_intent.json and
// drift_output.json (its CR LF and lone CR line ends read as LF) in
// `jobs_dir`; nothing when drift was not requested (or
// the intent file is missing, unreadable or malformed: silently), when the
// criteria are present but the drift fork left no reply (a warning on the
// pipeline channel), or when the reply cannot be read or used (a warning
// with the error's text). Throws base::DecodeError when drift_intent.json
// is not UTF-8 text and base::AttributeError when its JSON is not an object.
std::optional<zelvo_core::core::drift_pass::DriftResult> build_drift_result(const std::string& jobs_dir);

// Phase 3c's drift block: each line of the drift result's display block
// logged on the cli channel; nothing when there is no drift result.
void maybe_render_local_drift(const std::string& jobs_dir);

namespace detail {

// The file-backed AI client of the drift pass: every call of `complete`
// returns the drift fork's reply text, whatever it is asked.
class DriftJsonClient : public zelvo_core::core::ai_client::AIClient {
 public:
  explicit DriftJsonClient(std::string raw) : raw_(std::move(raw)) {}
  zelvo_core::core::ai_client::CompletionResult complete(
      const zelvo_core::core::ai_client::CompletionRequest& request) override;
  const std::string& raw() const { return raw_; }

 private:
  std::string raw_;
};

}  // namespace detail

}  // namespace zelvo::skill
