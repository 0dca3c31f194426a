#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelvo::base {
namespace {

TEST(Base64, EncodesWithPaddingAndRoundTrips) {
  struct Case {
    std::string data;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"user:t\xc3\xb6ken", "dXNlcjp0w7ZrZW4="},
      {std::string("\0\xff\xfe?>", 5), "AP/+Pz4="},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base64_encode(c.data), c.text);
    EXPECT_EQ(base64_decode(c.text), c.data) << c.text;
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(base64_decode(base64_encode(all)), all);
}

TEST(Base64, DecodingIsStrict) {
  for (const char* bad : {"Zg", "Zg=", "Zm9v\n", "Zm 9v", "Z===", "Zg==Zg==", "Zm9-", "=Zm9"}) {
    EXPECT_EQ(base64_decode(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace zelvo::base
