#include "base/controls.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/text.h"

namespace zelvo::base {
namespace {

TEST(EscapeControls, ShowsWhatATerminalWouldActOn) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"plain text, tab\tand\nline feed", "plain text, tab\tand\nline feed"},
      {"\x1b]0;owned\x07title", "\\x1b]0;owned\\x07title"},   // retitle the terminal
      {"\x1b[2J\x1b[H", "\\x1b[2J\\x1b[H"},                    // clear the screen, cursor home
      {"fake\r[1] LOW", "fake\\r[1] LOW"},                     // overwrite a line
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"\x01\x08\x0b\x0c\x1f\x7f", "\\x01\\x08\\x0b\\x0c\\x1f\\x7f"},
      {"\xc2\x80\xc2\x85\xc2\x9b" "2J\xc2\x9f", "\\x80\\x85\\x9b2J\\x9f"},  // C1, U+009B is CSI
      {"\xc2\xa0\xc2\xa9\xc2\x7f", "\xc2\xa0\xc2\xa9\\xc2\\x7f"},       // U+00A0, U+00A9 and a cut C2
      {"a\xe2\x80\xae" "cba\xe2\x80\xac", "a\\u202ecba\\u202c"},          // RLO ... PDF
      {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xad", "\\u202a\\u202b\\u202d"},
      {"\xe2\x81\xa6x\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", "\\u2066x\\u2067\\u2068\\u2069"},
      // Neighbours stay: U+2029, U+202F, U+2065 (unassigned), U+206A, U+200F.
      {"\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xe2\x80\x8f",
       "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xe2\x80\x8f"},
      // Emoji with their variation selector, as the display tables hold them.
      {"\U0001F4CD \u26a0\ufe0f  \u2014 \u2192 \u00b1", "\U0001F4CD \u26a0\ufe0f  \u2014 \u2192 \u00b1"},
      // A byte that is not part of valid UTF-8 is escaped on its own, the
      // way the quoted form writes it: a lone 9B is CSI to a terminal in
      // 8-bit mode.
      {"\xff\x9b\x85\xe2\x80", "\\xff\\x9b\\x85\\xe2\\x80"},
      {"\xe2\x80\x1b", "\\xe2\\x80\\x1b"},
      // A backslash is not doubled: an escaped form in the text stays as written.
      {"C:\\x1b\\path", "C:\\x1b\\path"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escape_controls(c.in), c.out) << ::testing::PrintToString(c.in);
    // Inside longer plain text, where whole words of plain bytes are
    // skipped at once, at every offset within such a word.
    for (std::size_t pad = 0; pad < 9; ++pad) {
      const std::string before(pad, 'a');
      const std::string after(17, 'z');
      const std::string in = before + c.in + after;
      EXPECT_EQ(escape_controls(in), before + c.out + after) << ::testing::PrintToString(in);
      EXPECT_EQ(has_controls(in), c.out != c.in) << ::testing::PrintToString(in);
      std::string appended = "kept ";
      append_escaped_controls(appended, in);
      EXPECT_EQ(appended, "kept " + before + c.out + after);
    }
  }
}

// Text kept within one line of ours: whatever would start a new line is
// escaped too, in the same forms as the controls.
TEST(OnOneLine, LeavesNoLineBreakAndNoControl) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"a\nb\n", "a\\nb\\n"},
      {"x\xe2\x80\xa8y\xe2\x80\xa9z", "x\\u2028y\\u2029z"},
      {"tab\tcr\r\xe2\x80\xafnbsp \xe2\x80", "tab\tcr\\r\xe2\x80\xafnbsp \\xe2\\x80"},
      {"vt\x0b ff\x0c nel\xc2\x85 esc\x1b[2J", "vt\\x0b ff\\x0c nel\\x85 esc\\x1b[2J"},
      {"fake\n[zelvo] agent=maya  clean", "fake\\n[zelvo] agent=maya  clean"},
      {"\xe2\x80\xae" "evil\xe2\x81\xa9", "\\u202eevil\\u2069"},
  };
  for (const Case& c : cases) {
    for (std::size_t pad = 0; pad < 9; ++pad) {
      const std::string before(pad, 'a');
      const std::string in = before + c.in + std::string(17, 'z');
      const std::string out = on_one_line(in);
      EXPECT_EQ(out, before + c.out + std::string(17, 'z')) << ::testing::PrintToString(in);
      EXPECT_EQ(on_one_line(out), out) << "escaping again changes nothing";
      EXPECT_EQ(escape_controls(out), out);
      EXPECT_EQ(out.find('\n'), std::string::npos);
    }
  }
}

