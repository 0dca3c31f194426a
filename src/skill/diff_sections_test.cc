// The sections of a diff, each under its file's whole new-side path, and
// the line ends of a diff's text.
#include "skill/diff_sections.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "skill/diff_sections_testing.h"

namespace zelvo::skill {
namespace {

using testing::Sections;
using testing::sections_of;

// Each case splits the whole text in one final call, and expects every key together with the exact
// text of its section.
TEST(SectionSplitter, KeysEachSectionByItsWholeNewSidePath) {
  const std::string x = "diff --git a/x b/x\nindex 1..2 100644\n--- a/x\n+++ b/x\n@@ -1 +1 @@\n-a\n+b\n";
  const std::string y = "diff --git a/y b/y\nindex 3..4 100644\n--- a/y\n+++ b/y\n@@ -1 +1 @@\n-c\n+d\n";
  // Git ends the "---" and "+++" lines of a path with a space with a tab, and the key drops that
  // tab, giving "x y".
  const std::string spaced = "diff --git a/x y b/x y\nindex 1..2 100644\n--- a/x y\t\n+++ b/x y\t\n@@ -1 +1 @@\n-a\n+b\n";
  // Without a "+++" line the key comes from the header, whose two halves "a/x y" and "b/x y" are
  // equal.
  const std::string mode_only = "diff --git a/x y b/x y\nold mode 100644\nnew mode 100755\n";
  const std::string renamed =
      "diff --git a/old name b/new name\nsimilarity index 100%\nrename from old name\nrename to new name\n";
  // The "rename to" line comes before the header, so the key is the whole "q b/r".
  const std::string tricky_rename = "diff --git a/p b/q b/r\nsimilarity index 100%\nrename from p\nrename to q b/r\n";
  const std::string copied = "diff --git a/src b/dst\nsimilarity index 100%\ncopy from src\ncopy to dst\n";
  // C-style escapes are undone, so "\t" in the quoted path becomes a real tab in the key.
  const std::string quoted = "diff --git \"a/t\\tab\" \"b/t\\tab\"\n--- \"a/t\\tab\"\n+++ \"b/t\\tab\"\n@@ -0,0 +1 @@\n+z\n";
  const std::string quoted_binary =
      "diff --git \"a/q\\\"x\" \"b/q\\\"x\"\nindex 1..2 100644\nBinary files \"a/q\\\"x\" and \"b/q\\\"x\" differ\n";
  // Octal escapes become raw bytes: "\303\251" gives the two bytes 0xC3 0xA9 in the key.
  const std::string octal = "diff --git \"a/\\303\\251.txt\" \"b/\\303\\251.txt\"\nnew file mode 100644\n";
  // The "+++" line names /dev/null, so the key falls back to the header's path "gone".
  const std::string deleted = "diff --git a/gone b/gone\ndeleted file mode 100644\n--- a/gone\n+++ /dev/null\n@@ -1 +0,0 @@\n-x\n";
  // There is no "+++", rename or copy line, so the header alone supplies "img".
  const std::string binary = "diff --git a/img b/img\nindex 1..2 100644\nBinary files a/img and b/img differ\n";

  struct Case {
    const char* name;
    std::string diff;
    Sections expected;
  };
  // "diff --git a/x" has three words, so its section and the "+orphan" line are dropped until y's
  // header.
  const std::vector<Case> cases = {
      {"two sections", x + y, {{"x", x}, {"y", y}}},
      {"text before the first header is dropped", "From abc\nSubject: x\n\n" + x, {{"x", x}}},
      {"a path with a space, from the +++ line", spaced, {{"x y", spaced}}},
      {"a path with a space, from the header's equal halves", mode_only, {{"x y", mode_only}}},
      {"a rename with spaces on both sides", renamed, {{"new name", renamed}}},
      {"a rename whose new name holds ' b/'", tricky_rename, {{"q b/r", tricky_rename}}},
      {"a copy", copied, {{"dst", copied}}},
      {"quoted paths", quoted + quoted_binary + octal,
       {{"t\tab", quoted}, {"q\"x", quoted_binary}, {"\xc3\xa9.txt", octal}}},
      {"a deleted file keys under its path", deleted, {{"gone", deleted}}},
      {"a binary file", binary, {{"img", binary}}},
      {"a three-word header drops its section", "diff --git a/x\n+orphan\n" + y, {{"y", y}}},
      {"no diff at all", "", {}},
      {"only text", "hello\nworld\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sections_of(c.diff), c.expected);
  }
}

TEST(SectionSplitter, LinesEndAtLfOnly) {
  // A lone CR, a form feed, a vertical tab, the ASCII separators and U+2028
  // stay inside their line, so a "diff --git" after one of them opens
  // nothing.
  const std::string x = "diff --git a/x b/x\r\n+one\rdiff --git a/q b/q\n";
  // Form feed, vertical tab, the 0x1C to 0x1E separators and the UTF-8 encodings of U+0085, U+2028
  // and U+2029 all stay inside their lines.
  const std::string y = "diff --git a/y b/y\n+a\fdiff --git a/z b/z\n+b\x0b\x1c\x1d\x1e\xc2\x85\xe2\x80\xa8\xe2\x80\xa9 c\n";
  // The last section has no final LF, and only the final call closes it, trailing CR included.
  const std::string z = "diff --git a/w b/w\n+last line without an end\r";
  EXPECT_EQ(sections_of(x + y + z), (Sections{{"x", x}, {"y", y}, {"w", z}}));
}

TEST(SectionSplitter, TextThatGrowsInPiecesGivesTheSameSections) {
  // As git writes it: a piece at a time, a long line over many pieces, and
  // the text dropped before what the splitter still needs.
  const std::string long_line = "+" + std::string(5000, 'v') + "\n";
  const std::string x = "diff --git a/x b/x\n--- a/x\n+++ b/x\n@@ -1 +1,2 @@\n-a\n" + long_line + "+b\n";
  const std::string y = "diff --git a/y b/y\n--- a/y\n+++ b/y\n@@ -1 +1 @@\n-c\n" + long_line;
  const std::string z = "diff --git a/z b/z\n+" + std::string(3000, 'w');
  const std::string diff = "From abc\nSubject: " + std::string(900, 's') + "\n\nbody\n" + x + y + z;
  // Pieces range from single characters up to 4096, which is still shorter than the 5001-character
  // line.
  for (const std::size_t piece : {1u, 7u, 64u, 4096u}) {
    SCOPED_TRACE(piece);
    Sections out;
    SectionSplitter splitter(
        [&out](std::string key, std::string_view section) { out.emplace_back(std::move(key), std::string(section)); });
    std::string text;
    // Each step acts like a streaming caller: it advances over all text so far, drops the prefix
    // no longer needed, and rebases so the splitter's positions match the shortened text.
    for (std::size_t at = 0; at < diff.size(); at += piece) {
      text += diff.substr(at, piece);
      splitter.advance(text, false);
      const std::size_t drop = splitter.needed_from();
      text.erase(0, drop);
      splitter.rebase(drop);
    }
    // Each section is handed on once the next one's header line is whole,
    // not only at the end.
    EXPECT_EQ(out.size(), 2u);
    // Only the final call closes z, which has no following header.
    splitter.advance(text, true);
    EXPECT_EQ(out, (Sections{{"x", x}, {"y", y}, {"z", z}}));
  }
}

TEST(NormalizeLineEnds, TurnsCrLfIntoLfAndKeepsALoneCr) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""}, {"a\nb", "a\nb"}, {"a\r\nb\r\n", "a\nb\n"}, {"a\rb\r", "a\rb\r"},
      {"\r\r\n\n\r", "\r\n\n\r"}, {"a\fb\x0b", "a\fb\x0b"},
  };
  // base::quoted makes the control characters readable in the failure message.
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_line_ends(in), out) << base::quoted(in);
}

}  // namespace
}  // namespace zelvo::skill
