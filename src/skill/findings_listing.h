// The findings listing: the terminal report of a review. For each
// consolidated finding it works out where the finding would be anchored as
// an inline comment on the chosen platform and writes its severity,
// location, agents, issue, suggestion, code replacement (and why Vex did
// not check it, when it did not), position, the platform's comment
// parameters and the diff lines around the reported line. Every line is an
// INFO message on the core library's `cli` channel, which the calling
// command points at standard output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/value.h"
#include "core/models.h"

namespace zelvo::skill {

// What the listing says about the code replacements it shows: only a
// replacement that Vex checked may stand without a word. Made only by the
// two roads' own constructors, so that no listing can leave them out.
class VexMarks {
 public:
  // No replacement of this listing went to Vex (the consolidate road): one
  // line after the banner says so when any finding shows code.
  static VexMarks none_checked() { return VexMarks(true, {}); }
  // Per finding, in listing order: why Vex did not check its replacement
  // ("" when it did). Shown after the finding's code; a finding without
  // code gets no line. A finding beyond the end of this list counts as
  // unchecked: nothing says Vex checked it.
  static VexMarks per_finding(std::vector<std::string> unverified) { return VexMarks(false, std::move(unverified)); }

  bool nothing_checked() const { return nothing_checked_; }
  // Why Vex did not check the replacement of the finding at `index` (from
  // 0): "" when it did, or when nothing_checked() says it for all of them.
  const std::string& unverified(std::size_t index) const;

 private:
  VexMarks(bool nothing_checked, std::vector<std::string> unverified)
      : nothing_checked_(nothing_checked), unverified_(std::move(unverified)) {}

  bool nothing_checked_;
  std::vector<std::string> unverified_;
};

// The finding's reviewers as the listing names them: "kai, zara".
std::string agent_list(const zelvo_core::comments::models::ConsolidatedFinding& finding);

// Writes the listing of `findings`. `diff_by_file` is the diff map (a JSON
// object from new-side file path to that file's diff section); a file
// without an entry is classified against an empty diff. `platform` picks the
// parameter builder ("github", "gitlab", "bitbucket"); any other key gives
// no parameters ("null"). Throws base::TypeError when a finding's diff map
// entry is not a text; errors of the logging calls pass through. `marks`
// say which code replacements Vex checked.
//
// Outside text (paths, reviewers' texts, diff lines, Vex's reasons) stays
// on the line the listing gives it, escaped as base::on_one_line does; only
// an issue or a suggestion of several lines goes on, each further line
// indented under its label.
void render_findings(const std::vector<zelvo_core::comments::models::ConsolidatedFinding>& findings,
                     const base::Value& diff_by_file, std::string_view platform, const VexMarks& marks);

namespace detail {

// One entry of a finding's hunk context: a hunk header (kind "hdr", number
// 0) or a diff line (kind "diff") with its new-file number.
struct HunkContextEntry {
  std::string kind;
  std::int64_t number = 0;
  std::string text;

  bool operator==(const HunkContextEntry&) const = default;
};

// The lines of one file's diff section, numbered once, so that the context
// of many reported lines of the same file needs no second walk. It reads
// the section in place: the text must outlive it.
//
// Lines end at LF only, as git counts them (a CR right before the LF goes
// with it; a lone CR is text). A hunk header sets the new-file
// counter to its new start. Lines beginning "+++", "---", "diff --git" or
// "index " are skipped outside a hunk's counted body, and lines beginning
// "\ " everywhere, without moving the counter. Every other line takes the
// counter's value as its number; an added line or any other line advances
// the counter, a removed line does not (it carries the number of the next
// new-file line). Lines before the first header are numbered from 0.
class FileDiffLines {
 public:
  explicit FileDiffLines(std::string_view file_diff);

  // Every hunk header of the file and every numbered line whose number lies
  // within 4 of `reported_line`, in diff order.
  std::vector<HunkContextEntry> context(std::int64_t reported_line) const;

 private:
  // A line as its place in text_.
  struct Span {
    std::size_t begin = 0;
    std::size_t size = 0;
  };
  struct Line {
    std::int64_t number = 0;
    Span text;
  };
  // The lines after one hunk header (or before the first), whose numbers
  // never decrease.
  struct Segment {
    bool has_header = false;  // false only for the part before the first header
    Span header;
    std::vector<Line> lines;
  };
  std::string_view view(Span s) const { return std::string_view(text_).substr(s.begin, s.size); }

  std::string_view text_;
  std::vector<Segment> segments_;
};

}  // namespace detail

}  // namespace zelvo::skill
