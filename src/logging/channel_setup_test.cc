// The five system channels and the comment-posted success line.
#include "logging/channel_setup.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "logging/display.h"
#include "logging/test_support.h"

namespace zelvo::logging {
namespace {

using testing::HookCapture;

TEST(ChannelSetup, RegistersTheFiveChannelsOnceInOrder) {
  // Registration runs once per process, so this check needs a process where channels() has not
  // been called yet; clearing the five ZELVO_LOG_ variables first leaves every channel at its INFO
  // default.
  ZELVO_NEEDS_FRESH_PROCESS();
  for (const char* v : {"ZELVO_LOG_PIPELINE", "ZELVO_LOG_AGENT", "ZELVO_LOG_NOVA", "ZELVO_LOG_CLI",
                        "ZELVO_LOG_POSITION"}) {
    unsetenv(v);
  }
  Log& log = channels();
  // channels() hands back the Log singleton itself, and a second call returns the same object
  // without registering again.
  EXPECT_EQ(&log, &Log::instance());
  EXPECT_EQ(&channels(), &log);
  struct Expected {
    const char* name;
    const char* emoji;
  };
  // Names in registration order, each emoji spelled as its UTF-8 bytes so that a wrong or missing
  // byte shows up.
  const Expected expected[] = {{"pipeline", "\xF0\x9F\x94\xA7"},
                               {"agent", "\xF0\x9F\xA4\x96"},
                               {"nova", "\xF0\x9F\x8C\x9F"},
                               {"cli", "\xF0\x9F\x92\xBB"},
                               {"position", "\xF0\x9F\x93\x8D"}};
  const auto& chans = log.channels_in_order();
  ASSERT_EQ(chans.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(chans[i]->name(), expected[i].name);
    EXPECT_EQ(chans[i]->emoji(), expected[i].emoji) << expected[i].name;
    EXPECT_EQ(chans[i]->level(), INFO);
    // All five channels write through one shared logger.
    EXPECT_EQ(chans[i]->logger(), &ZelvoLogger::shared());
  }
  // The channel's emoji and the display table's entry must agree.
  EXPECT_EQ(log.nova().emoji(), display::AGENT_EMOJIS.at("nova"));
}

TEST(LogCommentPosted, WritesTheSuccessLineOnCli) {
  testing::claim_fresh_process();
  // Pinned to INFO so that the success line passes whatever level the environment left on cli.
  channels().cli().set_level(INFO);
  HookCapture capture;
  base::Value github = base::Value::object();
  github["path"] = "src/app.py";
  github["side"] = "RIGHT";
  github["line"] = 12;
  log_comment_posted({.platform = "github", .pr_id = 42, .comment_id = 501, .api_params = github});

  base::Value bitbucket = base::Value::object();
  // The keys go in as path, to, start_to; the expected text keeps that order rather than sorting
  // them.
  bitbucket["inline"] = {{"path", "src/app.py"}, {"to", 12}, {"start_to", 10}};
  log_comment_posted({.platform = "bitbucket", .pr_id = 7, .comment_id = nullptr, .api_params = bitbucket});

  ASSERT_EQ(capture.lines.size(), 2u);
  // A whole cli line: the channel emoji, the bracketed name, the level name and a source location
  // inside log_comment_posted, then the message as group 1.
  const std::regex shape(
      "\xF0\x9F\x92\xBB \\[cli\\] INFO \\(channel_setup\\.cc:log_comment_posted:[0-9]+\\) (.*)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(capture.lines[0], m, shape)) << capture.lines[0];
  EXPECT_EQ(m[1].str(),
            "\xE2\x9C\x85 post_review_comment_with_params: platform=github pr_id=42 comment_id=501 "
            "api_params={'path': 'src/app.py', 'side': 'RIGHT', 'line': 12}");
  ASSERT_TRUE(std::regex_match(capture.lines[1], m, shape)) << capture.lines[1];
  EXPECT_EQ(m[1].str(),
            "\xE2\x9C\x85 post_review_comment_with_params: platform=bitbucket pr_id=7 comment_id=None "
            "api_params={'inline': {'path': 'src/app.py', 'to': 12, 'start_to': 10}}");
}

TEST(LogCommentPosted, SilentWhenCliIsAboveInfo) {
  ZELVO_NEEDS_FRESH_PROCESS();
  // Set while channels() has not run yet, so registration picks it up; at WARNING the INFO line is
  // dropped and nothing reaches the capture.
  setenv("ZELVO_LOG_CLI", "warning", 1);
  HookCapture capture;
  log_comment_posted({.platform = "gitlab", .pr_id = 1, .comment_id = "c", .api_params = base::Value::object()});
  EXPECT_EQ(channels().cli().level(), WARNING);
  EXPECT_TRUE(capture.lines.empty());
}

}  // namespace
}  // namespace zelvo::logging
