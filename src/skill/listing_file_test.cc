// The listing file: its text form, and the lines it gathers from the
// logging engine while a phase runs.
#include "skill/listing_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/testing.h"
#include "core/channel_setup.h"
#include "logging/log.h"
#include "skill/desk_review.h"
#include "skill/job_text.h"

namespace zelvo::skill {
namespace {

using zelvo::testing::lf_lines;
using zelvo::testing::read_file;
using zelvo::testing::TempDir;
using zelvo::testing::write_file;

TEST(ListingText, HoldsEveryLineWholeBetweenItsHeadingAndItsEndLine) {
  const std::string long_line = "\xf0\x9f\x94\xa7 [pipeline] INFO (a.cc:f:1)      \u2502 " + std::string(2500, 'x');
  const std::string output = "first\n" + long_line + "\nlast\n";
  const std::vector<std::string> lines = lf_lines(listing_text("0123abcd", output));

  ASSERT_EQ(lines.size(), 9u);  // line 1, the mark's line, the heading, 1 + 3 + 1 lines, the end line
  EXPECT_TRUE(lines[0].starts_with("This listing has 9 lines; read all of them in pages of 2000 lines ")) << lines[0];
  EXPECT_NE(lines[0].find("\"=== END OF LISTING \u00b7 0123abcd ===\". Its token is 0123abcd: "), std::string::npos);
  EXPECT_EQ(lines[0], lf_lines(listing_text("0123abcd", "a\nb\nc\nd\ne\n"))[0]);  // one width: the same numbers
  EXPECT_TRUE(lines[1].starts_with("A line that begins with \u21aa goes on from the line before it"));
  EXPECT_EQ(lines[2], "=== OUTPUT \u00b7 0123abcd ===");
  EXPECT_EQ(lines[3], "first");
  EXPECT_EQ(lines[4] + lines[5].substr(3) + lines[6].substr(3), long_line);  // the mark is 3 bytes
  EXPECT_TRUE(lines[5].starts_with("\u21aa") && lines[6].starts_with("\u21aa"));
  EXPECT_EQ(lines[7], "last");
  EXPECT_EQ(lines[8], "=== END OF LISTING \u00b7 0123abcd ===");
}

TEST(ListingText, NamesPagesThatTheReaderTakes) {
  // Lines of 900 bytes: fewer than 2,000 of them fit in 40,000 bytes.
  std::string output;
  for (int i = 0; i < 300; ++i) output += std::string(900, 'a' + i % 26) + "\n";
  const std::string text = listing_text("0123abcd", output);
  JobTextMeter meter;
  meter.add(text);
  const std::string expected = "pages of " + std::to_string(meter.page_lines()) + " lines";
  EXPECT_LT(meter.page_lines(), 50u);
  EXPECT_NE(lf_lines(text)[0].find(expected), std::string::npos);
}

class ListingFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setup_local_logging();
    engine_ = &zelvo_core::core::log::shared();
    saved_ = engine_->proxy_hook();
    engine_->set_proxy_hook([this](const std::string& m) { shown_.push_back(m); });
  }
  void TearDown() override { engine_->set_proxy_hook(saved_); }

  logging::ZelvoLogger* engine_ = nullptr;
  logging::ZelvoLogger::Hook saved_;
  std::vector<std::string> shown_;
  TempDir dir_{"listing_file"};
};

TEST_F(ListingFileTest, GathersWhatIsShownWhileItLivesAndWritesItWhole) {
  write_file(dir_ / "listing.txt", "an earlier run's listing");
  logging::Channel& cli = zelvo_core::core::channel_setup::registry().cli();
  cli.info("before");
  {
    const JobsDirHold held = hold_jobs_dir(dir_.path());
    ListingFile listing(held);
    cli.info("two\nlines");
    cli.info("a bell \a");
    // Enough lines that some go to the file before the end.
    for (int i = 0; i < 2000; ++i) cli.info("line %d %s", i, std::string(100, 'x'));
    ASSERT_TRUE(listing.write());
  }
  // Every line went on to the earlier hook, the last one naming the file.
  ASSERT_EQ(shown_.size(), 2004u);
  EXPECT_TRUE(shown_.back().ends_with(
      "[zelvo] listing  every line above, whole, to read page by page as its line 1 says: " + (dir_ / "listing.txt")));
  cli.info("after");
  EXPECT_EQ(shown_.size(), 2005u);  // the earlier hook is back

  // The file holds the lines shown while it lived but the last, as
  // standard output shows them, and nothing from before or after.
  std::string expected;
  for (std::size_t i = 1; i + 1 < shown_.size() - 1; ++i) expected += shown_[i] + "\n";
  const std::size_t bell = expected.find('\a');
  ASSERT_NE(bell, std::string::npos);
  expected.replace(bell, 1, "\\x07");
  const std::vector<std::string> lines = lf_lines(read_file(dir_ / "listing.txt"));
  ASSERT_GE(lines.size(), 4u);
  const std::string token = lines[2].substr(lines[2].size() - 12, 8);  // "=== OUTPUT · <token> ==="
  EXPECT_EQ(read_file(dir_ / "listing.txt"), listing_text(token, expected));
}

TEST_F(ListingFileTest, ARunThatFailsChangesNothing) {
  write_file(dir_ / "listing.txt", "an earlier run's listing");
  {
    const JobsDirHold held = hold_jobs_dir(dir_.path());
    ListingFile listing(held);
    zelvo_core::core::channel_setup::registry().cli().info("a line");
  }
  EXPECT_EQ(read_file(dir_ / "listing.txt"), "an earlier run's listing");
  EXPECT_EQ(shown_.size(), 1u);  // the line went on all the same
}

TEST_F(ListingFileTest, ADirectoryMovedAwayTakesTheListingAlongAndTheRunFails) {
  const std::string jobs = dir_ / "jobs";
  std::filesystem::create_directory(jobs);
  std::string err;
  {
    const JobsDirHold held = hold_jobs_dir(jobs);
    ListingFile listing(held);
    zelvo_core::core::channel_setup::registry().cli().info("a line");
    std::filesystem::rename(jobs, dir_ / "moved");
    std::filesystem::create_directory(jobs);  // another run's directory
    err = zelvo::testing::capture_stderr([&] { EXPECT_FALSE(listing.write()); });
  }
  EXPECT_TRUE(err.starts_with("error: the jobs directory '" + jobs + "' was moved away while this run used it: ")) << err;
  EXPECT_TRUE(zelvo::testing::names_in(jobs).empty());  // nothing written where it was
  EXPECT_NE(read_file(dir_ / "moved/listing.txt").find("a line"), std::string::npos);
  EXPECT_EQ(shown_.size(), 1u);  // and no line names a file
}

}  // namespace
}  // namespace zelvo::skill
