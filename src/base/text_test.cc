#include "base/text.h"

#include <gtest/gtest.h>

#include <iomanip>  // brings std::quoted into view, as other code may
#include <string>
#include <utility>
#include <vector>

namespace zelvo::base {
namespace {

TEST(Utf8, ValidatesStrictly) {
  struct Case {
    std::string text;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"", true},
      {"plain ascii", true},
      {"\xc3\xa9", true},                  // é
      {"\xf0\x9f\x98\x80", true},          // U+1F600
      {"\xf4\x8f\xbf\xbf", true},          // U+10FFFF
      {"\xc3", false},                     // cut short
      {"\xc0\xaf", false},                 // overlong "/"
      {"\xe0\x80\xaf", false},             // overlong
      {"\xed\xa0\x80", false},             // surrogate U+D800
      {"\xf4\x90\x80\x80", false},         // above U+10FFFF
      {"\xff", false},
      {"a\x80", false},                    // lone continuation byte
      {std::string("nul\0ok", 6), true},
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << quoted(c.text);
}

TEST(Utf8, CountsAndDecodesCodePoints) {
  EXPECT_EQ(code_point_count("h\xc3\xa9llo \xf0\x9f\x98\x80"), 7u);
  EXPECT_EQ(code_point_count("\xff\xfe"), 2u);  // invalid bytes count one each
  std::string s = "\xe2\x82\xac\xff";
  std::size_t i = 0;
  EXPECT_EQ(decode_utf8(s, i), U'\u20ac');
  EXPECT_EQ(i, 3u);
  EXPECT_EQ(decode_utf8(s, i), char32_t{0xFF});
  EXPECT_EQ(i, 4u);
  std::string out;
  for (char32_t cp : {U'a', U'\u00e9', U'\u20ac', U'\U0001F600'}) append_utf8(out, cp);
  EXPECT_EQ(out, "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
}

TEST(WhiteSpace, FollowsPythonIsspace) {
  for (char32_t cp : {U'\t', U'\n', U'\v', U'\f', U'\r', U'\x1c', U'\x1f', U' ', U'\x85', U'\xa0',
                      U'\u1680', U'\u2000', U'\u200a', U'\u2028', U'\u2029', U'\u202f', U'\u205f',
                      U'\u3000'}) {
    EXPECT_TRUE(is_py_space(cp)) << static_cast<unsigned>(cp);
  }
  for (char32_t cp : {U'a', U'\0', U'\x1b', U'\u200b', U'\ufeff', U'\u180e', U'\u00ad'}) {
    EXPECT_FALSE(is_py_space(cp)) << static_cast<unsigned>(cp);
  }
}

TEST(WhiteSpace, StripSplitAndBlank) {
  const std::string ideographic = "\xe3\x80\x80";  // U+3000
  const std::string nbsp = "\xc2\xa0";
  EXPECT_EQ(py_strip(ideographic + " x y\t" + nbsp + ideographic), "x y");
  EXPECT_EQ(py_lstrip("\n\f a "), "a ");
  EXPECT_EQ(py_rstrip(" a \r\n"), " a");
  // White space outside ASCII before or after ASCII white space at the end;
  // a cut or invalid sequence at the end is no white space.
  EXPECT_EQ(py_rstrip("x" + nbsp + " \n"), "x");
  EXPECT_EQ(py_rstrip("x \n" + ideographic), "x");
  EXPECT_EQ(py_rstrip(nbsp + ideographic + " "), "");
  EXPECT_EQ(py_rstrip("x \xe3\x80 \t"), "x \xe3\x80");
  EXPECT_EQ(py_rstrip("x\xff"), "x\xff");
  // U+200B is not white space; invalid bytes are kept.
  EXPECT_EQ(py_strip("\xe2\x80\x8b x \xff "), "\xe2\x80\x8b x \xff");
  EXPECT_EQ(py_strip(" \t "), "");
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank(ideographic + "\n"));
  EXPECT_FALSE(is_blank(" . "));
  const std::string sentence = "  one\ttwo" + ideographic + "three \n";
  const auto words = py_split_whitespace(sentence);
  EXPECT_EQ(words, (std::vector<std::string_view>{"one", "two", "three"}));
  EXPECT_TRUE(py_split_whitespace(" \n ").empty());
}

TEST(Ascii, CaseAndAffixes) {
  EXPECT_EQ(to_lower_ascii("AbC-\xc3\x89"), "abc-\xc3\x89");
  EXPECT_EQ(to_upper_ascii("aBc"), "ABC");
  EXPECT_TRUE(starts_with("prefix-rest", "prefix"));
  EXPECT_FALSE(ends_with("a", "ab"));
}

TEST(Lines, EndOnlyAtLf) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
    std::vector<std::string> with_ends;
  };
  const std::string ls = "\xe2\x80\xa8";  // U+2028 LINE SEPARATOR
  const std::string nel = "\xc2\x85";     // U+0085
  const std::vector<Case> cases = {
      {"", {}, {}},
      {"a", {"a"}, {"a"}},
      {"a\n", {"a"}, {"a\n"}},
      {"a\nb", {"a", "b"}, {"a\n", "b"}},
      {"a\r\nb\r\n", {"a", "b"}, {"a\r\n", "b\r\n"}},
      // A CR right before the LF goes with it; a lone CR is text.
      {"a\rb", {"a\rb"}, {"a\rb"}},
      {"a\r", {"a\r"}, {"a\r"}},
      {"\r\n", {""}, {"\r\n"}},
      {"\r\r\n", {"\r"}, {"\r\r\n"}},
      {"a\r\r\nb\rc\n", {"a\r", "b\rc"}, {"a\r\r\n", "b\rc\n"}},
      {"\n\n", {"", ""}, {"\n", "\n"}},
      // Form feed, vertical tab, file separator, NEL and U+2028 stay inside a line.
      {"x\fy\vz\x1c" + nel + ls + "w\nnext", {"x\fy\vz\x1c" + nel + ls + "w", "next"},
       {"x\fy\vz\x1c" + nel + ls + "w\n", "next"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (auto l : split_lines(c.text)) got.emplace_back(l);
    EXPECT_EQ(got, c.lines) << quoted(c.text);
    got.clear();
    for (auto l : split_lines(c.text, true)) got.emplace_back(l);
    EXPECT_EQ(got, c.with_ends) << quoted(c.text);
    got.clear();
    for (auto l : split_lines(c.text, true)) got.emplace_back(without_line_end(l));
    EXPECT_EQ(got, c.lines) << quoted(c.text);
    got.clear();
    for_each_line(c.text, [&](std::string_view l) { got.emplace_back(l); });
    EXPECT_EQ(got, c.lines) << quoted(c.text);
  }
}

TEST(Lines, CursorGivesEachLinesPlaceAndResumes) {
  // Mixed ends: LF, CR LF, and lone CRs inside lines.
  const std::string text = "ab\ncd\r\ne\rf\n\rg";
  LineCursor cursor(text);
  std::string_view line;
  using Lines = std::vector<std::pair<std::string, std::size_t>>;  // line, where the next begins
  Lines got;
  while (cursor.next(line)) got.emplace_back(std::string(line), cursor.pos());
  const Lines want = {
      {"ab", 3}, {"cd", 7}, {"e\rf", 11}, {"\rg", 13}};
  EXPECT_EQ(got, want);
  EXPECT_FALSE(cursor.next(line));

  // Starting at a line's beginning gives the rest, as if the text began there.
  LineCursor from(text, 7);
  got.clear();
  while (from.next(line)) got.emplace_back(std::string(line), from.pos());
  EXPECT_EQ(got, Lines(want.begin() + 2, want.end()));
  EXPECT_FALSE(LineCursor(text, text.size()).next(line));
}

TEST(Quoted, FollowsPythonRepr) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"", "''"},
      {"abc", "'abc'"},
      {"it's", "\"it's\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"both ' and \"", "'both \\' and \"'"},
      {"back\\slash", "'back\\\\slash'"},
      {"a\nb\r\tc", "'a\\nb\\r\\tc'"},
      {std::string("\0\x1b\x7f", 3) + "\xc2\x85\xc2\xa0", "'\\x00\\x1b\\x7f\\x85\\xa0'"},
      {"\x0c\x0b", "'\\x0c\\x0b'"},
      // Soft hyphen, zero-width space, LRM, line/paragraph separators, BOM,
      // ideographic space, em space, narrow no-break space.
      {"\xc2\xad\xe2\x80\x8b\xe2\x80\x8e\xe2\x80\xa8\xe2\x80\xa9\xef\xbb\xbf\xe3\x80\x80\xe2\x80\x83"
       "\xe2\x80\xaf",
       "'\\xad\\u200b\\u200e\\u2028\\u2029\\ufeff\\u3000\\u2003\\u202f'"},
      // Printable non-ASCII stays as it is, variation selector included.
      {"\xc3\xa9\xf0\x9f\x98\x80\xe2\x9d\xa4\xef\xb8\x8f\xe6\x97\xa5", 
       "'\xc3\xa9\xf0\x9f\x98\x80\xe2\x9d\xa4\xef\xb8\x8f\xe6\x97\xa5'"},
      // Tag character, private use, non-characters.
      {"\xf3\xa0\x80\x81\xef\xa3\xbf\xf3\xb0\x80\x80\xef\xb7\x90\xef\xbf\xbf",
       "'\\U000e0001\\uf8ff\\U000f0000\\ufdd0\\uffff'"},
      // Bytes that are not UTF-8.
      {"a\xff\xc3", "'a\\xff\\xc3'"},
  };
  for (const Case& c : cases) EXPECT_EQ(quoted(c.text), c.expected);
  // A std::string argument must reach our quoted(), not std::quoted.
  const std::string s = "x'y";
  std::string m = "x'y";
  EXPECT_EQ(quoted(s), "\"x'y\"");
  EXPECT_EQ(quoted(m), "\"x'y\"");
  EXPECT_EQ(quoted(std::string("x'y")), "\"x'y\"");
}

}  // namespace
}  // namespace zelvo::base
