#include "core/diff_parser.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/files.h"
#include "base/testing.h"
#include "core/availability.h"

namespace zelvo_core::core::diff_parser {
namespace {

using zelvo::testing::TempDir;
using zelvo::testing::write_file;

// Line ends stay as written, whatever the platform's default.
std::string git(const std::string& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"-c", "core.autocrlf=false"});
  return zelvo::testing::run_git(dir, args);
}

const FileChange* find(const std::vector<FileChange>& cs, const std::string& path) {
  for (const auto& c : cs)
    if (c.file_path == path) return &c;
  return nullptr;
}

// A real repository with one change of every shape the parser must tell apart.
class GitDiffTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string d = repo_.path();
    git(d, {"init", "-q", "-b", "main"});
    write_file(d + "/a.txt", "one\ntwo\nthree\n");
    write_file(d + "/old name.txt", "alpha\nbeta\ngamma\ndelta\nepsilon\nzeta\neta\ntheta\n");
    write_file(d + "/gone.txt", "bye\nnow\n");
    write_file(d + "/img.bin", std::string("\x89PNG\0\0\x01\x02", 8));
    write_file(d + "/script.sh", "#!/bin/sh\necho hi\n");
    git(d, {"add", "-A"});
    git(d, {"commit", "-qm", "base"});

    write_file(d + "/a.txt", "one\n2\nthree\nfour\n");
    std::filesystem::rename(d + "/old name.txt", d + "/new name.txt");
    write_file(d + "/new name.txt", "alpha\nbeta\ngamma\ndelta\nepsilon\nzeta\neta\nTHETA\n");
    std::filesystem::remove(d + "/gone.txt");
    write_file(d + "/img.bin", std::string("\x89PNG\0\0\x03\x04", 8));
    std::filesystem::permissions(d + "/script.sh", std::filesystem::perms::owner_exec,
                                 std::filesystem::perm_options::add);
    write_file(d + "/dir with space/file one.txt", "hello\n");
    write_file(d + "/caf\xC3\xA9.txt", "accent\n");
    git(d, {"add", "-A"});
    diff_ = git(d, {"diff", "--no-color", "--no-ext-diff", "--src-prefix=a/", "--dst-prefix=b/", "-M", "HEAD"});
  }

  TempDir repo_{"repo"};
  std::string diff_;
};

TEST_F(GitDiffTest, OneChangePerFileWithTheNewSidePath) {
  auto changes = parse_diff(diff_);
  ASSERT_EQ(changes.size(), 7u) << diff_;

  const FileChange* a = find(changes, "a.txt");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->kind, ChangeKind::Modified);
  EXPECT_EQ(a->old_path, "a.txt");
  EXPECT_EQ(a->additions, 2);
  EXPECT_EQ(a->deletions, 1);
  ASSERT_EQ(a->hunks.size(), 1u);
  // Every hunk line carries its numbers on the sides it exists on.
  for (const auto& l : a->hunks[0].lines) {
    if (l.kind == '+') {
      EXPECT_TRUE(l.new_line && !l.old_line);
    } else if (l.kind == '-') {
      EXPECT_TRUE(l.old_line && !l.new_line);
    } else if (l.kind == ' ') {
      EXPECT_TRUE(l.old_line && l.new_line);
    }
  }
  EXPECT_EQ(a->text(a->hunks[0].lines.back()), "four");
  EXPECT_EQ(a->hunks[0].lines.back().new_line, 4);

  const FileChange* renamed = find(changes, "new name.txt");
  ASSERT_TRUE(renamed) << diff_;
  EXPECT_EQ(renamed->kind, ChangeKind::Renamed);
  EXPECT_EQ(renamed->old_path, "old name.txt");

  const FileChange* gone = find(changes, "gone.txt");
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->kind, ChangeKind::Deleted);
  EXPECT_EQ(gone->deletions, 2);

  const FileChange* bin = find(changes, "img.bin");
  ASSERT_TRUE(bin);
  EXPECT_TRUE(bin->is_binary);
  EXPECT_TRUE(bin->hunks.empty());

  const FileChange* mode = find(changes, "script.sh");
  ASSERT_TRUE(mode);
  EXPECT_TRUE(mode->is_mode_only());
  EXPECT_EQ(mode->old_mode, "100644");
  EXPECT_EQ(mode->new_mode, "100755");

  const FileChange* spaced = find(changes, "dir with space/file one.txt");
  ASSERT_TRUE(spaced) << diff_;
  EXPECT_EQ(spaced->kind, ChangeKind::Added);
  EXPECT_EQ(spaced->old_path, "");

  // git quotes non-ASCII names by default; the parser unquotes them.
  EXPECT_TRUE(find(changes, "caf\xC3\xA9.txt")) << diff_;
}

