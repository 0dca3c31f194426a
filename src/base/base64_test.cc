/*
 * Checks base64_encode against fixed pairs covering each padding length, non-ASCII text and zero
 * bytes, then against all 256 byte values in order.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelvo::base {
namespace {

TEST(Base64, EncodesWithPadding) {
  struct Case {
    std::string data;
    std::string text;
  };
  // Lengths 0 to 4 give no padding, "==", "=" and none again; the last case is built with an
  // explicit length so its zero byte stays in the data.
  const std::vector<Case> cases = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"user:t\xc3\xb6ken", "dXNlcjp0w7ZrZW4="},
      {std::string("\0\xff\xfe?>", 5), "AP/+Pz4="},
  };
  for (const Case& c : cases) EXPECT_EQ(base64_encode(c.data), c.text) << c.text;
  // Every byte value, each of the 64 characters in its place (Python's
  // base64.b64encode(bytes(range(256)))).
  std::string all;
  // The 256 bytes make 85 whole groups and one leftover byte, so the result ends in "==".
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(base64_encode(all),
            "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+P0BB"
            "QkNERUZHSElKS0xNTk9QUVJTVFVWV1hZWltcXV5fYGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6e3x9fn+AgYKD"
            "hIWGh4iJiouMjY6PkJGSk5SVlpeYmZqbnJ2en6ChoqOkpaanqKmqq6ytrq+wsbKztLW2t7i5uru8vb6/wMHCw8TF"
            "xsfIycrLzM3Oz9DR0tPU1dbX2Nna29zd3t/g4eLj5OXm5+jp6uvs7e7v8PHy8/T19vf4+fr7/P3+/w==");
}

}  // namespace
}  // namespace zelvo::base
