// UTF-8 read sequence by sequence: Python's messages for what is not
// UTF-8, and the same verdict as is_valid_utf8 on every short text.
#include "base/utf8_decode.h"

#include <gtest/gtest.h>

#include <string>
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

// Every text of up to four bytes drawn from the bytes where the rules
// change: a fault exactly when is_valid_utf8 says no, and the steps of a
// text that is UTF-8 are its sequences.
TEST(FirstUtf8Fault, AgreesWithIsValidUtf8) {
  const std::string bytes("\x00\x41\x7f\x80\x8f\x90\x9f\xa0\xbf\xc0\xc1\xc2\xdf\xe0\xed\xef\xf0\xf4\xf5\xff", 20);
  std::string text;
  const auto check = [&](const auto& self, std::size_t length) -> void {
    if (text.size() == length) {
      const bool valid = is_valid_utf8(text);
      ASSERT_EQ(first_utf8_fault(text).has_value(), !valid) << quoted(text);
      if (!valid) return;
      for (std::size_t i = 0; i < text.size();) {
        std::size_t next = i;
        decode_utf8(text, next);
        const Utf8Step step = utf8_step(text, i);
        ASSERT_EQ(step.fault, nullptr);
        ASSERT_EQ(step.length, next - i) << quoted(text);
        i = next;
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
