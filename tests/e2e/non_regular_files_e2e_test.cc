// The built desk_review where a file it reads is no regular file: a FIFO
// that nothing writes to (a read would wait for ever) or a link to
// /dev/zero (a read would never end). Each is refused at once, naming the
// path, and the role's own handling of an unreadable file follows. Every
// run is time-limited, so a read that blocks fails its test instead of
// hanging the run.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "base/testing.h"
#include "base/value.h"
#include "e2e_support.h"
#include "logging/test_support.h"
#include "skill/consolidate_testing.h"

namespace zelvo::e2e {
namespace {

namespace fs = std::filesystem;
using base::Value;
using zelvo::testing::write_file;
using namespace zelvo::skill::testing;  // NOLINT

enum class Special { kFifo, kDevZero };

// Puts the special file at `path`, in place of whatever is there.
void make_special(const std::string& path, Special kind) {
  fs::create_directories(fs::path(path).parent_path());
  fs::remove(path);
  if (kind == Special::kFifo) {
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
  } else {
    fs::create_symlink("/dev/zero", path);
  }
}

const char* name_of(Special kind) { return kind == Special::kFifo ? "FIFO" : "link to /dev/zero"; }

std::string refused(const std::string& path) { return "OSError: Not a regular file: '" + path + "'\n"; }

class NonRegularFiles : public InstalledDeskReview {
 protected:
  NonRegularFiles() : InstalledDeskReview("non_regular_files") {}

  void SetUp() override {
    InstalledDeskReview::SetUp();
    time_limit_seconds_ = 60;
    init_repo_with_commit(repo_);  // app.py: print('hello')
    write_file(repo_ + "/app.py", "import os\nprint('hello')\n");
  }

  void prepare(const std::string& jobs) {
    const base::ProcessResult r = desk_review({"prepare", "--jobs-dir", jobs});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  }

  // kai's reply: one finding with a code replacement, so that it gets a Vex job.
  void reply_with_code(const std::string& jobs) {
    Value item = finding_item("app.py", 1, "os is unused", "low");
    item["code_replacement"] = Value::array({""});
    item["replacement_line_count"] = 1;
    write_file(repo_ + "/" + jobs + "/kai_output.json", findings_reply({item}));
  }
};

TEST_F(NonRegularFiles, ARepliesNovaOutputOrVerdictThatIsNoRegularFileEndsTheCommand) {
  for (const Special kind : {Special::kFifo, Special::kDevZero}) {
    SCOPED_TRACE(name_of(kind));
    const std::string jobs = kind == Special::kFifo ? "jobs_fifo" : "jobs_zero";
    prepare(jobs);

    // A reviewer's reply.
    const std::string reply = jobs + "/leo_output.json";
    make_special(repo_ + "/" + reply, kind);
    reply_with_code(jobs);
    base::ProcessResult r = desk_review({"consolidate", "--jobs-dir", jobs});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, refused(reply));
    fs::remove(repo_ + "/" + reply);

    // The Nova reply.
    const std::string nova = root_ / (jobs + "_nova.json");
    make_special(nova, kind);
    r = desk_review({"consolidate", "--jobs-dir", jobs, "--nova-output", nova});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, refused(nova));

    // A Vex verdict.
    r = desk_review({"classify-and-build-vex-jobs", "--jobs-dir", jobs});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const std::string verdict = jobs + "/vex_jobs/vex_verdict_0.json";
    make_special(repo_ + "/" + verdict, kind);
    r = desk_review({"apply-verdicts-and-finalize", "--jobs-dir", jobs});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, refused(verdict));
  }
}

TEST_F(NonRegularFiles, AnIntentFileThatIsNoRegularFileIsWarnedAboutAndDriftSkipped) {
  for (const Special kind : {Special::kFifo, Special::kDevZero}) {
    SCOPED_TRACE(name_of(kind));
    const std::string intent = root_ / "intent.md";
    make_special(intent, kind);
    const base::ProcessResult r = desk_review({"prepare", "--jobs-dir", "jobs", "--intent-file", intent});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(r.err, "warning: intent file unreadable (OSError) \u2014 drift will NOT run: " + intent + "\n");
    EXPECT_FALSE(fs::exists(repo_ + "/jobs/drift_intent.json"));
  }
}

TEST_F(NonRegularFiles, PositionRefusesADiffFileOrFixtureThatIsNoRegularFile) {
  for (const Special kind : {Special::kFifo, Special::kDevZero}) {
    SCOPED_TRACE(name_of(kind));
    const std::string path = root_ / "special";
    make_special(path, kind);
    base::ProcessResult r = desk_review({"position", "--diff", path, "--file", "app.py", "--line", "1"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, refused(path));

    r = desk_review({"position", path});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, refused(path));
  }
}

TEST_F(NonRegularFiles, ADayLogFileThatIsNoRegularFileSwitchesFileLoggingOffWithOneWarning) {
  const std::string logs = home_ + "/.config/zelvo/logs";
  // Yesterday's and tomorrow's names too, so the run may cross midnight.
  std::vector<std::string> day_files;
  const auto now = std::chrono::system_clock::now();
  for (const auto t : {now - std::chrono::hours(24), now, now + std::chrono::hours(24)}) {
    day_files.push_back(logs + "/" + logging::testing::day_file_name(t));
  }
  for (const Special kind : {Special::kFifo, Special::kDevZero}) {
    SCOPED_TRACE(name_of(kind));
    for (const std::string& f : day_files) make_special(f, kind);
    const base::ProcessResult r = desk_review({"prepare", "--jobs-dir", "jobs"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::string head = "FileLogger: write to '" + logs + "' failed \u2014 file logging disabled: ";
    std::vector<std::string> warnings;
    for (const ChannelRecord& rec : parse_channel_output(r.out)) {
      if (rec.message.rfind("FileLogger", 0) == 0) warnings.push_back(rec.channel + " " + rec.level + " " + rec.message);
    }
    ASSERT_EQ(warnings.size(), 1u) << r.out;
    // Without a reader a FIFO cannot be opened for writing at all; the device
    // opens and is refused.
    EXPECT_EQ(warnings[0].rfind("cli WARNING " + head, 0), 0u) << warnings[0];
    EXPECT_NE(warnings[0].find(kind == Special::kFifo ? "No such device or address" : "Not a regular file"),
              std::string::npos)
        << warnings[0];
    for (const std::string& f : day_files) EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(f))) << f;
  }
}

}  // namespace
}  // namespace zelvo::e2e
