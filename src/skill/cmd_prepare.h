// Phase 1 of a local review, `prepare`: from the working tree's diff against
// a base revision to the jobs directory (one job file per reviewer agent,
// manifest.json, diff_by_file.json and, with an intent file, the drift
// files of drift.h). No AI call is made.
//
// The phase's steps are here and the safe `git diff` command; its pieces
// have units of their own: the diff's sections (diff_sections.h), the
// intake of git's output (diff_intake.h) with its pattern gate
// (pattern_gate.h), the diff map's file (diff_map_file.h), and the
// reviewers' text (review_text.h).
#pragma once

#include <string>
#include <vector>

#include "base/process.h"
#include "core/ai_client.h"
#include "skill/options.h"

namespace zelvo::skill {

// The argument vector of the `git diff` that prepare runs in the repository
// root. It keeps the user's configuration from changing the diff's shape or
// running programs: paths unquoted (non-ASCII letters kept as they are), no
// colour, no external diff, no text conversion, fixed "a/" and "b/"
// prefixes (also over diff.noprefix and diff.mnemonicPrefix), and the base
// after "--end-of-options" and before "--", so that it is only ever read as
// a revision, never as an option ("--output=FILE") or a path. The final "."
// (the whole tree, since git runs at the top) keeps git, outside a
// repository, from comparing two files of the working directory instead of
// failing.
std::vector<std::string> git_diff_argv(const std::string& base);

namespace detail {

// The one line (line end included) on standard error for a git diff that
// failed: outside a repository "error: not a git repository: run it inside
// the repository to review"; else "error: git diff against '<base>'
// failed: " and what git said went wrong (its "fatal:" line before its
// "error:" lines, without that word) or, when it said nothing of the kind,
// the signal that ended it or its exit status.
std::string git_failure_report(const std::string& base, const base::ProcessResult& git);

// The AI client handed to the agent loader, which requires one: calling it
// is a fault, since prepare makes no AI call.
class StubClient : public zelvo_core::core::ai_client::AIClient {
 public:
  // Always throws base::RuntimeError "stub — must not be called in prepare mode".
  zelvo_core::core::ai_client::CompletionResult complete(
      const zelvo_core::core::ai_client::CompletionRequest& request) override;
};

// Where prepare runs: the repository root that `git diff` runs in, and the
// directory of the agent definitions.
struct PrepareContext {
  std::string repo_root;
  std::string agents_dir;
};

// cmd_prepare with the repository root and agent directory given, so that
// tests can run it in-process on a repository of their own.
int cmd_prepare(const ParsedOptions& args, const PrepareContext& context);

}  // namespace detail

}  // namespace zelvo::skill
