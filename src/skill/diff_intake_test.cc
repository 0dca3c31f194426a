// Git's diff output taken in piece by piece: the same text wherever it is
// cut, blank and broken output told, and no temporary file left.
#include "skill/diff_intake.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/directory.h"
#include "base/errors.h"
#include "base/json.h"
#include "base/text.h"
#include "base/testing.h"
#include "base/value.h"
#include "skill/diff_sections_testing.h"

namespace zelvo::skill {
namespace {

namespace fs = std::filesystem;
using base::Value;
using zelvo::testing::read_file;
using zelvo::testing::TempDir;

// The diff map of the whole text `lf` at once: each section under its key
// in a JSON object that keeps the order of its keys, so that a path met
// again keeps its first place and takes the later text.
Value whole_diff_map(std::string_view lf) {
  Value map = Value::object();
  for (auto& [key, section] : testing::sections_of(lf)) map[key] = std::move(section);
  return map;
}

std::vector<std::string> keys_of(const Value& map) {
  std::vector<std::string> keys;
  for (auto it = map.begin(); it != map.end(); ++it) keys.push_back(it.key());
  return keys;
}

// A diff with CR LF line ends, lone CRs inside lines (one right before a
// CR LF, one at the very end), two-, three- and four-byte UTF-8 characters
// and a path with a space: wherever the output is cut into pieces, the
// intake gives the diff map and the temporary file of the whole text with
// CR LF turned into LF and every lone CR kept; that file, owner-only, is
// there while the intake lives and gone with it.
TEST(DiffIntake, GivesTheSameResultWhereverTheOutputIsCut) {
  TempDir tmp("intake");
  zelvo::testing::ScopedEnv tmpdir("TMPDIR", tmp.path().c_str());
  const std::string diff =
      "diff --git a/x y b/x y\r\nindex 1..2 100644\r\n--- a/x y\t\r\n+++ b/x y\t\r\n@@ -1 +1 @@\r\n-caf\xc3\xa9\r\n"
      "+\xe2\x82\xac \xf0\x9f\x90\xa2\r\n"
      "diff --git a/z b/z\nnew file mode 100644\n--- /dev/null\n+++ b/z\n@@ -0,0 +1,2 @@\n+\"q\"\\\r\r\n+a\rb\n"
      // The same path again: it keeps its first place and takes this text.
      "diff --git a/z b/z\n--- a/z\n+++ b/z\n@@ -1 +1 @@\n-a\n+again\n"
      "diff --git a/w b/w\n+no end\r";
  const std::string lf = normalize_line_ends(diff);
  const Value whole = whole_diff_map(lf);
  ASSERT_EQ(keys_of(whole), (std::vector<std::string>{"x y", "z", "w"}));
  const base::Directory dir(tmp.path());

  for (std::size_t size = 1; size <= diff.size(); ++size) {
    SCOPED_TRACE(size);
    std::string path;
    {
      // The first time under a free name, then over the file already there.
      DiffIntake intake(dir, "diff_by_file.json", {}, {});
      for (std::size_t at = 0; at < diff.size(); at += size) intake.take(std::string_view(diff).substr(at, size));
      intake.end_of_output();
      EXPECT_FALSE(intake.blank());
      path = intake.finish();
      // The lone CR before a CR LF makes a CR LF of the text with LF line
      // ends: only the parse of the whole temporary file reads that.
      EXPECT_FALSE(intake.parsed());
      EXPECT_EQ(intake.paths(), (std::vector<std::string>{"x y", "z", "w"}));
      intake.write_diff_map();
      EXPECT_EQ(read_file(tmp / "diff_by_file.json"), base::json_dumps_jobs(whole));
      // The copy is read through the intake's descriptor: it has no name.
      EXPECT_TRUE(path.starts_with("/proc/self/fd/")) << path;
      const std::string copy = fs::read_symlink(path).string();
      EXPECT_TRUE(copy.starts_with(tmp / "zelvo_prepare_") && copy.ends_with(".diff (deleted)")) << copy;
      EXPECT_EQ(zelvo::testing::names_in(tmp.path()), std::vector<std::string>{"diff_by_file.json"});
      EXPECT_EQ(read_file(path), lf);
      EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    }
    EXPECT_FALSE(fs::exists(path));
  }
}

TEST(DiffIntake, KeepsUpWithALargeOutput) {
  TempDir tmp("intake");
  zelvo::testing::ScopedEnv tmpdir("TMPDIR", tmp.path().c_str());
  std::string diff;
  for (int i = 0; i < 3000; ++i) {
    const std::string name = "dir/file " + std::to_string(i) + ".txt";
    diff += "diff --git a/" + name + " b/" + name + "\r\n--- a/" + name + "\t\r\n+++ b/" + name + "\t\r\n@@ -1 +1 @@\r\n";
    diff += "-" + std::string(300, 'a') + "\r\n+" + std::string(300, 'b') + "\r\n";
  }
  const std::string lf = normalize_line_ends(diff);
  std::vector<zelvo_core::core::diff_parser::FileChange> taken;
  DiffIntake intake(base::Directory(tmp.path()), "diff_by_file.json",
                    [&taken](auto&& change) { taken.push_back(std::move(change)); }, {});
  for (std::size_t at = 0; at < diff.size(); at += 65537) intake.take(std::string_view(diff).substr(at, 65537));
  intake.end_of_output();
  const std::string path = intake.finish();
  EXPECT_EQ(read_file(path), lf);
  ASSERT_TRUE(intake.parsed());
  EXPECT_EQ(taken, zelvo_core::core::diff_parser::parse_diff(lf));
  const Value whole = whole_diff_map(lf);
  EXPECT_EQ(intake.paths(), keys_of(whole));
  intake.write_diff_map();
  EXPECT_EQ(read_file(tmp / "diff_by_file.json"), base::json_dumps_jobs(whole));
}

TEST(DiffIntake, TellsBlankAndBrokenOutputAndRemovesItsFile) {
  TempDir tmp("intake");
  zelvo::testing::ScopedEnv tmpdir("TMPDIR", tmp.path().c_str());
  const base::Directory dir(tmp.path());
  {
    // White space, a no-break space (white space to Python) cut in two.
    DiffIntake intake(dir, "diff_by_file.json", {}, {});
    for (std::string_view piece : {" \r", "\n\t\xc2", "\xa0\x0c"}) intake.take(piece);
    intake.end_of_output();
    EXPECT_TRUE(intake.blank());
  }
  // Output that is not UTF-8: Python's message, with the position counted
  // in the bytes git wrote (CR LF still two bytes), whatever the pieces,
  // and the file whose diff holds it, in its shown form (a name that is
  // not UTF-8 itself, or that could end the line early, as a JSON string).
  const std::string first = "diff --git a/x.py b/x.py\n--- a/x.py\n+++ b/x.py\n@@ -1 +1 @@\n-a\n+b\n";
  const std::string quotes = "z\" (in the diff of 'a.py";
  const std::vector<std::pair<std::string, std::string>> broken = {
      {"diff --git a/x b/x\n+caf\xe9 \n", "byte 0xe9 in position 23: invalid continuation byte (in the diff of x)"},
      {first + "diff --git a/l.py b/l.py\n--- a/l.py\n+++ b/l.py\n@@ -1 +1 @@\n+caf\xe9\n" + first,
       "byte 0xe9 in position 128: invalid continuation byte (in the diff of l.py)"},
      {first + "diff --git a/caf\xe9 b/caf\xe9\n",
       "byte 0xe9 in position 81: invalid continuation byte (in the diff of \"caf\\xe9\")"},
      {first + "diff --git a/caf\xe9.py b/caf\xe9.py\r\nnew file mode 100644\r\n--- /dev/null\r\n+++ b/caf\xe9.py\r\n"
               "@@ -0,0 +1 @@\r\n+x\r\n" + first,
       "byte 0xe9 in position 81: invalid continuation byte (in the diff of \"caf\\xe9.py\")"},
      {"diff --git a/" + quotes + " b/" + quotes + "\n--- a/" + quotes + "\n+++ b/" + quotes + "\n@@ -1 +1 @@\n+\xff\n",
       "byte 0xff in position 140: invalid start byte (in the diff of \"z\\\" (in the diff of 'a.py\")"},
      {first + "diff --\xe9", "byte 0xe9 in position 72: unexpected end of data (in the diff of x.py)"},
      {first + "\xe9x\n", "byte 0xe9 in position 65: invalid continuation byte (in the diff of x.py)"},
      {"a\r\n\r\nb\xe9 ", "byte 0xe9 in position 6: invalid continuation byte"},
      {"\r\n\x80", "byte 0x80 in position 2: invalid start byte"},
      {"ab\xf0\x90\x80" "A", "bytes in position 2-4: invalid continuation byte"},
      {"\xed\xa0\x80", "byte 0xed in position 0: invalid continuation byte"},
      {"x\r\n\xe2\x82", "bytes in position 3-4: unexpected end of data"},
      {"x\xe2", "byte 0xe2 in position 1: unexpected end of data"},
  };
  for (const auto& [output, reason] : broken) {
    for (const std::size_t size : {std::size_t{1}, output.size()}) {
      SCOPED_TRACE(base::quoted(output) + " in pieces of " + std::to_string(size));
      DiffIntake intake(dir, "diff_by_file.json", {}, {});
      for (std::size_t at = 0; at < output.size(); at += size) intake.take(std::string_view(output).substr(at, size));
      try {
        intake.end_of_output();
        ADD_FAILURE() << "no error";
      } catch (const base::DecodeError& e) {
        EXPECT_EQ(e.what(), "'utf-8' codec can't decode " + reason);
      }
    }
  }
  // Neither intake was finished: no temporary file is left.
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

}  // namespace
}  // namespace zelvo::skill
