/*
 * Tests the drift path: how PRDescription::parse finds the acceptance-criteria section of a
 * pull-request body, how DriftPass asks its client and checks the JSON reply, how
 * render_drift_block turns a DriftResult into summary lines, and how every module binding fails
 * together while the library counts as missing. FixedClient is built with one reply text and
 * exposes calls and last_user, so the tests can check both what was sent and how the reply was
 * read. The availability test needs ScopedUnavailable to restore availability when its block ends.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "core/ai_client_testing.h"
#include "core/availability.h"
#include "core/zelvo_core.h"

namespace zelvo_core {
namespace {

using core::ai_client::testing::FixedClient;
using core::drift_pass::DriftPass;
using core::drift_pass::DriftResult;
using core::pr_description_adapter::PRDescription;

// Each case pairs a body with the section expected, or nullopt when no heading or label counts;
// either way the body must come back unchanged.
TEST(PRDescription, FindsTheAcceptanceCriteria) {
  // `why` is printed with any failing case.
  struct Case {
    const char* why;
    std::string body;
    std::optional<std::string> criteria;
  };
  // In the first case the section starts after "## Acceptance Criteria" and stops at "## Notes", a
  // heading of the same level; the blank lines around it are trimmed, leaving "- logs in\n- logs
  // out". A CR LF pair ends a line and is dropped, while a lone CR stays in the text.
  const std::vector<Case> cases = {
      {"heading to the next heading of its level",
       "# Title\nIntro\n## Acceptance Criteria\n\n- logs in\n- logs out\n\n## Notes\nx\n", "- logs in\n- logs out"},
      {"deeper headings stay inside", "## Acceptance criteria\n- a\n### Detail\n- d\n## Next\n", "- a\n### Detail\n- d"},
      {"closing hashes and odd case", "### ACCEPTANCE CRITERIA ###\n1. x", "1. x"},
      {"short form", "## AC\n- x\n", "- x"},
      {"variant heading", "## Acceptance Criteria (v2)\n- y\n", "- y"},
      {"label with colon, ends at any heading", "Acceptance criteria:\n1. x\n2. y\n#### Later\nz", "1. x\n2. y"},
      {"bold label", "**Acceptance Criteria**\n- x\n", "- x"},
      {"bold label with colon inside", "**Acceptance criteria:**\n- x\n", "- x"},
      {"inline label", "Acceptance criteria: the page loads in 2 s\n- and caches\n", "the page loads in 2 s\n- and caches"},
      {"CR LF ends a line, a lone CR is text", "## Acceptance Criteria\r\n- a\r- b\r\n- c\n", "- a\r- b\n- c"},
      {"empty section", "## Acceptance Criteria\n\n## Next\n", ""},
      {"fenced code inside is kept", "## AC\n```\n# not a heading\n```\n", "```\n# not a heading\n```"},
      {"heading inside a fence does not count", "```\n## Acceptance Criteria\n- x\n```\n", std::nullopt},
      {"prose mentioning criteria", "The acceptance criteria are below.\n- x\n", std::nullopt},
      {"other heading", "## Acceptance tests\n- x\n", std::nullopt},
      {"plural misspelling is not it", "## Acceptance criterias\n- x\n", std::nullopt},
      {"nothing", "", std::nullopt},
  };
  for (const auto& c : cases) {
    // The first argument is left empty; only the body is under test.
    PRDescription d = PRDescription::parse("", c.body);
    EXPECT_EQ(d.acceptance_criteria, c.criteria) << c.why;
    EXPECT_EQ(d.body, c.body);
  }
}

// A reply wrapped in a json fence, so the reader must take fenced text; it rates two criteria, one
// aligned and one partial, with score 0.25, and the rendering test reuses it.
const char* kReply =
    "```json\n{\"intent_quality\": \"strong\", \"intent_quality_coaching\": \"\", \"na\": false, "
    "\"drift_score\": 0.25, \"per_ac\": [{\"ac_id\": \"AC-1\", \"verdict\": \"aligned\", \"evidence\": "
    "\"a.py:3\"}, {\"ac_id\": \"AC-2\", \"verdict\": \"partial\", \"evidence\": \"no logout\"}], "
    "\"summary\": \"Mostly there.\"}\n```";

// Criteria that are only whitespace give a not-applicable result with intent quality "missing" and
// no score, without calling the client, so the "garbage" reply is never read.
TEST(DriftPass, BlankCriteriaGiveNotApplicableWithoutAsking) {
  auto client = std::make_shared<FixedClient>("garbage");
  DriftPass pass(client);
  DriftResult r = pass.analyze({}, " \n ");
  EXPECT_TRUE(r.na);
  EXPECT_EQ(r.intent_quality, "missing");
  EXPECT_FALSE(r.drift_score);
  EXPECT_EQ(client->calls, 0);
}

TEST(DriftPass, ReadsTheReplyThroughTheClient) {
  auto client = std::make_shared<FixedClient>(kReply);
  DriftPass pass(client);
  // The criteria are trimmed at both ends, and each of their lines is quoted in the prompt behind
  // a "│ " bar under "Declared acceptance criteria:", as the check below finds.
  DriftResult r = pass.analyze({}, "  - logs in\n- logs out  ");
  EXPECT_EQ(client->calls, 1);
  EXPECT_NE(client->last_user.find("Declared acceptance criteria:\n\u2502 - logs in\n\u2502 - logs out\n"), std::string::npos);
  EXPECT_FALSE(r.na);
  EXPECT_EQ(r.drift_score, 0.25);
  ASSERT_EQ(r.per_ac.size(), 2u);
  EXPECT_EQ(r.per_ac[1].verdict, "partial");
  EXPECT_EQ(r.summary, "Mostly there.");
}

// Every reply here must make analyze throw ValueError: empty, not JSON, a list, an empty object,
// an intent_quality of "great", an na given as text, an empty per_ac, a verdict "ok", a number as
// a per_ac item, and a drift_score of 1.5.
TEST(DriftPass, RepliesItCannotUse) {
  const std::vector<std::string> replies = {
      "", "not json", "[]", "{}",
      "{\"intent_quality\": \"great\", \"na\": false, \"per_ac\": []}",
      "{\"intent_quality\": \"weak\", \"na\": \"no\", \"per_ac\": []}",
      "{\"intent_quality\": \"weak\", \"na\": false, \"per_ac\": []}",
      "{\"intent_quality\": \"weak\", \"na\": false, \"per_ac\": [{\"ac_id\": \"1\", \"verdict\": \"ok\"}]}",
      "{\"intent_quality\": \"weak\", \"na\": false, \"per_ac\": [3]}",
      "{\"intent_quality\": \"weak\", \"na\": false, \"drift_score\": 1.5, \"per_ac\": [{\"ac_id\": \"1\", \"verdict\": \"aligned\"}]}",
  };
  for (const auto& reply : replies) {
    DriftPass pass(std::make_shared<FixedClient>(reply));
    EXPECT_THROW(pass.analyze({}, "- x"), zelvo::base::ValueError) << reply;
  }
}

// parse_reply is static, so no client is needed; with drift_score left out, the score is worked
// out from the verdicts, and this mix of one aligned, one partial, one unaddressed and one
// contradicts must come to 0.625.
TEST(DriftPass, ScoreWorkedOutWhenLeftOut) {
  DriftResult r = DriftPass::parse_reply(
      "{\"intent_quality\": \"weak\", \"na\": false, \"per_ac\": [{\"ac_id\": \"1\", \"verdict\": \"aligned\"},"
      " {\"ac_id\": \"2\", \"verdict\": \"partial\"}, {\"ac_id\": \"3\", \"verdict\": \"unaddressed\"},"
      " {\"ac_id\": \"4\", \"verdict\": \"contradicts\"}]}");
  EXPECT_EQ(r.drift_score, 0.625);
}

// assemble_diff must give the same text as agent_loader::build_diff_text, the user prompt carries
// both the criteria and the file header, and the system prompt must name the per_ac field that the
// reply reader requires.
TEST(DriftPass, PromptsAndDiffAssembly) {
  auto changes = core::diff_parser::parse_diff("diff --git a/a b/a\n--- a/a\n+++ b/a\n@@ -1 +1 @@\n-x\n+y\n");
  std::string diff = DriftPass::assemble_diff(changes);
  EXPECT_EQ(diff, core::agent_loader::build_diff_text(changes));
  std::string p = DriftPass::build_user_prompt(diff, "- y");
  EXPECT_NE(p.find("- y"), std::string::npos);
  EXPECT_NE(p.find("File: a (modified)"), std::string::npos);
  EXPECT_NE(std::string(core::drift_pass::DRIFT_SYSTEM_PROMPT).find("\"per_ac\""), std::string::npos);
}

// The header counts aligned criteria over all of them (1/2), one line per criterion carries a mark
// for its verdict, and the empty coaching in kReply gives no coaching line.
TEST(DriftBlock, RendersOutcomeCriteriaAndCoaching) {
  DriftResult r = DriftPass::parse_reply(kReply);
  EXPECT_EQ(comments::summary_builder::render_drift_block(r),
            (std::vector<std::string>{
                "\U0001F9ED Intent drift: 1/2 criteria aligned  (drift score 0.25, intent quality: strong)",
                "   \u2705 AC-1  aligned \u2014 a.py:3",
                "   \U0001F7E1 AC-2  partial \u2014 no logout",
                "   Summary: Mostly there.",
            }));
  // A null client is enough here because empty criteria are answered without asking; the N/A block
  // is exactly two lines, the second a coaching line.
  DriftResult na = DriftPass(nullptr).analyze({}, "");
  auto lines = comments::summary_builder::render_drift_block(na);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "\U0001F9ED Intent drift: N/A \u2014 No acceptance criteria declared; drift not assessed.");
  EXPECT_EQ(lines[1].rfind("   Coaching: ", 0), 0u);
}

TEST(Availability, EveryBindingFailsWhileTheLibraryIsMissing) {
  const std::vector<void (*)()> binds = {
      core::diff_parser::bind,   core::agent_loader::bind,     core::pipeline::bind,
      core::ai_client::bind,     core::pr_description_adapter::bind, core::drift_pass::bind,
      core::channel_setup::bind, core::log::bind,              comments::consolidator::bind,
      comments::models::bind,    comments::verifier::bind,     comments::orphan_line_guard::bind,
      comments::summary_builder::bind,
  };
  {
    // While `off` lives the library counts as missing; every binding must throw ModuleLoadError
    // with the same message.
    ScopedUnavailable off;
    EXPECT_FALSE(is_available());
    for (auto bind_module : binds) {
      try {
        bind_module();
        // Reached only when a bind returns normally.
        ADD_FAILURE() << "a binding succeeded";
      } catch (const zelvo::base::ModuleLoadError& e) {
        EXPECT_STREQ(e.what(), "No module named 'zelvo_core'");
      }
    }
    // These accessors and constructors bind first, so they throw too.
    EXPECT_THROW(core::channel_setup::registry(), zelvo::base::ModuleLoadError);
    EXPECT_THROW(core::log::shared(), zelvo::base::ModuleLoadError);
    EXPECT_THROW(DriftPass(nullptr), zelvo::base::ModuleLoadError);
    EXPECT_THROW(comments::consolidator::ProximityAndCountGroupingStrategy(), zelvo::base::ModuleLoadError);
  }
  // Once the block has ended, availability is back and every binding succeeds.
  EXPECT_TRUE(is_available());
  for (auto bind_module : binds) EXPECT_NO_THROW(bind_module());
  // The core library's logging is the system's own: one registry, one engine.
  EXPECT_EQ(&core::channel_setup::registry(), &zelvo::logging::Log::instance());
  // The core library's shared logger must be the very same object as the system's.
  EXPECT_EQ(&core::log::shared(), &zelvo::logging::ZelvoLogger::shared());
  EXPECT_NO_THROW(core::channel_setup::registry().pipeline());
}

}  // namespace
}  // namespace zelvo_core
