#include "base/shown_name.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/controls.h"
#include "base/json.h"
#include "base/value.h"

namespace zelvo::base {
namespace {

struct NameCase {
  std::string path;
  std::string shown;
};

// Names that could be taken for another name, for the end of a "File:"
// line's name, for the other form or for a continued line are quoted;
// every other name shows as it is.
const std::vector<NameCase>& cases() {
  static const std::vector<NameCase> table = {
      {"src/app.py", "src/app.py"},
      {"docs/caf\u00e9 \u4e2d.md", "docs/caf\u00e9 \u4e2d.md"},  // UTF-8 and a space kept
      {"a(b).c", "a(b).c"},
      {"x\\ny.py", "x\\ny.py"},                // a backslash and an n: plain
      {"q\".py", "q\".py"},                    // a quote inside: plain
      {"x\ny.py", "\"x\\ny.py\""},             // a line feed
      {"a (b).c", "\"a (b).c\""},              // would end a File: line's name early
      {"\"q\".py", "\"\\\"q\\\".py\""},        // begins like the quoted form
      {"tab\tx", "\"tab\\tx\""},
      {"\u21aalead", "\"\u21aalead\""},        // begins like a continued line
      {"cr\r\x1b[2J\x7f.c", "\"cr\\r\\u001b[2J\\u007f.c\""},
      {"back\\slash\n", "\"back\\\\slash\\n\""},
      {"nel\xc2\x85\xe2\x80\xa8\xe2\x80\xae.c", "\"nel\\u0085\\u2028\\u202e.c\""},
      {"\x9b" "2J\xc0\x8a", "\"\\x9b2J\\xc0\\x8a\""},  // not UTF-8: only messages meet these
  };
  return table;
}

TEST(ShownName, PlainNamesAsTheyAreOthersAsJsonStrings) {
  for (const NameCase& c : cases()) {
    EXPECT_EQ(shown_name(c.path), c.shown) << ::testing::PrintToString(c.path);
    EXPECT_EQ(is_plain_name(c.path), c.shown == c.path) << ::testing::PrintToString(c.path);
    // Whatever the form, it stays on its line and acts on no terminal.
    EXPECT_EQ(on_one_line(c.shown), c.shown);
    EXPECT_EQ(c.shown.find('\t'), std::string::npos);
  }
}

TEST(ShownName, TheQuotedFormDecodesAsJsonToThePath) {
  for (const NameCase& c : cases()) {
    if (c.shown == c.path || c.shown.find("\\x") != std::string::npos) continue;
    EXPECT_EQ(json_loads(c.shown), Value(c.path)) << c.shown;
    EXPECT_EQ(json_loads(json_quoted_name(c.path)), Value(c.path));
  }
  // A plain name quoted on purpose (a reply path's form) decodes too.
  EXPECT_EQ(json_loads(json_quoted_name("src/app.py")), Value("src/app.py"));
}

TEST(ShownName, TwoDifferentNamesNeverShowAlike) {
  std::set<std::string> seen;
  for (const NameCase& c : cases()) {
    EXPECT_TRUE(seen.insert(shown_name(c.path)).second) << c.shown;
    // Nor a name that reads like another's quoted form.
    if (c.shown != c.path) {
      EXPECT_TRUE(seen.insert(shown_name(c.shown)).second) << c.shown;
    }
  }
  // A C1 control and the lone byte of its second half differ.
  EXPECT_NE(shown_name("\xc2\x9b"), shown_name("\x9b"));
}

}  // namespace
}  // namespace zelvo::base