TEST_F(GitDiffTest, FilterDropsBinaryAndModeOnlyChangesAndIgnoredPaths) {
  auto changes = parse_diff(diff_);
  auto [kept, excluded] = filter_changes(changes, {});
  std::vector<std::string> kept_paths, excluded_paths;
  for (const auto& c : kept) kept_paths.push_back(c.file_path);
  for (const auto& c : excluded) excluded_paths.push_back(c.file_path);
  EXPECT_EQ(kept.size(), 5u);
  EXPECT_EQ(excluded_paths, (std::vector<std::string>{"img.bin", "script.sh"}));

  auto ignored = filter_changes(changes, {"dir with space/*", "*.bin"});
  std::vector<std::string> paths;
  for (const auto& c : ignored.excluded) paths.push_back(c.file_path);
  // In diff order.
  EXPECT_EQ(paths, (std::vector<std::string>{"dir with space/file one.txt", "img.bin", "script.sh"}));
}

TEST_F(GitDiffTest, CrLfLineEndsParseLikeLf) {
  std::string crlf;
  for (char c : diff_) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(parse_diff(crlf), parse_diff(diff_));
}

TEST_F(GitDiffTest, ParseDiffFileReadsTheFile) {
  TempDir tmp("diff");
  write_file(tmp / "x.diff", diff_);
  EXPECT_EQ(parse_diff_file(tmp / "x.diff"), parse_diff(diff_));
  EXPECT_THROW(parse_diff_file(tmp / "missing.diff"), zelvo::base::FileNotFoundError);
}

// A diff of several MiB, read in pieces: sections and lines that straddle
// the pieces, one section larger than a piece, no line end at the very end.
TEST(DiffParser, ParseDiffFileOfALargeDiffMatchesParsingItsText) {
  std::string diff;
  for (int f = 0; f < 600; ++f) {
    const int lines = f == 300 ? 40000 : 100 + f % 7;
    diff += "diff --git a/f" + std::to_string(f) + ".txt b/f" + std::to_string(f) + ".txt\n";
    diff += "--- a/f" + std::to_string(f) + ".txt\n+++ b/f" + std::to_string(f) + ".txt\n";
    diff += "@@ -1," + std::to_string(lines) + " +1," + std::to_string(lines) + " @@\n";
    for (int l = 0; l < lines; ++l) {
      const std::string body = "line " + std::to_string(l) + " of file " + std::to_string(f) + " caf\xC3\xA9";
      diff += (l % 4 == 0) ? "-" + body + "\n+" + body + " changed\n" : " " + body + "\n";
    }
  }
  diff += "\\ No newline at end of file";
  ASSERT_GT(diff.size(), std::size_t{3} << 20);
  TempDir tmp("diff");
  write_file(tmp / "big.diff", diff);
  const std::vector<FileChange> changes = parse_diff_file(tmp / "big.diff");
  EXPECT_EQ(changes, parse_diff(diff));
  ASSERT_EQ(changes.size(), 600u);
  const FileChange& last = changes.back();
  EXPECT_EQ(last.raw.back(), '\n');
  EXPECT_EQ(last.hunks[0].lines.back().kind, '\\');
  EXPECT_EQ(last.text(last.hunks[0].lines.back()), " No newline at end of file");
  EXPECT_EQ(changes[300].text(changes[300].hunks[0].lines.back()), "line 39999 of file 300 caf\xC3\xA9");

  // A CR LF line end, a lone CR, and text that is not UTF-8 far into the
  // file give what reading the file whole gives.
  std::string crlf = diff;
  crlf.insert(crlf.size() - 100, "\r\n");
  write_file(tmp / "crlf.diff", crlf);
  EXPECT_EQ(parse_diff_file(tmp / "crlf.diff"), parse_diff(crlf));
  std::string cr = diff;
  cr.insert(cr.size() - 100, "\r");
  write_file(tmp / "cr.diff", cr);
  EXPECT_EQ(parse_diff_file(tmp / "cr.diff"), parse_diff(cr));
  std::string bad = diff;
  bad[bad.size() - 200] = '\xFF';
  write_file(tmp / "bad.diff", bad);
  std::string expected;
  try {
    zelvo::base::read_text_file(tmp / "bad.diff");
  } catch (const zelvo::base::DecodeError& e) {
    expected = e.what();
  }
  ASSERT_FALSE(expected.empty());
  try {
    parse_diff_file(tmp / "bad.diff");
    ADD_FAILURE() << "no DecodeError";
  } catch (const zelvo::base::DecodeError& e) {
    EXPECT_EQ(std::string(e.what()), expected);
  }
  EXPECT_THROW(parse_diff_file(tmp.path()), zelvo::base::IsADirectoryError);
}

