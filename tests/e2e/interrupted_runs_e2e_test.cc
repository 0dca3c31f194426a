// A run of Phase 3a that fails or is interrupted never hands Phase 3c a
// verdict for another finding, a run of prepare or Phase 3a never leaves a
// job beside another run's text form, and neither leaves a temporary file:
// the built desk_review, a disk that fills up and signals raised while a
// file is put in place (the preloaded test library), a full standard
// output, a linked vex_jobs and truncated files of the jobs directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/testing.h"
#include "base/value.h"
#include "e2e_support.h"

// A namespace of its own: the test files are compiled together in batches.
namespace zelvo::e2e::interrupted_runs {
namespace {

namespace fs = std::filesystem;
using base::Value;
using zelvo::testing::names_in;
using zelvo::testing::read_file;
using zelvo::testing::write_file;

std::string finding(int line, const std::string& severity, const std::string& issue) {
  return base::json_dumps_line(Value{{"file_path", "app.py"},
                                     {"line_number", line},
                                     {"severity", severity},
                                     {"issue", issue},
                                     {"suggestion", "Fix it"},
                                     {"confidence", 0.9},
                                     {"category", "security"},
                                     {"code_replacement", Value::array({"print('fixed')"})},
                                     {"replacement_line_count", 1}});
}

// leo's reply holding findings on these lines, each with a code replacement.
std::string leo_reply(const std::vector<std::pair<int, std::string>>& findings) {
  std::string items;
  for (const auto& [line, issue] : findings) items += (items.empty() ? "" : ", ") + finding(line, "high", issue);
  return "{\"status\": \"findings\", \"findings\": [" + items + "]}";
}

const std::vector<std::pair<int, std::string>> kRoundA = {
    {5, "Round A five"}, {9, "Round A nine"}, {16, "Round A sixteen"}};
// Round B adds findings before round A's, so that every index now names
// another finding.
const std::vector<std::pair<int, std::string>> kRoundB = {{3, "SQL injection on line three"},
                                                          {5, "Round A five"},
                                                          {7, "Round B seven"},
                                                          {9, "Round A nine"},
                                                          {16, "Round A sixteen"}};

class InterruptedRuns : public InstalledDeskReview {
 protected:
  InterruptedRuns() : InstalledDeskReview("interrupted_runs") {}

  void SetUp() override {
    InstalledDeskReview::SetUp();
    init_repo_with_commit(repo_);
    std::string text;
    for (int i = 1; i <= 20; ++i) text += "print('line " + std::to_string(i) + "')\n";
    write_file(repo_ + "/app.py", text);
  }

  Outcome classify(const Launch& how = {}) const {
    return launch({"classify-and-build-vex-jobs", "--jobs-dir", "J"}, how);
  }
  Outcome apply() const { return launch({"apply-verdicts-and-finalize", "--jobs-dir", "J"}); }

  // Round A as the host ran it: prepare, leo's reply, Phase 3a, and a Vex
  // verdict rejecting every finding; kept aside in round_a_.
  void make_round_a() {
    ASSERT_EQ(launch({"prepare", "--base", "main", "--jobs-dir", "J"}).code, 0);
    write_file(jobs_ + "/leo_output.json", leo_reply(kRoundA));
    const Outcome classified = classify();
    ASSERT_EQ(classified.code, 0) << classified.err;
    const Value manifest = base::json_loads(read_file(jobs_ + "/vex_jobs/manifest.json"));
    ASSERT_EQ(manifest["jobs"].size(), 3u);
    for (const Value& entry : manifest["jobs"]) {
      write_file(repo_ + "/" + entry["output_file"].get<std::string>(),
                 R"({"verdict": "reject_finding", "reason": "Not a problem."})");
    }
    fs::copy(jobs_, round_a_, fs::copy_options::recursive);
  }

  // The jobs directory as round A left it, with round B's reply.
  void start_round_b() {
    fs::remove_all(jobs_);
    fs::copy(round_a_, jobs_, fs::copy_options::recursive);
    write_file(jobs_ + "/leo_output.json", leo_reply(kRoundB));
  }

