// Phase 1 of a local review, `prepare`: from the working tree's diff against
// a base revision to the jobs directory (one job file per reviewer agent,
// manifest.json, diff_by_file.json and, with an intent file, the drift
// files of drift.h). No AI call is made.
//
// The pieces that later phases share are declared here: the diff map, the
// tool-scope block of every review job and the safe `git diff` command.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/directory.h"
#include "base/process.h"
#include "core/ai_client.h"
#include "core/diff_parser.h"
#include "skill/options.h"

namespace zelvo::skill {

// The jobs-directory file names of this phase.
inline constexpr const char* MANIFEST_FILE = "manifest.json";
inline constexpr const char* DIFF_BY_FILE_FILE = "diff_by_file.json";

// The diff map: new-side file path -> that file's section of the raw
// unified diff (from its "diff --git" line up to the next one, line ends
// included), keys in the order in which each path first occurs. A path met
// again keeps its first place and takes the later section's text.
class DiffMap {
 public:
  using Entry = std::pair<std::string, std::string>;

  // Stores `section` under `path` (replacing an earlier section's text).
  void set(std::string path, std::string section);
  // The section stored under `path`, or nullptr.
  const std::string* find(std::string_view path) const;
  const std::vector<Entry>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // The keys, in map order.
  std::vector<std::string> keys() const;

 private:
  std::vector<Entry> entries_;
  std::unordered_map<std::string, std::size_t> index_;
};

// Splits the whole raw diff into the diff map. Never fails on text input.
//
// Lines end at LF only, as git counts them (a lone CR is text). A line
// beginning with "diff --git" opens a section; text before the first one
// is dropped, and so is a section whose header is malformed (fewer than
// four words) or names no path. The key is the whole new-side path of the section, spaces
// included, found in this order:
//   1. the "+++ " line of the section's extended header (before the first
//      "@@" line), unless it is /dev/null: git's trailing tab dropped,
//      C-style quoting undone, one leading "b/" removed;
//   2. else a "rename to " or "copy to " line of the extended header;
//   3. else the header "diff --git a/OLD b/NEW" itself: quoted sides are
//      read exactly; unquoted, the two halves "a/P b/P" of a header whose
//      sides are equal give P (so "a/x y b/x y" gives "x y"); otherwise the
//      text after the first " b/".
// A deleted file ("+++ /dev/null") thus keys under its path from the header.
// This matches the `file_path` that the core library's diff parser gives the
// same section, so findings on a path with a space find their section.
DiffMap build_diff_by_file(std::string_view full_diff);

// The diff map as diff_by_file.json holds it (the jobs-directory JSON form).
std::string diff_map_json(const DiffMap& map);

// The tool-scope block of every review job's user prompt, listing
// `diff_files` in the given order.
std::string build_tool_scope_constraint(const std::vector<std::string>& diff_files);

// Appends the review text of one change as the jobs' text forms show it:
// as agent_loader::append_change_text writes it, with its paths written
// base::shown_name, so that a name cannot break its "File:" line, end
// early in it or show like another name.
void append_text_form_change(std::string& out, const zelvo_core::core::diff_parser::FileChange& change);
// agent_loader::build_diff_text in that form.
std::string text_form_diff_text(const std::vector<zelvo_core::core::diff_parser::FileChange>& changes);
// The paths as the text forms show them: each base::shown_name.
std::vector<std::string> text_form_names(std::vector<std::string> paths);
// The tool-scope block as the text forms show it: its list of changed
// files in text_form_names, and after it base::QUOTED_NAME_NOTE when a
// name of the list, or of the change section when `quoted_in_changes`,
// is quoted.
std::string text_form_tool_scope(const std::vector<std::string>& diff_files, bool quoted_in_changes);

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

// Turns every CR LF into LF. A lone CR is text, not a line end, and stays
// (git numbers lines by LF alone).
std::string normalize_line_ends(std::string text);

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

// Takes in git diff's output piece by piece as it arrives, so that most of
// the work on it is done while git still runs: every CR LF turned into LF
// (also when the pair is cut between two pieces; a lone CR stays), the
// text checked to be UTF-8 and to hold more than white space, copied on
// into a temporary diff file (created exclusively as
// "<tmp>/zelvo_prepare_XXXXXX.diff", owner-only, and read by finish()'s
// path /proc/self/fd/<n> once that name is gone), cut into the sections of
// diff_by_file.json (written under no name until it is due), and parsed into
// changes that go to `on_change` one by one. Only the text of the section
// in progress is kept in memory. The temporary diff file has no name from
// the moment it is made, so it goes with the intake however prepare ends;
// where the system shows no /proc/self/fd, it keeps its name until the
// intake ends (also at exit and on a signal that ends the process).
//
// With file patterns, a file's section is decoded only when a pattern
// chooses its file (the `file_path` the diff parser gives it, matched as
// the patterns of prepare's --files are) or when it is UTF-8 text: a
// section that no pattern chooses and that is not text is dropped whole,
// undecoded, and counted by left_out(). So a file left out may hold any
// bytes; a file chosen that is not text fails as without patterns.
class DiffIntake {
 public:
  using OnChange = std::function<void(zelvo_core::core::diff_parser::FileChange&&)>;

  // `diff_by_file_path`: where diff_by_file.json is to be.
  explicit DiffIntake(const std::string& diff_by_file_path, OnChange on_change = {},
                      std::vector<std::string> patterns = {});
  // diff_by_file.json as `diff_by_file_name` in `dir`, written through it.
  DiffIntake(const base::Directory& dir, const std::string& diff_by_file_name, OnChange on_change,
             std::vector<std::string> patterns);
  ~DiffIntake();
  DiffIntake(const DiffIntake&) = delete;
  DiffIntake& operator=(const DiffIntake&) = delete;

  void take(std::string_view chunk);
  // Once the output has ended: checks the rest of it; throws
  // base::DecodeError when the output is not UTF-8.
  void end_of_output();
  // Whether the output is empty or only white space.
  bool blank() const;
  // Ends the intake of a diff that is to be reviewed: the last section is
  // cut and the temporary diff file closed, there to be read until the
  // intake ends; its absolute path.
  std::string finish();
  // After finish(): whether every change went to `on_change` as the text
  // came; if not, what it was given is void and the temporary diff file
  // has to be parsed whole (diff_parser::parse_diff_file).
  bool parsed();
  // After finish(): the paths of diff_by_file.json, in its order.
  std::vector<std::string> paths() const;
  // After finish(): makes diff_by_file.json (replacing a file there).
  void write_diff_by_file();
  // The sections dropped undecoded (see above): changes no pattern chose.
  std::size_t left_out() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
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
