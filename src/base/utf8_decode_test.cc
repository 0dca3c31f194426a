// UTF-8 read sequence by sequence: Python's messages for what is not
// UTF-8, and the verdict and code points of every short text against a
// reading without a table of lead bytes.
#include "base/utf8_decode.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"

namespace zelvo::base {
namespace {

// Python's own messages (bytes.decode("utf-8") on the same bytes).
TEST(FirstUtf8Fault, GivesPythonsMessageAndWhereTheSequenceBegins) {
  struct Case {
    std::string data;
    std::size_t at;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"ab\xff", 2, "byte 0xff in position 2: invalid start byte"},
      {"\xc0\x80", 0, "byte 0xc0 in position 0: invalid start byte"},  // overlong
      {"\xf5\x80\x80\x80", 0, "byte 0xf5 in position 0: invalid start byte"},
      {"\x80", 0, "byte 0x80 in position 0: invalid start byte"},
      {"\xc3(", 0, "byte 0xc3 in position 0: invalid continuation byte"},
      {"\xe2" "A", 0, "byte 0xe2 in position 0: invalid continuation byte"},
      {"\xe2\x82" "A", 0, "bytes in position 0-1: invalid continuation byte"},
      {"ab\xf0\x90\x80" "A", 2, "bytes in position 2-4: invalid continuation byte"},
      {"\xed\xa0\x80", 0, "byte 0xed in position 0: invalid continuation byte"},  // a surrogate
      {"\xe0\x80\x80", 0, "byte 0xe0 in position 0: invalid continuation byte"},  // overlong
      {"\xf4\x90\x80\x80", 0, "byte 0xf4 in position 0: invalid continuation byte"},  // above U+10FFFF
      {"x\xe2", 1, "byte 0xe2 in position 1: unexpected end of data"},
      {"a\xe2\x82", 1, "bytes in position 1-2: unexpected end of data"},
      {"\xc3\xa9\xf0\x9f\x90\xa2 \xff \xff", 7, "byte 0xff in position 7: invalid start byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(quoted(c.data));
    const std::optional<Utf8Fault> fault = first_utf8_fault(c.data);
    ASSERT_TRUE(fault);
    EXPECT_EQ(fault->at, c.at);
    EXPECT_EQ(fault->message, "'utf-8' codec can't decode " + c.message);
  }
  // Positions counted from where the text given begins in a larger one.
  EXPECT_EQ(first_utf8_fault("ok \xe2\x82", 100)->message,
            "'utf-8' codec can't decode bytes in position 103-104: unexpected end of data");
  EXPECT_FALSE(first_utf8_fault(""));
  EXPECT_FALSE(first_utf8_fault("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x90\xa2 \xf4\x8f\xbf\xbf \xed\x9f\xbf"));
}

// The length of the sequence at s[i] and its code point, found without a
// table of lead bytes: the bytes of some length that are the shortest form
// (append_utf8) of the value their bits give, a scalar value; nothing when
// no length is.
std::optional<std::pair<std::size_t, char32_t>> shortest_form_at(const std::string& s, std::size_t i) {
  for (std::size_t length = 1; length <= 4 && i + length <= s.size(); ++length) {
    const auto lead = static_cast<unsigned char>(s[i]);
    char32_t cp = length == 1 ? lead : lead & (0xFF >> (length + 1));
    for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) continue;
    std::string form;
    append_utf8(form, cp);
    if (form == s.substr(i, length)) return std::pair{length, cp};
  }
  return std::nullopt;
}

// Every text of up to four bytes drawn from the bytes where the rules
// change: UTF-8 exactly when it is a run of shortest forms of scalar
// values, each read as one step with its code point, the fault where the
// run breaks; is_valid_utf8 and decode_utf8 say the same.
TEST(Utf8Step, ReadsExactlyTheShortestFormsOfScalarValues) {
  const std::string bytes("\x00\x41\x7f\x80\x8f\x90\x9f\xa0\xbf\xc0\xc1\xc2\xdf\xe0\xed\xef\xf0\xf4\xf5\xff", 20);
  std::string text;
  const auto check = [&](const auto& self, std::size_t length) -> void {
    if (text.size() == length) {
      std::size_t i = 0;
      while (i < text.size()) {
        const auto form = shortest_form_at(text, i);
        if (!form) break;
        const Utf8Step step = utf8_step(text, i);
        ASSERT_EQ(step.fault, nullptr) << quoted(text);
        ASSERT_EQ(step.length, form->first) << quoted(text);
        ASSERT_EQ(step.code_point, form->second) << quoted(text);
        std::size_t next = i;
        ASSERT_EQ(decode_utf8(text, next), form->second) << quoted(text);
        ASSERT_EQ(next, i + form->first) << quoted(text);
        i += form->first;
      }
      const bool valid = i == text.size();
      ASSERT_EQ(is_valid_utf8(text), valid) << quoted(text);
      const std::optional<Utf8Fault> fault = first_utf8_fault(text);
      ASSERT_EQ(fault.has_value(), !valid) << quoted(text);
      if (fault) {
        ASSERT_EQ(fault->at, i) << quoted(text);
        ASSERT_NE(utf8_step(text, i).fault, nullptr) << quoted(text);
      }
      return;
    }
    for (const char b : bytes) {
      text.push_back(b);
      self(self, length);
      text.pop_back();
    }
  };
  for (std::size_t length = 1; length <= 4; ++length) check(check, length);
}

}  // namespace
}  // namespace zelvo::base