// The file is read a MiB at a time: a CR LF cut between two reads is a
// line end all the same, and its CR is no part of the line.
TEST(DiffParser, ParseDiffFileSeesACrLfCutBetweenTwoReads) {
  constexpr std::size_t kRead = std::size_t{1} << 20;
  std::string diff = "diff --git a/x b/x\n--- a/x\n+++ b/x\n@@ -1,70000 +1,70000 @@\n";
  // One padding line, then 16-character lines up to where the line whose
  // CR is the last character of the first read begins.
  const std::size_t pad = (kRead - 15 - diff.size() - 2) % 16;
  diff += " " + std::string(pad, 'b') + "\n";
  while (diff.size() < kRead - 15) diff += " " + std::string(14, 'a') + "\n";
  ASSERT_EQ(diff.size(), kRead - 15);
  diff += " " + std::string(13, 'c') + "\r\n";
  ASSERT_EQ(diff[kRead - 1], '\r');
  for (int i = 0; i < 1000; ++i) diff += " " + std::string(14, 'a') + "\n";
  TempDir tmp("diff");
  write_file(tmp / "cut.diff", diff);
  const std::vector<FileChange> changes = parse_diff_file(tmp / "cut.diff");
  EXPECT_EQ(changes, parse_diff(diff));
  ASSERT_EQ(changes.size(), 1u);
  bool seen = false;
  for (const DiffLine& line : changes[0].hunks[0].lines) {
    if (changes[0].text(line) == std::string(13, 'c')) seen = true;
  }
  EXPECT_TRUE(seen);
}

// Text taken in pieces cut anywhere (inside a line, a header, a UTF-8
// sequence) parses as the whole text does; text with a CR LF or that is not
// UTF-8 gives nothing, for the caller to parse whole.
TEST(DiffParser, StreamOfPiecesCutAnywhereParsesAsTheWholeText) {
  std::string diff = "preamble\n";
  for (int f = 0; f < 40; ++f) {
    const std::string name = "f" + std::to_string(f) + "\xC3\xA9.txt";
    diff += "diff --git a/" + name + " b/" + name + "\n--- a/" + name + "\n+++ b/" + name + "\n@@ -1,6 +1,6 @@\n";
    for (int l = 0; l < 6; ++l) diff += (l % 3 == 0 ? "-old\r " : " ctx caf\xC3\xA9 ") + std::to_string(l) + "\n";
  }
  diff += "\\ No newline at end of file";
  const std::vector<FileChange> whole = parse_diff(diff);
  ASSERT_EQ(whole.size(), 40u);
  for (std::size_t cut : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{64}, std::size_t{997}, diff.size()}) {
    LfDiffStream stream;
    for (std::size_t at = 0; at < diff.size(); at += cut) stream.take(std::string_view(diff).substr(at, cut));
    const std::optional<std::vector<FileChange>> streamed = stream.finish();
    ASSERT_TRUE(streamed.has_value()) << "pieces of " << cut;
    EXPECT_EQ(*streamed, whole) << "pieces of " << cut;

    // Handed to a sink one by one, each as soon as the next section begins.
    std::vector<FileChange> sunk;
    LfDiffStream to_sink([&sunk](FileChange&& c) { sunk.push_back(std::move(c)); });
    for (std::size_t at = 0; at < diff.size(); at += cut) to_sink.take(std::string_view(diff).substr(at, cut));
    if (cut < diff.size()) {
      EXPECT_EQ(sunk.size(), whole.size() - 1) << "pieces of " << cut;
    }
    EXPECT_EQ(to_sink.finish(), std::vector<FileChange>{}) << "pieces of " << cut;
    EXPECT_EQ(sunk, whole) << "pieces of " << cut;
  }
  LfDiffStream empty;
  EXPECT_EQ(empty.finish(), std::vector<FileChange>{});

  const std::string crlf_cut = diff.substr(0, 100) + "\r";
  for (const std::vector<std::string>& pieces :
       {std::vector<std::string>{diff.substr(0, 100) + "\r\n" + diff.substr(100)},
        std::vector<std::string>{crlf_cut, "\n" + diff.substr(100)},
        std::vector<std::string>{diff.substr(0, 500) + "\xFF" + diff.substr(500)},
        std::vector<std::string>{diff + "\xC3"}}) {
    LfDiffStream stream;
    for (const std::string& piece : pieces) stream.take(piece);
    EXPECT_FALSE(stream.finish().has_value());
  }
}

