// What the built desk_review makes of the jobs directory it is given, in
// every phase: a path whose files' full paths fit the system's limit works
// however close to it it is, prepare refuses a longer one before it runs
// git, one that does not fit at all is named with the system's "File name
// too long" and never taken for a missing directory, and a JSON file of it
// that is not UTF-8 is named in its error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "base/json.h"
#include "base/testing.h"
#include "base/value.h"
#include "e2e_support.h"

// A namespace of its own: the test files are compiled together in batches.
namespace zelvo::e2e::jobs_dir_names {
namespace {

using base::Value;

// A relative path of `length` bytes: directories of 100 'd's, then a last
// part of 'j's.
std::string path_of_length(std::size_t length) {
  std::string path;
  while (path.size() + 101 + 10 < length) path += std::string(100, 'd') + "/";
  return path + std::string(length - path.size(), 'j');
}

// Writes `text` as the file `rel` under `dir`, however long `rel` is: the
// directories on the way are opened one by one, each relative to the last.
void write_deep(const std::string& dir, const std::string& rel, const std::string& text) {
  base::Fd at(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(at.get(), 0) << dir;
  std::string_view rest = rel;
  for (std::size_t slash; (slash = rest.find('/')) != std::string_view::npos; rest.remove_prefix(slash + 1)) {
    if (slash == 0) continue;  // "a//b" is "a/b"
    base::Fd next(::openat(at.get(), std::string(rest.substr(0, slash)).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(next.get(), 0) << rest.substr(0, slash);
    ::dup3(next.get(), at.get(), O_CLOEXEC);
  }
  base::Fd file(::openat(at.get(), std::string(rest).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_GE(file.get(), 0) << rest;
  ASSERT_EQ(base::write_all(file.get(), text), 0);
}

class JobsDirNames : public InstalledDeskReview {
 protected:
  JobsDirNames() : InstalledDeskReview("jobs_dir_names") {}

  void SetUp() override {
    InstalledDeskReview::SetUp();
    init_repo_with_commit(repo_);
    zelvo::testing::write_file(repo_ + "/app.py", "print('hello')\nprint(input())\n");
  }

  Outcome phase(const std::string& command, const std::string& jobs) const {
    std::vector<std::string> args = {command, "--jobs-dir", jobs};
    if (command == "prepare") args.insert(args.end(), {"--base", "main"});
    return launch(args);
  }
};

const char* const kLeoReply =
    R"({"status": "findings", "findings": [{"file_path": "app.py", "line_number": 2, "severity": "high",)"
    R"( "issue": "Unchecked input printed", "suggestion": "Check it", "confidence": 0.9, "category": "security",)"
    R"js( "code_replacement": ["print(input().strip())"], "replacement_line_count": 1}]})js";

// The longest name below a jobs directory that the host writes by its full
// path: the verdict of the largest finding index there can be.
const std::string kLongestName = "vex_jobs/vex_verdict_9223372036854775807.json";

TEST_F(JobsDirNames, AJobsDirectoryWhoseFilesFitWorksInEveryPhaseAndALongerOneIsRefusedOrNamedAsTooLong) {
  // The longest relative path whose files' full paths (from the root, where
  // the command runs) still fit the system's limit, the NUL included.
  const std::size_t fits = PATH_MAX - 1 - (repo_.size() + 1) - 1 - kLongestName.size();
  // The same directory however many slashes pad it: every phase takes it
  // as prepare wrote it into the manifest.
  for (const std::string& jobs : {path_of_length(fits - 30), path_of_length(fits), "J" + std::string(4100, '/')}) {
    SCOPED_TRACE(jobs.size());
    const Outcome prepared = phase("prepare", jobs);
    ASSERT_EQ(prepared.code, 0) << prepared.err;
    write_deep(repo_, jobs + "/leo_output.json", kLeoReply);
    const Outcome classified = phase("classify-and-build-vex-jobs", jobs);
    ASSERT_EQ(classified.code, 0) << classified.err;
    EXPECT_NE(classified.out.find("findings=1  vex_jobs=1  skipped=0"), std::string::npos) << classified.out;
    write_deep(repo_, jobs + "/vex_jobs/vex_verdict_0.json", R"({"verdict": "reject_finding", "reason": "Fine."})");
    const Outcome applied = phase("apply-verdicts-and-finalize", jobs);
    ASSERT_EQ(applied.code, 0) << applied.err;
    EXPECT_NE(applied.out.find("Vex rejected finding 0 at app.py:2"), std::string::npos) << applied.out;
    const Outcome consolidated = phase("consolidate", jobs);
    ASSERT_EQ(consolidated.code, 0) << consolidated.err;
    EXPECT_NE(consolidated.out.find("Unchecked input printed"), std::string::npos) << consolidated.out;
  }

  // A directory that fits while some of its files would not (4,085 bytes
  // from the root: maya_output.json alone takes it to 4,102) is refused
  // before git runs, the directory named with the limit, and nothing made.
  const std::string absolute = (root_ / "far/") + path_of_length(4085 - (root_ / "far/").size());
  for (const std::string& jobs : {path_of_length(fits + 1), absolute, path_of_length(PATH_MAX + 10)}) {
    SCOPED_TRACE(jobs.size());
    const Outcome r = phase("prepare", jobs);
    EXPECT_EQ(r.code, 2);
    const std::string full = jobs.starts_with("/") ? jobs : repo_ + "/" + jobs;
    EXPECT_EQ(r.err, "error: jobs directory path too long: '" + full + "' is " + std::to_string(full.size()) +
                         " bytes; the paths of its files must stay within the system's limit of 4096 bytes (the "
                         "NUL included), which leaves the directory at most " +
                         std::to_string(PATH_MAX - 2 - kLongestName.size()) + " bytes\n");
    EXPECT_EQ(r.out.find("diffing against"), std::string::npos) << r.out;
  }
  EXPECT_EQ(absolute.size(), 4085u);
  EXPECT_FALSE(std::filesystem::exists(root_ / "far"));

  // Too long whole for the later phases, and too long in one part for
  // every phase: named with the system's words, never as missing.
  const std::vector<std::pair<std::string, std::vector<const char*>>> cases = {
      {path_of_length(PATH_MAX + 10), {"classify-and-build-vex-jobs", "apply-verdicts-and-finalize", "consolidate"}},
      {"J/" + std::string(NAME_MAX + 1, 'j'),
       {"prepare", "classify-and-build-vex-jobs", "apply-verdicts-and-finalize", "consolidate"}}};
  for (const auto& [jobs, commands] : cases) {
    SCOPED_TRACE(jobs.size());
    for (const char* command : commands) {
      SCOPED_TRACE(command);
      const Outcome r = phase(command, jobs);
      EXPECT_EQ(r.code, 1);
      EXPECT_NE(r.err.find("[Errno 36] File name too long: '" + jobs + "'"), std::string::npos) << r.err;
      for (const char* wrong : {"not found", "Phase 1", "missing"}) {
        EXPECT_EQ((r.out + r.err).find(wrong), std::string::npos) << wrong;
      }
    }
  }
}

// A JSON file of the jobs directory that is not UTF-8 is named, as one that
// is not JSON is.
TEST_F(JobsDirNames, AJsonFileThatIsNotUtf8IsNamed) {
  ASSERT_EQ(phase("prepare", "J").code, 0);
  ASSERT_EQ(phase("classify-and-build-vex-jobs", "J").code, 0);
  const std::string made = root_ / "made";
  std::filesystem::copy(repo_ + "/J", made, std::filesystem::copy_options::recursive);
  struct Case {
    std::string file;
    std::string command;
  };
  for (const Case& c : std::vector<Case>{{"manifest.json", "classify-and-build-vex-jobs"},
                                         {"diff_by_file.json", "consolidate"},
                                         {"consolidated_findings_snapshot.json", "apply-verdicts-and-finalize"},
                                         {"vex_jobs/manifest.json", "apply-verdicts-and-finalize"},
                                         {"drift_intent.json", "apply-verdicts-and-finalize"}}) {
    SCOPED_TRACE(c.file);
    std::filesystem::remove_all(repo_ + "/J");
    std::filesystem::copy(made, repo_ + "/J", std::filesystem::copy_options::recursive);
    zelvo::testing::write_file(repo_ + "/J/" + c.file, "{\"requested\": \"\xff\"}");
    const Outcome r = phase(c.command, "J");
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("DecodeError: 'utf-8' codec can't decode byte 0xff in position 15: invalid start byte in 'J/" +
                         c.file + "'"),
              std::string::npos)
        << r.err;
  }
}

}  // namespace
}  // namespace zelvo::e2e::jobs_dir_names
