// Lines are numbered as git numbers them: a line ends at LF alone (a CR
// right before it goes with it), and a lone CR, a form feed or a Unicode
// separator is text. Checked on real git diffs of files holding such
// characters against git's own numbering (the hunk ranges of
// `git diff -U0`): the position calculator, the findings listing's hunk
// context, the diff text that prepare gives the reviewers, the core
// parser, and `position --diff` of the built program.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/diff_text.h"
#include "base/json.h"
#include "base/testing.h"
#include "base/text.h"
#include "base/value.h"
#include "contracts/anchor_mapper.h"
#include "core/diff_parser.h"
#include "e2e_support.h"
#include "skill/findings_listing.h"

namespace zelvo::e2e {
namespace {

using zelvo::testing::read_file;
using zelvo::testing::run_git;
using zelvo::testing::write_file;
using Numbered = std::map<std::int64_t, std::string>;  // line number -> text

// A file's lines as git counts them (cut at LF), each as a diff shows it:
// a CR at its very end goes with the diff line's LF (in a file without a
// final LF too, where the diff adds the LF).
std::vector<std::string> git_lines(const std::string& content) {
  std::vector<std::string> out;
  for (std::string_view l : base::split_lines(content)) {
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    out.emplace_back(l);
  }
  return out;
}

// What git's own hunk ranges say: the added lines (new numbering) and the
// removed lines (old numbering), with their texts from the two files.
struct GitNumbering {
  Numbered added;
  Numbered removed;
};

GitNumbering numbering_of(const std::string& u0_diff, const std::string& old_content,
                          const std::string& new_content) {
  const std::vector<std::string> old_lines = git_lines(old_content);
  const std::vector<std::string> new_lines = git_lines(new_content);
  GitNumbering g;
  // Hunk headers are found by their LF-ended lines; the texts come from the
  // files, not from the diff.
  std::size_t at = 0;
  while ((at = u0_diff.find("\n@@ -", at)) != std::string::npos) {
    ++at;
    const std::size_t end = u0_diff.find('\n', at);
    const auto h = base::parse_hunk_header(std::string_view(u0_diff).substr(at, end - at));
    EXPECT_TRUE(h.has_value());
    if (!h) continue;
    for (std::int64_t n = h->new_start; n < h->new_start + h->new_count; ++n) {
      g.added[n] = new_lines.at(static_cast<std::size_t>(n - 1));
    }
    for (std::int64_t n = h->old_start; n < h->old_start + h->old_count; ++n) {
      g.removed[n] = old_lines.at(static_cast<std::size_t>(n - 1));
    }
  }
  return g;
}

// The new-file lines inside the hunks of a (default-context) section.
std::set<std::int64_t> hunk_range_lines(const std::string& section) {
  std::set<std::int64_t> out;
  base::for_each_line(section, [&](std::string_view line) {
    if (const auto h = base::parse_hunk_header(line)) {
      for (std::int64_t n = h->new_start; n < h->new_start + h->new_count; ++n) out.insert(n);
    }
  });
  return out;
}

// The added and removed lines of the diff text that the reviewers read:
// "<number> +<text>" for an added line, "<spaces> -<text>" for a removed one.
struct ReviewerView {
  Numbered added;
  std::vector<std::string> removed;
};

ReviewerView reviewer_view(const std::string& diff_text) {
  ReviewerView v;
  for (std::string_view line : base::split_lines(diff_text)) {
    const std::size_t kind_at = line.find_first_not_of(" 0123456789");
    if (kind_at == std::string_view::npos || kind_at == 0 || line[kind_at - 1] != ' ') continue;
    const std::string_view gutter = base::py_strip(line.substr(0, kind_at - 1));
    const std::string text(line.substr(kind_at + 1));
    if (line[kind_at] == '+' && !gutter.empty()) v.added[std::stoll(std::string(gutter))] = text;
    if (line[kind_at] == '-' && gutter.empty()) v.removed.push_back(text);
  }
  return v;
}

std::vector<std::string> texts(const Numbered& lines) {
  std::vector<std::string> out;
  for (const auto& [n, text] : lines) out.push_back(text);
  return out;
}

class LineEnds : public InstalledDeskReview {
 protected:
  LineEnds() : InstalledDeskReview("line_ends_e2e") {}
};

TEST_F(LineEnds, EveryStepNumbersLinesAsGitDoes) {
  const std::string ls = "\xe2\x80\xa8";  // U+2028 LINE SEPARATOR
  struct Case {
    std::string path;
    std::string old_content;
    std::string new_content;
  };
  const std::vector<Case> cases = {
      {"cr_added.txt", "a\nb\nc\nd\ne\n", "a\nx\ry\nb\nc\nd\nE\n"},
      {"cr_context.txt", "a\rb\nc\nd\n", "a\rb\nc\nD\nz\n"},
      {"cr_removed.txt", "a\nx\ry\nc\nd\n", "a\nc\nd\nnew\n"},
      {"crlf.txt", "a\r\nb\r\nc\r\nd\r\n", "a\r\nB\r\nc\r\nd\r\ne\r\n"},
      {"cr_only.txt", "a\rb\rc\r", "a\rB\rc\rd\r"},
      {"form_feed.txt", "a\fb\nc\nd\n", "a\fb\nc\nd\fe\nf\n"},
      {"u2028.txt", "a" + ls + "b\nc\nd\n", "a" + ls + "b\nc\nd" + ls + "e\nf\n"},
  };
  init_repo_with_commit(repo_);
  for (const Case& c : cases) write_file(repo_ + "/" + c.path, c.old_content);
  run_git(repo_, {"add", "-A"});
  run_git(repo_, {"commit", "-q", "-m", "old"});
  for (const Case& c : cases) write_file(repo_ + "/" + c.path, c.new_content);

  const base::ProcessResult r = desk_review({"prepare", "--jobs-dir", root_ / "jobs"});
  ASSERT_TRUE(r.started) << r.start_error;
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  const base::Value diff_map = base::json_loads(read_file(root_ / "jobs/diff_by_file.json"));
  const std::string diff_text = base::json_loads(read_file(root_ / "jobs/leo.json"))["diff_text"].get<std::string>();
  // A lone CR reaches the reviewers as text, written \r in the job file.
  EXPECT_NE(read_file(root_ / "jobs/leo.json").find("+x\\ry"), std::string::npos);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string u0 = run_git(repo_, {"diff", "--no-color", "-U0", "main", "--", c.path});
    const GitNumbering git = numbering_of(u0, c.old_content, c.new_content);
    ASSERT_FALSE(git.added.empty());
    ASSERT_TRUE(diff_map.contains(c.path));
    const std::string section = diff_map[c.path].get<std::string>();

    // The position calculator: added lines anchor, the rest of each hunk
    // is context, removed lines' old numbers are removed lines.
    const std::set<std::int64_t> in_hunks = hunk_range_lines(section);
    const auto new_count = static_cast<std::int64_t>(git_lines(c.new_content).size());
    for (std::int64_t n = 1; n <= new_count + 2; ++n) {
      const contracts::PositionResult p = contracts::calculate(section, n, c.path);
      contracts::PositionStatus want = contracts::PositionStatus::OUT_OF_HUNK;
      if (git.added.count(n)) want = contracts::PositionStatus::ANCHORED;
      else if (in_hunks.count(n)) want = contracts::PositionStatus::CONTEXT_LINE;
      else if (git.removed.count(n)) want = contracts::PositionStatus::REMOVED_LINE;
      EXPECT_EQ(contracts::status_text(p.status), contracts::status_text(want)) << "line " << n << ": " << p.reason;
    }

    // The listing's hunk context: each added line under its number with its
    // whole text; each context line likewise; each removed line's text.
    const skill::detail::FileDiffLines lines(section);
    for (const auto& [n, text] : git.added) {
      const auto entries = lines.context(n);
      EXPECT_NE(std::find(entries.begin(), entries.end(), skill::detail::HunkContextEntry{"diff", n, "+" + text}),
                entries.end())
          << "added line " << n;
    }
    for (std::int64_t n : in_hunks) {
      if (git.added.count(n)) continue;
      const auto entries = lines.context(n);
      const std::string text = git_lines(c.new_content).at(static_cast<std::size_t>(n - 1));
      EXPECT_NE(std::find(entries.begin(), entries.end(), skill::detail::HunkContextEntry{"diff", n, " " + text}),
                entries.end())
          << "context line " << n;
    }

    // The core parser: the same numbers and texts.
    const std::vector<zelvo_core::core::diff_parser::FileChange> changes =
        zelvo_core::core::diff_parser::parse_diff(section);
    ASSERT_EQ(changes.size(), 1u);
    Numbered added, removed;
    for (const auto& h : changes[0].hunks) {
      for (const auto& l : h.lines) {
        if (l.kind == '+') added[*l.new_line] = std::string(changes[0].text(l));
        if (l.kind == '-') removed[*l.old_line] = std::string(changes[0].text(l));
      }
    }
    EXPECT_EQ(added, git.added);
    EXPECT_EQ(removed, git.removed);

    // What the reviewers read: every added line under git's number with its
    // text, and every removed line.
    const std::size_t file_at = diff_text.find("File: " + c.path + " (");
    ASSERT_NE(file_at, std::string::npos);
    const std::size_t file_end = diff_text.find("\n\nFile: ", file_at);
    const ReviewerView seen = reviewer_view(diff_text.substr(file_at, file_end - file_at));
    EXPECT_EQ(seen.added, git.added);
    EXPECT_EQ(seen.removed, texts(git.removed));
  }

  // `position --diff` on the whole diff: the lone CR in line 2 of
  // cr_added.txt moves no later line.
  write_file(root_ / "all.diff", run_git(repo_, {"diff", "main"}));
  const std::vector<std::pair<std::string, std::string>> lines = {
      {"2", "status=PositionStatus.ANCHORED"}, {"3", "status=PositionStatus.CONTEXT_LINE"},
      {"6", "status=PositionStatus.ANCHORED"}, {"7", "status=PositionStatus.OUT_OF_HUNK"}};
  for (const auto& [line, status] : lines) {
    const base::ProcessResult p =
        desk_review({"position", "--diff", root_ / "all.diff", "--file", "cr_added.txt", "--line", line});
    EXPECT_NE(p.out.find(status), std::string::npos) << line << ": " << p.out << p.err;
  }
}

}  // namespace
}  // namespace zelvo::e2e