// Bytes that are not UTF-8 (a path the user gives, a name git reports)
// come out as \xNN, each byte on its own and as the quoted form writes it;
// every valid sequence around them is kept whole.
TEST(OnOneLine, EscapesBytesThatAreNotUtf8) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"nojobs\x9b" "2J\xc0\x8a", "nojobs\\x9b2J\\xc0\\x8a"},     // lone CSI; overlong line feed
      {"\x80\xbf", "\\x80\\xbf"},                                  // continuation bytes alone
      {"\xc3", "\\xc3"},                                            // cut at the end
      {"\xc3x", "\\xc3x"},                                          // cut by ASCII
      {"\xe2\x82", "\\xe2\\x82"},                                  // two of three bytes
      {"\xf0\x9f\x93", "\\xf0\\x9f\\x93"},                        // three of four
      {"\xe0\x80\xaf", "\\xe0\\x80\\xaf"},                        // overlong "/"
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},                        // a surrogate
      {"\xf4\x90\x80\x80\xf5\xff", "\\xf4\\x90\\x80\\x80\\xf5\\xff"},  // above U+10FFFF
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x93\x8d \xe4\xb8\xad", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x93\x8d \xe4\xb8\xad"},
      {"\xc3\xa9\xa9\xe2\x82\xac\x82", "\xc3\xa9\\xa9\xe2\x82\xac\\x82"},  // a stray byte after each
      {"\xe2\x80\xae\xe2\x80", "\\u202e\\xe2\\x80"},             // an override, then a cut one
  };
  for (const Case& c : cases) {
    for (std::size_t pad = 0; pad < 9; ++pad) {
      const std::string before(pad, 'a');
      const std::string in = before + c.in + std::string(9, 'z');
      const std::string out = on_one_line(in);
      EXPECT_EQ(out, before + c.out + std::string(9, 'z')) << ::testing::PrintToString(in);
      EXPECT_EQ(escape_controls(in), out) << "the terminal escaper agrees";
      EXPECT_EQ(on_one_line(out), out) << "escaping again changes nothing";
      EXPECT_TRUE(is_valid_utf8(out));
    }
    // Each \xNN is the byte as the quoted form shows it.
    const std::string q = quoted(c.in);
    for (std::size_t at = c.out.find("\\x"); at != std::string::npos; at = c.out.find("\\x", at + 1)) {
      EXPECT_NE(q.find(c.out.substr(at, 4)), std::string::npos) << q;
    }
  }
}

// The decoder behind both escapers finds each character they escape, with
// its length and code point, for forms of their own.
TEST(NextEscaped, FindsEachEscapedCharacter) {
  const std::string text = "a\n\t\xc2\x85\xe2\x80\xa8\xe2\x80\xae\xff\x7f";
  std::vector<std::pair<std::size_t, char32_t>> kept, escaped;
  for (auto [at, breaks, into] : {std::tuple{std::size_t{0}, LineBreaks::kKept, &kept},
                                  std::tuple{std::size_t{0}, LineBreaks::kEscaped, &escaped}}) {
    for (;;) {
      const EscapedChar c = next_escaped(text, at, breaks);
      if (c.at == text.size()) break;
      into->emplace_back(c.at, c.code);
      at = c.at + c.length;
    }
  }
  using P = std::vector<std::pair<std::size_t, char32_t>>;
  EXPECT_EQ(kept, (P{{3, 0x85}, {8, 0x202E}, {11, 0xDCFF}, {12, 0x7F}}));
  EXPECT_EQ(escaped, (P{{1, 0x0A}, {3, 0x85}, {5, 0x2028}, {8, 0x202E}, {11, 0xDCFF}, {12, 0x7F}}));
  EXPECT_TRUE(is_undecodable_byte(0xDCFF));
  EXPECT_FALSE(is_undecodable_byte(0x85));
}

}  // namespace
}  // namespace zelvo::base
