// zelvo_core.core.agent_loader: the agent definitions' loader, the review
// prompt parts, and the parser of one finding item of a reviewer's reply.
//
// `prepare` calls load_agents_from_dir(<assets>/_zelvo/agents, stub client,
// 4096), keeps leo, zara, kai and maya in the returned order and reads
// `name` and `definition.system_prompt`; it builds every job's diff text
// with build_diff_text(kept changes) and puts detail::REVIEW_INSTRUCTIONS
// into the user prompt. Consolidation reads `definition.severity_default`
// and calls parse_finding_item(item, agent key, default severity) for each
// item of a findings reply, reporting and skipping the items it rejects.
//
// Agent definition file: "<anything>.md" directly in the directory, UTF-8,
// opening with a front matter block:
//
//   ---
//   name: leo                     (required; [a-z][a-z0-9_-]*)
//   description: one line         (optional)
//   severity_default: medium      (optional; high, medium, low or info;
//                                  default medium)
//   ---
//   <body: the agent's system prompt>
//
// Values may be wrapped in single or double quotes; lines starting with "#"
// are comments. Unknown keys are an error, so a misspelt key cannot be
// silently ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/value.h"
#include "core/ai_client.h"
#include "core/diff_parser.h"

namespace zelvo_core::core::agent_loader {

inline constexpr const char* MODULE = "zelvo_core.core.agent_loader";
void bind();

struct AgentDefinition {
  std::string name;
  std::string description;
  std::string severity_default = "medium";
  std::string system_prompt;  // the body, line ends LF, trimmed at both ends
  std::string source_path;    // the file it came from

  bool operator==(const AgentDefinition&) const = default;
};

struct Agent {
  std::string name;
  AgentDefinition definition;
  ai_client::AIClientPtr client;  // kept for the agent's own calls; never called by the loader
  int max_tokens = 4096;
};

// Loads every "*.md" file directly inside `directory`, in the order of the
// file names (byte order), and returns one agent per file. Never calls
// `client`.
// Throws base::FileNotFoundError when the directory does not exist,
// base::NotADirectoryError when it is not a directory, base::ValueError for
// a file without a valid front matter or body and for two files declaring
// the same name (the message names both files), and the base OSError kinds
// or base::DecodeError for a file that cannot be read as UTF-8.
std::vector<Agent> load_agents_from_dir(const std::string& directory,
                                        ai_client::AIClientPtr client, int max_tokens);

// Parses one definition file's text; `source` names it in error messages.
// Throws base::ValueError as above.
AgentDefinition parse_agent_definition(std::string_view text, const std::string& source);

// The diff text the reviewers read: for each change, a "File: <path>
// (<kind>)" line and its hunks, each hunk line prefixed with its new-file
// line number (blank for removed lines) so that a reviewer can cite exact
// lines. Files are separated by one empty line; no final line end.
std::string build_diff_text(const std::vector<diff_parser::FileChange>& changes);
// Appends the text of one change to `out`, without the empty line that
// separates it from the one before: build_diff_text is these texts joined
// by "\n\n", so a caller can write a large diff text a change at a time.
void append_change_text(std::string& out, const diff_parser::FileChange& change);

// One finding of a reviewer's reply, checked and normalised.
struct ReviewRecord {
  std::string agent_name;
  std::string file_path;
  std::int64_t line_number = 0;
  std::string severity;
  std::string category;
  std::string issue;
  std::string suggestion;
  double confidence = 0.0;
  std::optional<std::vector<std::string>> code_replacement;
  std::int64_t replacement_line_count = 1;

  bool operator==(const ReviewRecord&) const = default;
};

// Checks one item of a reply's `findings` list against the finding item's
// rules and returns the record, or nothing when the item breaks them; then
// `rejection`, when given, receives the reason, one line naming the key and
// what is wrong with it (e.g. "line_number must be a whole number of at
// least 1, not '13'"). Throws nothing but std::bad_alloc, when memory runs
// out. The rules:
//   - the item is a JSON object; keys other than those below are ignored;
//   - file_path: a text, not blank (surrounding white space removed);
//   - line_number: an integer (or a whole-valued number) of at least 1;
//   - severity: high, medium, low or info (any case, trimmed); when missing
//     or null, `severity_default` is used as given;
//   - issue: a text, not blank; suggestion: a text (may be empty);
//   - confidence: a number (not true/false), clamped to [0, 1];
//   - category: architecture, security, performance or code-quality (any
//     case, trimmed);
//   - code_replacement: missing/null, or a list of texts;
//   - replacement_line_count: missing/null (1), or a whole number of at
//     least 0 (0: the lines are inserted, none is replaced).
std::optional<ReviewRecord> parse_finding_item(const zelvo::base::Value& item,
                                               const std::string& agent_key,
                                               const std::string& severity_default,
                                               std::string* rejection = nullptr);

// A whole number as the rules above take one: an integer within the range
// of std::int64_t, or a number with no fraction below 9e15 in size;
// nothing for anything else.
std::optional<std::int64_t> whole_number(const zelvo::base::Value& v);

namespace detail {
// The reply contract every reviewer job carries: how to read the diff text,
// the three-state envelope and the finding item. No final line end.
extern const std::string_view REVIEW_INSTRUCTIONS;
}  // namespace detail

}  // namespace zelvo_core::core::agent_loader