  // Phase 3c lists every finding of the snapshot it finds, none of them
  // judged by a verdict made for another: round B's snapshot was judged by
  // no Vex fork; round A's, when the run stopped before replacing it, by its
  // own verdicts or none.
  void expect_no_verdict_misapplied() const {
    const Outcome r = apply();
    ASSERT_EQ(r.code, 0) << r.err;
    const Value snapshot = base::json_loads(read_file(jobs_ + "/consolidated_findings_snapshot.json"));
    if (snapshot.size() == kRoundB.size()) {
      EXPECT_NE(r.out.find("FINDINGS \u2014 5 total"), std::string::npos) << r.out;
      for (const auto& [line, issue] : kRoundB) EXPECT_NE(r.out.find(issue), std::string::npos) << issue;
    } else {
      ASSERT_EQ(snapshot.size(), kRoundA.size());
      EXPECT_TRUE(r.out.find("FINDINGS \u2014 3 total") != std::string::npos ||
                  r.out.find("FINDINGS \u2014 0 total") != std::string::npos)
          << r.out;
    }
  }

  // Every Vex job's JSON file and its text form come from one run: the
  // finding that each one is about is the same (no index names the same
  // finding in both rounds).
  void expect_jobs_paired() const {
    const auto about = [](const std::string& text) {
      std::set<std::string> issues;
      for (const auto* round : {&kRoundA, &kRoundB}) {
        for (const auto& [line, issue] : *round) {
          if (text.find(issue) != std::string::npos) issues.insert(issue);
        }
      }
      return issues;
    };
    for (int i = 0; i < 5; ++i) {
      const std::string job = jobs_ + "/vex_jobs/vex_job_" + std::to_string(i);
      if (!fs::exists(job + ".json") || !fs::exists(job + ".txt")) continue;
      const Value json = base::json_loads(read_file(job + ".json"));
      EXPECT_EQ(about(json.at("user_prompt").get<std::string>()), about(read_file(job + ".txt"))) << job;
    }
  }

  // No hidden (temporary) name is left in the jobs directory or vex_jobs.
  void expect_no_temporary() const {
    for (const std::string& dir : {jobs_, jobs_ + "/vex_jobs"}) {
      if (!fs::is_directory(dir)) continue;
      for (const std::string& name : names_in(dir)) EXPECT_NE(name[0], '.') << dir << "/" << name;
    }
  }