TEST(DiffParser, PathsFromHeadersWhenNoFileLinesExist) {
  struct Case {
    std::string diff;
    std::string path;
    std::string old_path;
  };
  const std::vector<Case> cases = {
      // Mode change of a name with spaces: only the header names it.
      {"diff --git a/x y.sh b/x y.sh\nold mode 100644\nnew mode 100755\n", "x y.sh", "x y.sh"},
      // Pure rename: the rename lines give both sides whole.
      {"diff --git a/p q b/r s\nsimilarity index 100%\nrename from p q\nrename to r s\n", "r s", "p q"},
      // Quoted header with an escaped tab.
      {"diff --git \"a/t\\tab\" \"b/t\\tab\"\nold mode 100644\nnew mode 100755\n", "t\tab", "t\tab"},
      // A "+++" line wins over the header; git's trailing tab is dropped.
      {"diff --git a/n m b/n m\n--- a/n m\t\n+++ b/n m\t\n@@ -1 +1 @@\n-x\n+y\n", "n m", "n m"},
  };
  for (const auto& c : cases) {
    auto changes = parse_diff(c.diff);
    ASSERT_EQ(changes.size(), 1u) << c.diff;
    EXPECT_EQ(changes[0].file_path, c.path) << c.diff;
    EXPECT_EQ(changes[0].old_path, c.old_path) << c.diff;
  }
}

TEST(DiffParser, HunkCountsDecideWhereAHunkEnds) {
  // A removed line whose text starts with "--" and an added one starting with
  // "++" stay inside the hunk; text after the counted lines is not taken in.
  const std::string diff =
      "preamble ignored\n"
      "diff --git a/f b/f\n--- a/f\n+++ b/f\n"
      "@@ -1,2 +1,2 @@\n"
      "--- not a header\n"
      "+++ not a header\n"
      " same\n"
      "\\ No newline at end of file\n"
      "@@ -10 +10,0 @@\n"
      "-gone\n";
  auto changes = parse_diff(diff);
  ASSERT_EQ(changes.size(), 1u);
  const auto& c = changes[0];
  ASSERT_EQ(c.hunks.size(), 2u);
  EXPECT_EQ(c.hunks[0].lines.size(), 4u);
  EXPECT_EQ(c.text(c.hunks[0].lines[0]), "-- not a header");
  EXPECT_EQ(c.text(c.hunks[0].lines[1]), "++ not a header");
  EXPECT_EQ(c.hunks[0].lines[3].kind, '\\');
  EXPECT_EQ(c.hunks[1].old_count, 1);
  EXPECT_EQ(c.hunks[1].new_count, 0);
  EXPECT_EQ(c.additions, 1);
  EXPECT_EQ(c.deletions, 2);
  EXPECT_EQ(c.file_path, "f");
}

TEST(DiffParser, NewSideLinesGiveTheFirstLineThatCarriesANumber) {
  // Two hunks listed out of order, the second of them reaching back over
  // lines of the first: the earlier hunk line wins for every number.
  const std::string section =
      "diff --git a/f.py b/f.py\n--- a/f.py\n+++ b/f.py\n"
      "@@ -10,2 +10,2 @@\n ten\n-old eleven\n+new eleven\n"
      "@@ -1,3 +1,3 @@\n one\n-two\n+TWO\n three\n"
      "@@ -10,1 +10,1 @@\n+ten again\n";
  NewSideLines lines(section);
  NewSideLines moved(std::move(lines));  // the texts stay valid
  EXPECT_EQ(moved.at(1).value_or("?"), "one");
  EXPECT_EQ(moved.at(2).value_or("?"), "TWO");
  EXPECT_EQ(moved.at(3).value_or("?"), "three");
  EXPECT_EQ(moved.at(10).value_or("?"), "ten");
  EXPECT_EQ(moved.at(11).value_or("?"), "new eleven");
  EXPECT_FALSE(moved.at(4).has_value());
  EXPECT_FALSE(moved.at(0).has_value());
  EXPECT_FALSE(NewSideLines().at(1).has_value());
  EXPECT_FALSE(NewSideLines("not a diff").at(1).has_value());
}

TEST(DiffParser, MalformedInputNeverThrows) {
  for (std::string s : {"", "diff --git ", "diff --git a", "diff --git \"a/", "@@ -1 +1 @@\n+x",
                        "diff --git a/f b/f\n@@ -x +1 @@\n+y\n", "diff --git a/f b/f\n@@ -1,99999999999999999999 +1 @@\n"}) {
    EXPECT_NO_THROW(parse_diff(s)) << s;
  }
}

TEST(DiffParser, UnavailableLibraryFailsToBind) {
  zelvo_core::ScopedUnavailable off;
  try {
    bind();
    FAIL() << "bind succeeded";
  } catch (const zelvo::base::ModuleLoadError& e) {
    EXPECT_STREQ(e.what(), "No module named 'zelvo_core'");
  }
  EXPECT_THROW(filter_changes({}, {}), zelvo::base::ModuleLoadError);
}

}  // namespace
}  // namespace zelvo_core::core::diff_parser
