#include "core/reply_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelvo_core::detail {
namespace {

TEST(Unfence, DropsOneFenceAroundTheReply) {
  struct Case {
    std::string reply;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"  [1, 2]\n", "[1, 2]"},
      {"```json\n[1]\n```", "[1]"},
      {"\n```\r\n{\"a\": 1}\r\n```  \n", "{\"a\": 1}"},
      {"```\n[1]", "[1]"},              // no closing fence
      {"```", ""},                      // a fence line and nothing else
      {"[1]\n```", "[1]\n```"},         // a closing fence alone stays
      {"```\n```\n[1]\n```", "```\n[1]"},  // only one fence is removed
  };
  for (const Case& c : cases) EXPECT_EQ(unfence(c.reply), c.expected) << c.reply;
}

}  // namespace
}  // namespace zelvo_core::detail