  std::string jobs_ = repo_ + "/J";
  std::string round_a_ = root_ / "round_a";
};

TEST_F(InterruptedRuns, AReRunStoppedAnywhereNeverPairsAVerdictWithAnotherFinding) {
  make_round_a();
  // Where round B's complete run writes its bytes: a disk that fills up
  // one byte short of the end of each file fails it.
  start_round_b();
  const Outcome complete = classify();
  ASSERT_EQ(complete.code, 0) << complete.err;
  std::vector<std::string> written = {jobs_ + "/consolidated_findings_snapshot.json"};
  for (const int i : {0, 1, 2, 3, 4}) {
    const std::string job = jobs_ + "/vex_jobs/vex_job_" + std::to_string(i);
    written.push_back(job + ".json");
    written.push_back(job + ".txt");
  }
  written.push_back(jobs_ + "/vex_jobs/manifest.json");
  std::vector<std::uintmax_t> budgets = {0};
  std::uintmax_t total = 0;
  for (const std::string& file : written) {
    total += fs::file_size(file);
    budgets.push_back(total - 1);
  }

  struct Case {
    std::string name;
    Launch launch;
    int code;
  };
  const std::string shim = binary_dir() + "/tests/libzelvo_disk_full_shim.so";
  const std::map<std::string, std::string> preload = {{"LD_PRELOAD", shim},
                                                      {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
  auto with = [&](std::map<std::string, std::string> env) {
    env.insert(preload.begin(), preload.end());
    return Launch{env};
  };
  std::vector<Case> cases;
  for (const std::uintmax_t budget : budgets) {
    cases.push_back({"a full disk after " + std::to_string(budget) + " bytes",
                     with({{"ZELVO_TEST_FULL_DIR", jobs_}, {"ZELVO_TEST_FULL_AFTER", std::to_string(budget)}}), 1});
  }
  // A signal while a file is put in place: between its link and its
  // rename, or while it is written under a name where there are no
  // nameless files. The 2nd and 3rd renames are a job and its text form.
  for (const int sig : {SIGINT, SIGTERM}) {
    const std::string s = std::to_string(sig);
    cases.push_back({"signal " + s + " at the 1st link",
                     with({{"ZELVO_TEST_SIGNAL", s}, {"ZELVO_TEST_SIGNAL_AT", "link"}}), 128 + sig});
    cases.push_back({"signal " + s + " at the 3rd rename",
                     with({{"ZELVO_TEST_SIGNAL", s}, {"ZELVO_TEST_SIGNAL_AT", "rename"}, {"ZELVO_TEST_SIGNAL_NTH", "3"}}),
                     128 + sig});
    cases.push_back({"signal " + s + " at the 2nd rename, no nameless files",
                     with({{"ZELVO_TEST_SIGNAL", s},
                           {"ZELVO_TEST_SIGNAL_AT", "rename"},
                           {"ZELVO_TEST_SIGNAL_NTH", "2"},
                           {"ZELVO_TEST_NO_TMPFILE", "1"}}),
                     128 + sig});
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_round_b();
    const Outcome r = classify(c.launch);
    EXPECT_EQ(r.code, c.code) << r.err;
    if (c.code == 1) {
      EXPECT_NE(r.err.find("No space left on device: 'J/"), std::string::npos) << r.err;
    }
    expect_no_temporary();
    expect_jobs_paired();
    expect_no_verdict_misapplied();
  }
}

// prepare run again into an earlier run's jobs directory (as a host that
// reuses it does) and stopped between the renames of a job and its text
// form, or as the earlier text form goes: each reviewer's job and its text
// form still come from one run.
TEST_F(InterruptedRuns, APrepareStoppedBetweenAJobAndItsTextFormNeverPairsTwoRuns) {
  const auto prepare = [&](const std::string& round, const Launch& how) {
    write_file(repo_ + "/app.py", "print('hello')\nprint('round " + round + "')\n");
    return launch({"prepare", "--base", "main", "--jobs-dir", "J"}, how);
  };
  ASSERT_EQ(prepare("A", {}).code, 0);
  fs::copy(jobs_, round_a_, fs::copy_options::recursive);
  const Value manifest = base::json_loads(read_file(jobs_ + "/manifest.json"));
  ASSERT_GE(manifest["agents"].size(), 2u);
  const auto round_of = [](const std::string& text) {
    const bool a = text.find("round A") != std::string::npos;
    const bool b = text.find("round B") != std::string::npos;
    return a && !b ? "A" : b && !a ? "B" : "?";
  };

  const std::string shim = binary_dir() + "/tests/libzelvo_disk_full_shim.so";
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::size_t new_jobs;  // at least this many jobs of the new run in place
  };
  std::vector<Case> cases;
  for (const int sig : {SIGINT, SIGTERM}) {
    const std::string s = std::to_string(sig);
    // The 1st and 2nd renames are the first job and its text form, the
    // 3rd and 4th the second job's.
    for (const char* nth : {"2", "4"}) {
      cases.push_back({"signal " + s + " at rename " + nth,
                       {{"ZELVO_TEST_SIGNAL", s}, {"ZELVO_TEST_SIGNAL_AT", "rename"}, {"ZELVO_TEST_SIGNAL_NTH", nth}},
                       1});
    }
    cases.push_back({"signal " + s + " at rename 2, no nameless files",
                     {{"ZELVO_TEST_SIGNAL", s},
                      {"ZELVO_TEST_SIGNAL_AT", "rename"},
                      {"ZELVO_TEST_SIGNAL_NTH", "2"},
                      {"ZELVO_TEST_NO_TMPFILE", "1"}},
                     1});
    // The 1st removal is the name of prepare's copy of the diff, which goes
    // the moment the copy is made; the 2nd is the earlier manifest, which
    // goes before any new job takes its name; the 3rd and 4th are the
    // earlier text forms of the first and the second job: the run stops
    // before one of them goes, the job that is to replace it not yet in
    // place.
    for (const std::size_t nth : {2, 3, 4}) {
      cases.push_back({"signal " + s + " at removal " + std::to_string(nth),
                       {{"ZELVO_TEST_SIGNAL", s},
                        {"ZELVO_TEST_SIGNAL_AT", "unlink"},
                        {"ZELVO_TEST_SIGNAL_NTH", std::to_string(nth)}},
                       nth < 3 ? 0 : nth - 3});
    }
  }
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(jobs_);
    fs::copy(round_a_, jobs_, fs::copy_options::recursive);
    c.env.insert({{"LD_PRELOAD", shim}, {"ASAN_OPTIONS", "verify_asan_link_order=0"}});
    const Outcome r = prepare("B", Launch{c.env});
    EXPECT_EQ(r.code, 128 + std::stoi(c.env.at("ZELVO_TEST_SIGNAL"))) << r.err;
    expect_no_temporary();
    std::size_t new_jobs = 0;
    for (const Value& entry : manifest["agents"]) {
      const std::string job = jobs_ + "/" + entry["agent"].get<std::string>();
      SCOPED_TRACE(job);
      ASSERT_TRUE(fs::exists(job + ".json"));
      const std::string json_round = round_of(base::json_loads(read_file(job + ".json"))["diff_text"].get<std::string>());
      new_jobs += json_round == std::string("B");
      if (fs::exists(job + ".txt")) {
        EXPECT_EQ(round_of(read_file(job + ".txt")), json_round);
      }
    }
    // The signal came where the case says: after as many jobs were put in
    // place; and none of them stands beside the earlier run's manifest.
    EXPECT_GE(new_jobs, c.new_jobs);
    if (new_jobs > 0) {
      EXPECT_FALSE(fs::exists(jobs_ + "/manifest.json"));
    }
  }
}

TEST_F(InterruptedRuns, AFullStandardOutputChangesNothing) {
  make_round_a();
  start_round_b();
  const auto files = [&] {
    std::map<std::string, std::string> texts;
    for (const std::string& dir : {jobs_, jobs_ + "/vex_jobs"}) {
      for (const std::string& name : names_in(dir)) {
        if (fs::is_regular_file(dir + "/" + name)) texts[dir + "/" + name] = read_file(dir + "/" + name);
      }
    }
    return texts;
  };
  const std::map<std::string, std::string> before = files();
  Launch full;
  full.stdout_full = true;
  const Outcome r = classify(full);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
  const std::map<std::string, std::string> after = files();
  EXPECT_EQ(after.size(), before.size());
  for (const auto& [path, text] : before) EXPECT_TRUE(after.count(path) && after.at(path) == text) << path;
}

TEST_F(InterruptedRuns, ALinkedVexJobsIsReplacedNotWrittenThrough) {
  make_round_a();
  start_round_b();
  const std::string elsewhere = root_ / "elsewhere";
  fs::rename(jobs_ + "/vex_jobs", elsewhere);
  fs::create_directory_symlink(elsewhere, jobs_ + "/vex_jobs");
  const std::vector<std::string> names = names_in(elsewhere);

  const Outcome r = classify();
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(names_in(elsewhere), names) << "nothing removed or added there";
  EXPECT_EQ(read_file(elsewhere + "/manifest.json"), read_file(round_a_ + "/vex_jobs/manifest.json"));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(jobs_ + "/vex_jobs")));
  expect_no_verdict_misapplied();
}

TEST_F(InterruptedRuns, ATruncatedFileOfTheJobsDirectoryIsNamed) {
  make_round_a();
  struct Case {
    std::string file;
    std::vector<std::string> command;
  };
  const std::vector<std::string> apply = {"apply-verdicts-and-finalize", "--jobs-dir", "J"};
  const std::vector<std::string> classify = {"classify-and-build-vex-jobs", "--jobs-dir", "J"};
  for (const Case& c : std::vector<Case>{{"consolidated_findings_snapshot.json", apply},
                                         {"diff_by_file.json", apply},
                                         {"vex_jobs/manifest.json", apply},
                                         {"manifest.json", classify}}) {
    SCOPED_TRACE(c.file);
    fs::remove_all(jobs_);
    fs::copy(round_a_, jobs_, fs::copy_options::recursive);
    write_file(jobs_ + "/" + c.file, "");
    const Outcome r = launch(c.command);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("Expecting value: line 1 column 1 (char 0) in 'J/" + c.file + "'"), std::string::npos)
        << r.err;
  }
}

}  // namespace
}  // namespace zelvo::e2e::interrupted_runs
