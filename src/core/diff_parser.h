// zelvo_core.core.diff_parser: parses a unified git diff into one change
// record per file section, and filters the changes worth reviewing.
//
// `prepare` parses git's output as it comes (LfDiffStream with a sink; for
// a text that needs it, parse_diff_file on its temporary copy), keeps the
// changes that is_excluded(change, {}) lets through, and hands each to
// agent_loader::append_change_text and, for the drift job, the kept changes
// whole to drift_pass::DriftPass::assemble_diff.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelvo_core::core::diff_parser {

inline constexpr const char* MODULE = "zelvo_core.core.diff_parser";
void bind();

enum class ChangeKind { Added, Modified, Deleted, Renamed, Copied };
// "added", "modified", "deleted", "renamed", "copied".
std::string_view kind_name(ChangeKind kind);

// One line of a hunk. `kind` is '+', '-', ' ' or '\\' (the "\ No newline at
// end of file" marker). The line's text, without its sigil and line end, is
// FileChange::text(line): a line holds only where that text sits in the
// change's `raw`, so that a large diff is not copied line by line.
struct DiffLine {
  char kind = ' ';
  std::size_t text_offset = 0;  // into FileChange::raw
  std::size_t text_size = 0;
  std::optional<std::int64_t> old_line;  // set for '-' and ' '
  std::optional<std::int64_t> new_line;  // set for '+' and ' '

  bool operator==(const DiffLine&) const = default;
};

struct Hunk {
  std::int64_t old_start = 0;
  std::int64_t old_count = 0;
  std::int64_t new_start = 0;
  std::int64_t new_count = 0;
  std::string header;  // the whole "@@ ... @@ ..." line
  std::vector<DiffLine> lines;

  bool operator==(const Hunk&) const = default;
};

// One file section of the diff ("diff --git" up to the next one).
struct FileChange {
  // The new-side path; the old-side path for a deleted file. Whole, spaces
  // included, without the "a/" or "b/" prefix.
  std::string file_path;
  // The old-side path ("" for an added file).
  std::string old_path;
  ChangeKind kind = ChangeKind::Modified;
  bool is_binary = false;
  std::string old_mode;  // from "old mode" / "deleted file mode", else ""
  std::string new_mode;  // from "new mode" / "new file mode", else ""
  std::vector<Hunk> hunks;
  std::int64_t additions = 0;
  std::int64_t deletions = 0;
  std::string raw;  // the section's text, CR LF line ends normalised to LF

  // True when the change only flips the file mode: no hunks, not binary,
  // a mode change, same path on both sides.
  bool is_mode_only() const;

  // The text of `line`, one of this change's hunk lines, without its sigil
  // and line end. Valid while `raw` is unchanged.
  std::string_view text(const DiffLine& line) const {
    return std::string_view(raw).substr(line.text_offset, line.text_size);
  }

  bool operator==(const FileChange&) const = default;
};

// Parses diff text. Lines end at LF only, as git numbers them: a CR right
// before the LF belongs to the line end, a lone CR is part of the line's
// text. Text before the first "diff --git" line is ignored. Never throws on
// text input.
std::vector<FileChange> parse_diff(std::string_view text);

// Reads the file at `path` and parses it. Throws the base OSError kinds
// when the file cannot be read, base::DecodeError when it is not UTF-8.
std::vector<FileChange> parse_diff_file(const std::string& path);

// Parses diff text as it arrives, in pieces cut anywhere, holding only the
// section in progress besides the result: the same changes parse_diff gives
// for the whole text, as long as the text has no CR LF and is UTF-8. For
// any other text finish() gives nothing, and the caller parses it whole.
//
// With a sink, each change goes to the sink as soon as its section has
// ended instead of being gathered, and finish() gives an empty list; when
// finish() gives nothing, what the sink was handed is void.
class LfDiffStream {
 public:
  using Sink = std::function<void(FileChange&&)>;

  LfDiffStream();
  explicit LfDiffStream(Sink sink);
  ~LfDiffStream();
  LfDiffStream(const LfDiffStream&) = delete;
  LfDiffStream& operator=(const LfDiffStream&) = delete;

  void take(std::string_view piece);
  // Once the text has ended: its changes, or nothing (see above).
  std::optional<std::vector<FileChange>> finish();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

struct FilterResult {
  std::vector<FileChange> kept;
  std::vector<FileChange> excluded;
};

// Whether a change is not worth reviewing: a binary change, a mode-only
// change, or a change whose file_path matches one of `ignore_patterns`
// (base::fnmatch rules: "*" crosses "/").
bool is_excluded(const FileChange& change, const std::vector<std::string>& ignore_patterns);

// Splits the changes, keeping their order, into those worth reviewing and
// the rest (is_excluded).
FilterResult filter_changes(const std::vector<FileChange>& changes,
                            const std::vector<std::string>& ignore_patterns);
// The same, moving the changes into the result instead of copying them.
FilterResult filter_changes(std::vector<FileChange>&& changes,
                            const std::vector<std::string>& ignore_patterns);

// The new-side lines of one file's section of a diff: each new-file line
// number with the text of the first hunk line that carries it (an added or
// a context line), as parse_diff reads the section. The texts are not
// copied out of the parsed section; a moved object keeps them.
class NewSideLines {
 public:
  NewSideLines() = default;
  explicit NewSideLines(std::string_view section);
  NewSideLines(NewSideLines&&) noexcept = default;
  NewSideLines& operator=(NewSideLines&&) noexcept = default;
  NewSideLines(const NewSideLines&) = delete;
  NewSideLines& operator=(const NewSideLines&) = delete;

  // The text of new-file line `line`, without sigil and line end; nothing
  // when the section does not show that line.
  std::optional<std::string_view> at(std::int64_t line) const;

 private:
  std::vector<FileChange> changes_;  // holds the texts
  std::vector<std::pair<std::int64_t, std::string_view>> by_line_;  // by line number
};

}  // namespace zelvo_core::core::diff_parser
