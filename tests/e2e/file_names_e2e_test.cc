// Changed files whose names differ only in what an escaped form would hide
// (a line feed against a backslash and an n), or that hold what could end
// or begin a line of ours, through the built desk_review on a real
// repository: every name shows differently in the reviewers' text forms,
// in the Vex jobs and in the listing; a quoted one decodes as JSON to the
// real path, by which a fork can Read the file. Paths a user gives that are
// not UTF-8 show escaped in messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/shown_name.h"
#include "base/testing.h"
#include "base/text.h"
#include "base/value.h"
#include "e2e_support.h"
#include "logging/test_support.h"
#include "skill/consolidate_testing.h"

namespace zelvo::e2e::file_names {
namespace {

namespace st = zelvo::skill::testing;
using base::Value;
using zelvo::testing::read_file;
using zelvo::testing::write_file;

struct Name {
  std::string path;
  std::string shown;  // as every line of ours shows it
};

const std::vector<Name> kNames = {
    {"x\ny.py", "\"x\\ny.py\""},
    {"x\\ny.py", "x\\ny.py"},
    {"\"q\".py", "\"\\\"q\\\".py\""},
    {"a (b).c", "\"a (b).c\""},
    {"tab\tx", "\"tab\\tx\""},
    {"\u21aalead", "\"\u21aalead\""},
    {"plain.py", "plain.py"},
};

// The file's text, different for each name.
std::string content_of(std::size_t i) { return "value = " + std::to_string(i) + "\n"; }

// The path that a fork takes a shown name for: a quoted name decoded as a
// JSON string, any other as it is.
std::string path_read_from(const std::string& shown) {
  if (!shown.starts_with('"')) return shown;
  return base::json_loads(shown).get<std::string>();
}

class FileNames : public InstalledDeskReview {
 protected:
  FileNames() : InstalledDeskReview("file_names") {}

  void SetUp() override {
    InstalledDeskReview::SetUp();
    init_repo_with_commit(repo_);
    for (std::size_t i = 0; i < kNames.size(); ++i) write_file(repo_ + "/" + kNames[i].path, content_of(i));
    zelvo::testing::run_git(repo_, {"add", "-A"});
    const base::ProcessResult r = desk_review({"prepare", "--jobs-dir", "jobs"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  }

  // A reviewer's finding with a code replacement on line 1 of every file.
  void reply_on_every_file() const {
    std::vector<Value> items;
    for (const Name& n : kNames) {
      Value item = st::finding_item(n.path, 1, "Magic number", "low");
      item["code_replacement"] = Value::array({"value = VALUE"});
      item["replacement_line_count"] = 1;
      items.push_back(std::move(item));
    }
    write_file(repo_ + "/jobs/kai_output.json", st::findings_reply(items));
  }
};

TEST_F(FileNames, ReviewersTextFormsShowEveryNameApartAndReadable) {
  const ForkView view = read_as_fork(repo_ + "/jobs/kai.txt");
  const std::vector<std::string> change = lf_lines(view.sections.at("CHANGE TO REVIEW"));
  const std::vector<std::string> task = lf_lines(view.sections.at("TASK"));
  std::set<std::string> shown;
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    const Name& n = kNames[i];
    SCOPED_TRACE(n.shown);
    EXPECT_EQ(std::count(change.begin(), change.end(), "File: " + n.shown + " (added)"), 1) << view.text;
    EXPECT_EQ(std::count(task.begin(), task.end(), "  - " + n.shown), 1) << view.text;
    EXPECT_TRUE(shown.insert(n.shown).second);
    // The fork turns the name back into the path, and reads the file there.
    EXPECT_EQ(read_file(repo_ + "/" + path_read_from(n.shown)), content_of(i));
  }
  // How to read a quoted name is said once, in the task.
  EXPECT_EQ(count_of(view.text, std::string(base::QUOTED_NAME_NOTE)), 1u);
  EXPECT_EQ(std::count(task.begin(), task.end(), std::string(base::QUOTED_NAME_NOTE)), 1);
  // The job's JSON shows the names in the same form, and says so once.
  const Value job = base::json_loads(read_file(repo_ + "/jobs/kai.json"));
  const std::vector<std::string> json_change = lf_lines(job["diff_text"].get<std::string>());
  const std::vector<std::string> json_task = lf_lines(job["user_prompt"].get<std::string>());
  for (const Name& n : kNames) {
    EXPECT_EQ(std::count(json_change.begin(), json_change.end(), "File: " + n.shown + " (added)"), 1) << n.shown;
    EXPECT_EQ(std::count(json_task.begin(), json_task.end(), "  - " + n.shown), 1) << n.shown;
  }
  EXPECT_EQ(count_of(job["user_prompt"].get<std::string>(), std::string(base::QUOTED_NAME_NOTE)), 1u);
}

TEST_F(FileNames, VexJobsAndTheListingShowEveryNameApart) {
  reply_on_every_file();
  const base::ProcessResult classified = desk_review({"classify-and-build-vex-jobs", "--jobs-dir", "jobs"});
  ASSERT_EQ(classified.exit_code, 0) << classified.out << classified.err;
  EXPECT_EQ(classified.err, "");

  const Value manifest = base::json_loads(read_file(repo_ + "/jobs/vex_jobs/manifest.json"));
  ASSERT_EQ(manifest["jobs"].size(), kNames.size()) << classified.err;
  std::set<std::string> in_vex;
  for (const Value& entry : manifest["jobs"]) {
    const std::string json_file = repo_ + "/" + entry["job_file"].get<std::string>();
    const ForkView view = read_as_fork(json_file.substr(0, json_file.size() - 5) + ".txt");
    const std::string& task = view.sections.at("TASK");
    EXPECT_EQ(task, base::json_loads(read_file(json_file))["user_prompt"].get<std::string>());
    const std::vector<std::string> lines = lf_lines(task);
    const auto file_line = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.starts_with("File: ");
    });
    ASSERT_NE(file_line, lines.end()) << task;
    const std::string shown = file_line->substr(6);
    in_vex.insert(shown);
    // A quoted name comes with the sentence that turns it back.
    const bool quoted = shown.starts_with('"');
    EXPECT_EQ(file_line + 1 != lines.end() && file_line[1] == base::QUOTED_NAME_NOTE, quoted) << task;
    const std::string path = path_read_from(shown);
    const auto at = std::find_if(kNames.begin(), kNames.end(), [&](const Name& n) { return n.path == path; });
    ASSERT_NE(at, kNames.end()) << shown;
    EXPECT_EQ(read_file(repo_ + "/" + path), content_of(static_cast<std::size_t>(at - kNames.begin())));
  }
  std::set<std::string> expected;
  for (const Name& n : kNames) expected.insert(n.shown);
  EXPECT_EQ(in_vex, expected);

