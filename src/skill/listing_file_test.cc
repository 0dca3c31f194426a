// The listing file, read as the host reads it: the messages it gathers from
// the logging engine while a phase runs.
#include "skill/listing_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/testing.h"
#include "core/channel_setup.h"
#include "logging/log.h"
#include "skill/desk_review.h"
#include "skill/listing_file_testing.h"

namespace zelvo::skill {
namespace {

using zelvo::skill::testing::read_listing_as_host;
using zelvo::testing::read_file;
using zelvo::testing::TempDir;
using zelvo::testing::write_file;

class ListingFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setup_local_logging();
    engine_ = &zelvo_core::core::log::shared();
    saved_ = engine_->proxy_hook();
    engine_->set_proxy_hook([this](const std::string& m) { shown_.push_back(m); });
  }
  void TearDown() override { engine_->set_proxy_hook(saved_); }

  logging::Channel& cli() { return zelvo_core::core::channel_setup::registry().cli(); }

  logging::ZelvoLogger* engine_ = nullptr;
  logging::ZelvoLogger::Hook saved_;
  std::vector<std::string> shown_;  // as standard output shows them
  TempDir dir_{"listing_file"};
};

TEST_F(ListingFileTest, HoldsTheMessageOfEveryLineShownWhileItLivesWholeAndInOrder) {
  write_file(dir_ / "listing.txt", "an earlier run's listing");
  const std::string marked_long = "     \u2502 " + std::string(2500, 'x');
  const std::string wide = std::string(900, 'w');
  std::vector<std::string> expected = {
      "one",
      "",  // a message that begins with a line break
      "[1] HIGH \u2014 a.py:3  (kai)",
      "     Issue:      \u2502 first",
      "                 \u2502 second",
      marked_long,
      "a bell \\x07, a CR LF\\r",  // escaped as standard output shows them
      "then a separator\\u2028 that the reader would split at",
      "\\u21aa is no continuation of ours",
  };
  cli().info("before");
  {
    const JobsDirHold held = hold_jobs_dir(dir_.path());
    ListingFile listing(held);
    cli().info("one");
    cli().info("\n[1] HIGH \u2014 a.py:3  (kai)");
    cli().info("     Issue:      \u2502 first\n                 \u2502 second");
    zelvo_core::core::channel_setup::registry().pipeline().warning("%s", marked_long);
    cli().info("a bell \a, a CR LF\r\nthen a separator\u2028 that the reader would split at");
    cli().info("\u21aa is no continuation of ours");
    // Lines enough that some go to the file before the end, and wide enough
    // that a page of the reader takes fewer than 2,000 of them.
    for (int i = 0; i < 600; ++i) {
      cli().info("line %d %s", i, wide);
      expected.push_back("line " + std::to_string(i) + " " + wide);
    }
    ASSERT_TRUE(listing.write());
  }
  cli().info("after");

  const std::vector<std::string> lines = read_listing_as_host(dir_ / "listing.txt");
  ASSERT_EQ(lines.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(lines[i], expected[i]) << "line " << i + 1;

  // Standard output showed each line with its channel's prefix, this
  // listing's own lines among them, and the last of them names the file.
  ASSERT_EQ(shown_.size(), 1u + 6 + 600 + 1 + 1);
  EXPECT_TRUE(shown_[1].ends_with(") one")) << shown_[1];
  EXPECT_NE(shown_[2].find(") \n"), std::string::npos) << shown_[2];
  EXPECT_TRUE(shown_[2].ends_with(") [1] HIGH \u2014 a.py:3  (kai)")) << shown_[2];
  EXPECT_TRUE(shown_[shown_.size() - 2].ends_with(
      "[zelvo] listing  every line above, whole, to read page by page as its line 1 says: " + (dir_ / "listing.txt")));
  EXPECT_TRUE(shown_.back().ends_with(" after"));  // the earlier hook is back, and the listing no more
}

TEST_F(ListingFileTest, ARunThatFailsChangesNothing) {
  write_file(dir_ / "listing.txt", "an earlier run's listing");
  {
    const JobsDirHold held = hold_jobs_dir(dir_.path());
    ListingFile listing(held);
    // More than the file holds back before it writes.
    for (int i = 0; i < 3000; ++i) cli().info("a line %d %s", i, std::string(100, 'x'));
  }
  EXPECT_EQ(read_file(dir_ / "listing.txt"), "an earlier run's listing");
  EXPECT_EQ(shown_.size(), 3000u);  // the lines went on all the same
  EXPECT_EQ(zelvo::testing::names_in(dir_.path()), std::vector<std::string>{"listing.txt"});
}

TEST_F(ListingFileTest, ADirectoryMovedAwayTakesTheListingAlongAndTheRunFails) {
  const std::string jobs = dir_ / "jobs";
  std::filesystem::create_directory(jobs);
  std::string err;
  {
    const JobsDirHold held = hold_jobs_dir(jobs);
    ListingFile listing(held);
    cli().info("a line");
    std::filesystem::rename(jobs, dir_ / "moved");
    std::filesystem::create_directory(jobs);  // another run's directory
    err = zelvo::testing::capture_stderr([&] { EXPECT_FALSE(listing.write()); });
  }
  EXPECT_TRUE(err.starts_with("error: the jobs directory '" + jobs + "' was moved away while this run used it: ")) << err;
  EXPECT_TRUE(zelvo::testing::names_in(jobs).empty());  // nothing written where it was
  EXPECT_EQ(read_listing_as_host(dir_ / "moved/listing.txt"), std::vector<std::string>{"a line"});
  EXPECT_EQ(shown_.size(), 1u);  // and no line names a file
}

}  // namespace
}  // namespace zelvo::skill