  // The listing's finding headers.
  const base::ProcessResult listed = desk_review({"consolidate", "--jobs-dir", "jobs"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  std::set<std::string> in_listing;
  const std::string tail = ":1  (kai)";
  for (const std::string& record : st::without_sites(st::parse_channel_output(listed.out))) {
    const std::string head = st::cli_info("[");
    if (!record.starts_with(head) || !record.ends_with(tail)) continue;
    const std::size_t dash = record.find(" \u2014 ");
    ASSERT_NE(dash, std::string::npos) << record;
    const std::size_t from = dash + std::string(" \u2014 ").size();
    in_listing.insert(record.substr(from, record.size() - tail.size() - from));
  }
  EXPECT_EQ(in_listing, expected) << listed.out;
}

// A rename shows both names in the one form, each readable on its own.
TEST(FileNamesInTextForms, ARenameShowsBothNamesApart) {
  const auto& [root, repo, home] = RepoWithOneCommit("file_names_rename", "was (1).py", "value = 1\nvalue = 2\n");
  zelvo::testing::run_git(repo, {"mv", "was (1).py", "now\tthen.py"});
  write_file(root / "intent.md", "# Change\n\n## Acceptance Criteria\n- The file is renamed\n");
  const base::ProcessResult r =
      desk_review_in(repo, home, {"prepare", "--jobs-dir", "jobs", "--intent-file", root / "intent.md"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::string line = "File: \"now\\tthen.py\" (renamed from \"was (1).py\")";
  const ForkView view = read_as_fork(repo + "/jobs/kai.txt");
  const std::vector<std::string> change = lf_lines(view.sections.at("CHANGE TO REVIEW"));
  ASSERT_FALSE(change.empty());
  EXPECT_EQ(change.front(), line);
  EXPECT_EQ(count_of(view.text, std::string(base::QUOTED_NAME_NOTE)), 1u);
  // The drift check's job shows the change the same way.
  const ForkView drift = read_as_fork(repo + "/jobs/drift_job.txt");
  const std::vector<std::string> task = lf_lines(drift.sections.at("TASK"));
  EXPECT_EQ(std::count(task.begin(), task.end(), line), 1) << drift.text;
  EXPECT_EQ(count_of(drift.text, std::string(base::QUOTED_NAME_NOTE)), 1u);
}

// Paths a user gives that are not UTF-8 (a lone 9B is CSI to a terminal in
// 8-bit mode; C0 8A an overlong line feed) show escaped byte by byte, as
// the quoted form writes them, on standard error and in the day file.
TEST(FileNamesInMessages, APathThatIsNotUtf8ShowsEscaped) {
  const auto& [root, repo, home] = RepoWithOneCommit("file_names_bytes", "app.py", "print('hello')\n");
  const std::string bytes = "\x9b" "2J\xc0\x8a";
  const std::string shown = "\\x9b2J\\xc0\\x8a";
  const base::ProcessResult classified =
      desk_review_in(repo, home, {"classify-and-build-vex-jobs", "--jobs-dir", "nojobs" + bytes});
  EXPECT_EQ(classified.exit_code, 2);
  EXPECT_EQ(classified.err, "error: missing prepare artifacts at nojobs" + shown +
                                "/diff_by_file.json \u2014 run Phase 1 (prepare) first.\n");

  // A base git does not know: named on standard output, in the day file and
  // in the error.
  const base::ProcessResult prepared = desk_review_in(repo, home, {"prepare", "--jobs-dir", "jobs", "--base", "main" + bytes});
  EXPECT_EQ(prepared.exit_code, 2);
  const std::string diffing = "[zelvo] prepare  diffing against main" + shown + " ...";
  EXPECT_NE(prepared.out.find(diffing + "\n"), std::string::npos) << prepared.out;
  EXPECT_TRUE(prepared.err.starts_with("error: git diff against 'main" + shown + "' failed: ")) << prepared.err;
  const std::string day_file =
      home + "/.config/zelvo/logs/" + logging::testing::day_file_name(std::chrono::system_clock::now());
  const std::string logged = read_file(day_file);
  EXPECT_NE(logged.find(diffing + "\n"), std::string::npos) << logged;
  for (const std::string* text : {&classified.err, &prepared.out, &prepared.err, &logged}) {
    EXPECT_TRUE(base::is_valid_utf8(*text)) << *text;
  }
}

}  // namespace
}  // namespace zelvo::e2e::file_names
