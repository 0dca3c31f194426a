// The position command: the fixture comparison rules, the diff section
// picker, and the command as a user runs it (the built desk_review in a
// temporary git repository).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/json.h"
#include "base/process.h"
#include "base/testing.h"
#include "skill/position_check.h"

namespace zelvo::skill {
namespace {

using base::Value;
using zelvo::testing::TempDir;
using zelvo::testing::write_file;

// A diff section with one hunk: new line 10 context, 11 added, old 11 removed
// (new 12 context after it), and a pure addition further down.
constexpr const char* kSnippet =
    "diff --git a/app.py b/app.py\n"
    "--- a/app.py\n"
    "+++ b/app.py\n"
    "@@ -10,3 +10,3 @@\n"
    " keep()\n"
    "-old()\n"
    "+new()\n"
    " tail()\n"
    "@@ -40,0 +41,5 @@\n"
    "+a()\n";

Value fixture(const std::string& platform, int reported_line) {
  Value f = Value::object();
  f["platform"] = platform;
  f["file_path"] = "app.py";
  f["diff_snippet"] = kSnippet;
  f["reported_line"] = reported_line;
  f["replacement_line_count"] = 1;
  return f;
}

std::pair<bool, std::string> check(const Value& f) {
  TempDir dir("fx");
  const std::string path = dir / "fixture_01.json";
  write_file(path, base::json_dumps_fixture(f));
  return check_fixture(path);
}

// With no anchor expected, a line whose status is not anchored passes, and the detail gives that
// status and its reason, whatever expected_api_params holds.
TEST(CheckFixture, ExpectedNullPassesForEveryStatusThatDoesNotAnchor) {
  struct Case {
    int line;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {10, "  status=PositionStatus.CONTEXT_LINE  reason=line 10 is a context (' ') line \u2014 not anchorable"},
      {40, "  status=PositionStatus.OUT_OF_HUNK  reason=line 40 does not appear in any diff hunk"},
  };
  for (const Case& c : cases) {
    Value f = fixture("github", c.line);
    f["expected_position"] = nullptr;
    // The pass shows that api parameters are not compared when no anchor is expected.
    f["expected_api_params"] = Value::parse(R"({"path": "whatever", "line": 99})");  // ignored
    EXPECT_EQ(check(f), std::make_pair(true, c.detail)) << c.line;
  }
  // Old line 11 is removed; new line 11 is the added one, so ask about a
  // removed line whose number no new line shares.
  Value removed = fixture("bitbucket", 11);
  removed["diff_snippet"] = "@@ -10,3 +10,1 @@\n keep()\n-old()\n-older()\n";
  removed.erase("expected_position");  // missing counts as null
  EXPECT_EQ(check(removed),
            std::make_pair(true, std::string("  status=PositionStatus.REMOVED_LINE  reason=line 11 is a removed "
                                             "('-') line in the old file")));
}

TEST(CheckFixture, ExpectedNullFailsWhenTheLineAnchors) {
  Value f = fixture("github", 11);
  f["expected_position"] = nullptr;
  EXPECT_EQ(check(f), std::make_pair(false, std::string("  expected: null (not anchored)\n"
                                                        "  got:      anchored start_line=11 api_params={'path': "
                                                        "'app.py', 'side': 'RIGHT', 'line': 11}")));
  f["platform"] = "sourcehut";  // no builder: no parameters
  EXPECT_EQ(check(f).second, "  expected: null (not anchored)\n  got:      anchored start_line=11 api_params=None");
}

// With 3 replacement lines starting at 11 the end is 11 + 3 - 1 = 13, and the github parameters
// gain start_side and start_line because the range spans several lines; 13.0 matches 13.
TEST(CheckFixture, ApiParamsCompareByValueWhateverTheKeyOrder) {
  Value f = fixture("github", 11);
  f["replacement_line_count"] = 3;
  f["expected_position"] = Value::parse(R"({"end_line": 13, "start_line": 11})");
  f["expected_api_params"] = Value::parse(
      R"({"start_side": "RIGHT", "line": 13.0, "start_line": 11, "side": "RIGHT", "path": "app.py"})");
  EXPECT_EQ(check(f), std::make_pair(true, std::string("  start_line=11  end_line=13")));

  // Inside a hunk, so an integral float on the expected side is the same line.
  f["expected_position"] = Value::parse(R"({"start_line": 11.0, "end_line": 13})");
  EXPECT_TRUE(check(f).first);
}

// Each mismatch gets its own line, in the order start_line, end_line, api_params; the string "11"
// differs from the number 11 even though both print as 11, and api_params are shown as JSON here.
TEST(CheckFixture, MismatchesAreListedInOrder) {
  Value f = fixture("github", 11);
  f["expected_position"] = Value::parse(R"({"start_line": 12, "end_line": "11"})");
  f["expected_api_params"] = Value::parse(R"({"path": "app.py", "side": "RIGHT", "line": 11.5})");
  EXPECT_EQ(check(f), std::make_pair(false, std::string("  start_line: got 11, expected 12\n"
                                                        "  end_line: got 11, expected 11\n"
                                                        "  api_params:\n"
                                                        "    got:      {\"path\": \"app.py\", \"side\": \"RIGHT\", "
                                                        "\"line\": 11}\n"
                                                        "    expected: {\"path\": \"app.py\", \"side\": \"RIGHT\", "
                                                        "\"line\": 11.5}")));
}

// A null expected_api_params fails against the bitbucket "inline" object that is built, but
// matches when the platform builds nothing.
TEST(CheckFixture, ANullExpectationDiffersFromBuiltParameters) {
  Value f = fixture("bitbucket", 11);
  f["expected_position"] = Value::parse(R"({"start_line": 11, "end_line": 11})");
  f["expected_api_params"] = nullptr;
  EXPECT_EQ(check(f), std::make_pair(false, std::string("  api_params:\n"
                                                        "    got:      {\"inline\": {\"path\": \"app.py\", \"to\": 11}}\n"
                                                        "    expected: null")));
  f["platform"] = "sourcehut";  // nothing built, nothing expected
  EXPECT_TRUE(check(f).first);
}

// A replacement of 0 lines (an insertion) anchors with its end one line
// above its start: no platform takes that range, so no parameters are built
// and a fixture expecting none passes.
TEST(CheckFixture, AZeroLineReplacementAnchorsWithoutParameters) {
  // The end is start + 0 - 1 = 10 for each of the three platforms.
  for (const char* platform : {"github", "gitlab", "bitbucket"}) {
    Value f = fixture(platform, 11);
    f["replacement_line_count"] = 0;
    f["expected_position"] = Value::parse(R"({"start_line": 11, "end_line": 10})");
    f["expected_api_params"] = nullptr;
    EXPECT_EQ(check(f), std::make_pair(true, std::string("  start_line=11  end_line=10"))) << platform;
  }
}

// Expecting an anchor on the context line fails, and the got line carries the status and reason
// instead of a position.
TEST(CheckFixture, ExpectedAnchorThatDoesNotAnchor) {
  Value f = fixture("github", 10);
  f["expected_position"] = Value::parse(R"({"start_line": 10, "end_line": 10})");
  EXPECT_EQ(check(f), std::make_pair(false, std::string("  expected: anchored start_line=10\n"
                                                        "  got:      status=PositionStatus.CONTEXT_LINE  reason=line 10 "
                                                        "is a context (' ') line \u2014 not anchorable")));
}

TEST(CheckFixture, GitLabParametersCarryTheFixturesShas) {
  Value f = fixture("gitlab", 43);  // inferred from the pure-addition hunk
  f["posted_base_sha"] = "b";
  f["posted_head_sha"] = "h";
  f["expected_position"] = Value::parse(R"({"start_line": 43, "end_line": 43})");
  f["expected_api_params"] = Value::parse(R"({"position_type": "text", "base_sha": "b", "head_sha": "h",
      "start_sha": "", "new_path": "app.py", "old_path": "app.py", "new_line": 43})");
  // The streamed message calls check a second time, only when the expectation fails.
  EXPECT_TRUE(check(f).first) << check(f).second;
}

// A missing diff_snippet acts as empty text, so no line is in a hunk; a missing
// replacement_line_count acts as 1, so end_line equals start_line.
TEST(CheckFixture, OptionalKeysTakeTheirDefaults) {
  Value f = fixture("github", 11);
  f.erase("diff_snippet");  // "": nothing anchors
  f.erase("replacement_line_count");
  EXPECT_EQ(check(f).second, "  status=PositionStatus.OUT_OF_HUNK  reason=line 11 does not appear in any diff hunk");
  Value g = fixture("github", 11);
  g.erase("replacement_line_count");  // 1
  g["expected_position"] = Value::parse(R"({"start_line": 11, "end_line": 11})");
  g["expected_api_params"] = Value::parse(R"({"path": "app.py", "side": "RIGHT", "line": 11})");
  EXPECT_TRUE(check(g).first);
}

// A null reported_line ends the check as a failure with this note instead of raising or
// classifying anything.
TEST(CheckFixture, AnUnfilledFixtureFailsInsteadOfRunning) {
  Value f = fixture("github", 11);
  f["reported_line"] = nullptr;
  EXPECT_EQ(check(f), std::make_pair(false, std::string("  reported_line: null (the fixture's blank slots are not "
                                                        "filled in)")));
}

// Each required key that is missing raises a KeyError naming that key; a partial or empty
// expected_position also raises KeyError, a string reported_line raises TypeError, and unreadable
// or absent files raise their own errors.
TEST(CheckFixture, BrokenFixturesRaise) {
  for (const char* key : {"platform", "reported_line", "file_path"}) {
    Value f = fixture("github", 11);
    f.erase(key);
    try {
      check(f);
      ADD_FAILURE() << key;
    } catch (const base::KeyError& e) {
      EXPECT_EQ(e.key(), key);
    }
  }
  Value f = fixture("github", 11);
  f["expected_position"] = Value::parse(R"({"start_line": 11})");
  EXPECT_THROW(check(f), base::KeyError);
  f["expected_position"] = Value::object();  // not null, so its lines are required
  EXPECT_THROW(check(f), base::KeyError);
  f = fixture("github", 11);
  f["reported_line"] = "11";
  EXPECT_THROW(check(f), base::TypeError);

  TempDir dir("fx");
  write_file(dir / "bad.json", "{\"platform\": ");
  EXPECT_THROW(check_fixture(dir / "bad.json"), base::DecodeError);
  EXPECT_THROW(check_fixture(dir / "absent.json"), base::FileNotFoundError);
}

// Numbers compare by value across integer and float, large integers exactly; booleans, null and
// strings never equal numbers; objects compare member by member regardless of order, with an extra
// null member making a difference; arrays compare in order.
TEST(ValuesEqual, NumbersByValueMappingsByMembers) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"1", "1.0", true},
      {"-3", "-3.0", true},
      {"18446744073709551615", "18446744073709551615", true},
      {"9007199254740993", "9007199254740992.0", false},  // exact, not through a double
      {"1", "1.5", false},
      {"1", "true", false},
      {"0", "false", false},
      {"0", "null", false},
      {"\"1\"", "1", false},
      {R"({"a": 1, "b": [1, {"c": 2}]})", R"({"b": [1.0, {"c": 2}], "a": 1})", true},
      {R"({"a": 1})", R"({"a": 1, "b": null})", false},
      {"[1, 2]", "[2, 1]", false},
      {"null", "null", true},
  };
  // Each pair is checked both ways, so the comparison must give the same answer in either
  // direction.
  for (const Case& c : cases) {
    EXPECT_EQ(values_equal(Value::parse(c.a), Value::parse(c.b)), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(values_equal(Value::parse(c.b), Value::parse(c.a)), c.equal) << c.b << " vs " << c.a;
  }
}

// The label is the file's parent directory name and file name; empty and "." segments are skipped,
// and a file with no named parent yields just its name.
TEST(Label, ParentNameAndFileName) {
  EXPECT_EQ(label("/repo/packaging/positioning/github/fixture_01.json"), "github/fixture_01.json");
  EXPECT_EQ(label("cases//./gitlab/fixture_02.json"), "gitlab/fixture_02.json");
  EXPECT_EQ(label("fixture_03.json"), "fixture_03.json");
  EXPECT_EQ(label("/fixture_04.json"), "fixture_04.json");
}

// Diff sections ------------------------------------------------------------------

TEST(ExtractFileDiff, AnExactPathWinsOverAnEarlierSubstringMatch) {
  const std::string lib = "diff --git a/lib/a.txt b/lib/a.txt\n--- a/lib/a.txt\n+++ b/lib/a.txt\n@@ -1 +1 @@\n-x\n+y\n";
  const std::string ba = "diff --git a/ba.txt b/ba.txt\n--- a/ba.txt\n+++ b/ba.txt\n@@ -1 +1 @@\n-p\n+q\n";
  const std::string a = "diff --git a/a.txt b/a.txt\n--- a/a.txt\n+++ b/a.txt\n@@ -5 +5 @@\n-1\n+2\n";
  // The lib/a.txt header contains "a.txt" and comes first, and "ba.txt" also contains "a.txt", so
  // the exact path must be preferred over the first substring match.
  const std::string full = lib + ba + a;
  EXPECT_EQ(extract_file_diff(full, "a.txt"), a);
  EXPECT_EQ(extract_file_diff(full, "lib/a.txt"), lib);
  EXPECT_EQ(extract_file_diff(full, "ba.txt"), ba);
  // No section has the path itself: the first header that contains it.
  EXPECT_EQ(extract_file_diff(full, "a.tx"), lib);
  // A path that no header contains, or an empty diff, gives an empty section.
  EXPECT_EQ(extract_file_diff(full, "b.txt"), "");
  EXPECT_EQ(extract_file_diff("", "a.txt"), "");
}

TEST(ExtractFileDiff, LinesEndOnlyAtLineFeeds) {
  // A lone CR or a form feed inside a line does not start a new line, so
  // the text after it is no header; the CR LF endings stay as they are.
  const std::string first =
      "diff --git a/x.c b/x.c\r\n--- a/x.c\r\n+++ b/x.c\r\n@@ -1 +1 @@\r\n-a\rdiff --git a/q.c b/q.c\r\n"
      "+b\fdiff --git a/y.c b/y.c\r\n";
  const std::string second = "diff --git a/y.c b/y.c\r\n+++ b/y.c\r\n@@ -0,0 +1 @@\r\n+z\r";
  EXPECT_EQ(extract_file_diff(first + second, "x.c"), first);
  EXPECT_EQ(extract_file_diff(first + second, "y.c"), second);
  // The q.c header follows a lone CR, so it is no header and q.c has no section.
  EXPECT_EQ(extract_file_diff(first + second, "q.c"), "");
}

// Real git output: renames, deletions, quoted names, names with spaces.
class GitDiffSections : public ::testing::Test {
 protected:
  // The staged change holds a rename with an edit, a deletion, a new file with a non-ASCII name
  // that core.quotePath=true quotes, and two a.txt files in different directories; -M makes git
  // report the rename as such.
  void SetUp() override {
    git({"init", "-q", "-b", "main", "."});
    write_file(repo_ / "old name.txt", "one\ntwo\n");
    write_file(repo_ / "gone.txt", "bye\n");
    write_file(repo_ / "src/a.txt", "s\n");
    write_file(repo_ / "a.txt", "t\n");
    git({"add", "-A"});
    git({"commit", "-q", "-m", "base"});
    git({"mv", "old name.txt", "new name.txt"});
    write_file(repo_ / "new name.txt", "one\ntwo\nthree\n");
    git({"rm", "-q", "gone.txt"});
    write_file(repo_ / "caf\u00e9.txt", "cr\u00e8me\n");
    write_file(repo_ / "src/a.txt", "s2\n");
    write_file(repo_ / "a.txt", "t2\n");
    git({"add", "-A"});
    diff_ = git({"-c", "core.quotePath=true", "diff", "--cached", "--no-color", "--no-ext-diff", "-M",
                 "--src-prefix=a/", "--dst-prefix=b/"});
  }

  // Runs git in the temporary repository through the testing helper; SetUp keeps the diff text it
  // returns.
  std::string git(const std::vector<std::string>& args) { return zelvo::testing::run_git(repo_.path(), args); }

  // Constructed before SetUp runs, so the repository directory already exists for git init.
  TempDir repo_{"git"};
  std::string diff_;
};

// Each section is looked up by its new-side path, and new_side_path must give that same path back,
// unquoted for the escaped name and the new name for the rename.
TEST_F(GitDiffSections, EachFileIsFoundByItsNewSidePath) {
  struct Case {
    std::string path;
    std::string expect_in_section;
  };
  const std::vector<Case> cases = {
      {"new name.txt", "+three"},
      {"gone.txt", "-bye"},
      {"caf\u00e9.txt", "+cr"},  // git quotes this name as octal escapes
      {"a.txt", "+t2"},
      {"src/a.txt", "+s2"},
  };
  for (const Case& c : cases) {
    const std::string section = extract_file_diff(diff_, c.path);
    EXPECT_NE(section.find(c.expect_in_section), std::string::npos) << c.path << "\n" << diff_;
    EXPECT_EQ(new_side_path(section), c.path);
  }
}

// The built program --------------------------------------------------------------

std::string desk_review_program() {
  // ZELVO_BINARY_DIR overrides the location; otherwise the program is found two directories above
  // the running test binary, read through /proc/self/exe.
  if (const char* dir = std::getenv("ZELVO_BINARY_DIR")) return std::string(dir) + "/bin/desk_review";
  // <build>/tests/skill_tests -> <build>/bin/desk_review
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin/desk_review").string();
}

// The exit code and the captured standard output and error of one run.
struct Outcome {
  int code;
  std::string out;
  std::string err;
};

class PositionCommand : public ::testing::Test {
 protected:
  // Tests are skipped when the program is absent; the git repository gives the command a root from
  // which its fixtures directory is found.
  void SetUp() override {
    if (!std::filesystem::exists(desk_review_program())) GTEST_SKIP() << "desk_review is not built";
    base::ProcessOptions options;
    options.cwd = repo_.path();
    ASSERT_EQ(base::run_process({"git", "init", "-q", "."}, options).exit_code, 0);
    std::filesystem::create_directories(repo_ / "work");
  }

  // Runs desk_review position with `args` in the repository's "work" folder.
  Outcome position(std::vector<std::string> args) {
    std::vector<std::string> argv = {desk_review_program(), "position"};
    argv.insert(argv.end(), args.begin(), args.end());
    base::ProcessOptions options;
    // Running from "work" lets relative path arguments resolve there, apart from the repository
    // root where the fixtures live.
    options.cwd = repo_ / "work";
    base::ProcessResult r = base::run_process(argv, options);
    return {r.exit_code, r.out, r.err};
  }

  // The fixtures root inside the temporary repository, where the command looks for fixtures that
  // the working directory does not have.
  std::string fixtures_dir() const { return repo_ / "packaging/zelvo-ci/tests/fixtures/positioning"; }

  void put_fixture(const std::string& rel, const Value& f) {
    write_file(fixtures_dir() + "/" + rel, base::json_dumps_fixture(f));
  }

  static Value passing(const std::string& platform) {
    Value f = fixture(platform, 10);  // a context line, expected not to anchor
    f["expected_position"] = nullptr;
    return f;
  }
  static Value failing(const std::string& platform) {
    Value f = fixture(platform, 11);
    f["expected_position"] = nullptr;
    return f;
  }

  TempDir repo_{"repo"};
};

// Platforms run in the command's own order (github before bitbucket), fixtures by name within each
// platform, and only fixture_NN.json names count; a pass prints only its label while a failure
// adds its detail, and any failure gives exit code 1.
TEST_F(PositionCommand, AllRunsEveryPlatformInOrder) {
  put_fixture("github/fixture_02.json", failing("github"));
  put_fixture("github/fixture_01.json", passing("github"));
  put_fixture("github/notes.json", failing("github"));  // not a fixture name
  put_fixture("bitbucket/fixture_01.json", passing("bitbucket"));
  Outcome r = position({"--all"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out,
            "\u2705 github/fixture_01.json\n"
            "\u274C github/fixture_02.json\n"
            "  expected: null (not anchored)\n"
            "  got:      anchored start_line=11 api_params={'path': 'app.py', 'side': 'RIGHT', 'line': 11}\n"
            "\u2705 bitbucket/fixture_01.json\n"
            "\n"
            "2/3 passing\n");
  EXPECT_EQ(r.err, "");

  // --platform limits the run to one platform; one with no directory gives a 0/0 summary and exit
  // code 0.
  Outcome only = position({"--all", "--platform", "bitbucket"});
  EXPECT_EQ(only.code, 0);
  EXPECT_EQ(only.out, "\u2705 bitbucket/fixture_01.json\n\n1/1 passing\n");
  Outcome none = position({"--all", "--platform", "gitlab"});
  EXPECT_EQ(none.code, 0);
  EXPECT_EQ(none.out, "\n0/0 passing\n");

  // A plain file in a platform's place adds nothing; a link to a directory
  // is listed as the platform's own.
  write_file(fixtures_dir() + "/gitlab", "");
  EXPECT_EQ(position({"--all", "--platform", "gitlab"}).out, "\n0/0 passing\n");
  std::filesystem::remove(fixtures_dir() + "/gitlab");
  // The link makes bitbucket's fixtures appear under the gitlab label.
  std::filesystem::create_directory_symlink(fixtures_dir() + "/bitbucket", fixtures_dir() + "/gitlab");
  EXPECT_EQ(position({"--all", "--platform", "gitlab"}).out, "\u2705 gitlab/fixture_01.json\n\n1/1 passing\n");
}

// An error in a fixture stops the run: the lines already printed stay, the error goes to standard
// error in Python's form, the summary is omitted and the exit code is 1.
TEST_F(PositionCommand, ABrokenFixtureEndsTheRunWithoutACount) {
  put_fixture("github/fixture_01.json", passing("github"));
  Value broken = passing("github");
  broken.erase("file_path");
  put_fixture("github/fixture_02.json", broken);
  Outcome r = position({"--all"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "\u2705 github/fixture_01.json\n");
  EXPECT_EQ(r.err, "KeyError: 'file_path'\n");
}

// A relative fixture path is looked for first under the working directory and then under the
// fixtures root; a single fixture's pass also prints its detail line.
TEST_F(PositionCommand, OneFixtureFromTheWorkingDirectoryOrTheFixturesRoot) {
  Value here = passing("gitlab");
  put_fixture("gitlab/fixture_01.json", failing("gitlab"));
  write_file(repo_ / "work/gitlab/fixture_01.json", base::json_dumps_fixture(here));

  Outcome local = position({"gitlab/fixture_01.json"});  // the working directory's copy wins
  EXPECT_EQ(local.code, 0);
  EXPECT_EQ(local.out,
            "\u2705 gitlab/fixture_01.json\n"
            "  status=PositionStatus.CONTEXT_LINE  reason=line 10 is a context (' ') line \u2014 not anchorable\n");

  std::filesystem::remove(repo_ / "work/gitlab/fixture_01.json");
  Outcome rooted = position({"gitlab/fixture_01.json"});
  EXPECT_EQ(rooted.code, 1);
  EXPECT_EQ(rooted.out.substr(0, rooted.out.find('\n')), "\u274C gitlab/fixture_01.json");
  // A trailing slash names the same file, as it does for any path argument.
  Outcome slashed = position({"gitlab/fixture_01.json/"});
  EXPECT_EQ(slashed.code, 1);
  EXPECT_EQ(slashed.out, rooted.out);

  // A fixture found in neither place gives exit code 2 with the message on standard error only.
  Outcome missing = position({"gitlab/fixture_09.json"});
  EXPECT_EQ(missing.code, 2);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "error: fixture not found: gitlab/fixture_09.json\n");
  // An absolute path is not looked for under the fixtures root.
  Outcome absolute = position({"/gitlab/fixture_01.json"});
  EXPECT_EQ(absolute.code, 2);
  EXPECT_EQ(absolute.err, "error: fixture not found: /gitlab/fixture_01.json\n");
}

TEST_F(PositionCommand, DiffModeClassifiesOneLine) {
  // lib/app.py comes first and its header contains "app.py" too.
  const std::string diff =
      "diff --git a/lib/app.py b/lib/app.py\n+++ b/lib/app.py\n@@ -1 +1 @@\n-q\n+r\n" + std::string(kSnippet);
  write_file(repo_ / "work/change.diff", diff);

  // --file picks the exact app.py section over the earlier lib/app.py one; an anchored line exits
  // 0 and prints its gitlab parameters as indented JSON, with empty SHAs because none are given.
  Outcome added = position({"--diff", "./change.diff", "--file", "app.py", "--line", "11", "--platform", "gitlab"});
  EXPECT_EQ(added.code, 0);
  EXPECT_EQ(added.out,
            "\u2705 app.py:11  [gitlab]  status=PositionStatus.ANCHORED\n"
            "   reason: line 11 is a '+' line in the diff\n"
            "   start_line=11  end_line=11\n"
            "   api_params: {\n"
            "  \"position_type\": \"text\",\n"
            "  \"base_sha\": \"\",\n"
            "  \"head_sha\": \"\",\n"
            "  \"start_sha\": \"\",\n"
            "  \"new_path\": \"app.py\",\n"
            "  \"old_path\": \"app.py\",\n"
            "  \"new_line\": 11\n"
            "}\n");

  // --diff wins over --all and a fixture path; the platform defaults to github.
  Outcome wins = position({"--all", "nowhere.json", "--diff", "change.diff", "--file", "lib/app.py", "--line", "1"});
  EXPECT_EQ(wins.code, 0);
  EXPECT_NE(wins.out.find("[github]"), std::string::npos);
  EXPECT_NE(wins.out.find("\"path\": \"lib/app.py\""), std::string::npos);

  // A trailing slash on the diff path is accepted; a line that does not anchor prints a warning
  // sign and exits 1.
  Outcome context = position({"--diff", "./change.diff/", "--file", "app.py", "--line", "10"});
  EXPECT_EQ(context.code, 1);
  EXPECT_EQ(context.out,
            "\u26A0\uFE0F  app.py:10  [github]  status=PositionStatus.CONTEXT_LINE\n"
            "   reason: line 10 is a context (' ') line \u2014 not anchorable\n");
}

TEST_F(PositionCommand, DiffModeInputErrors) {
  write_file(repo_ / "work/change.diff", kSnippet);
  write_file(repo_ / "work/plain.diff", "--- a/x\n+++ b/x\n@@ -1 +1 @@\n-a\n+b\n");

  // The message shows the path normalised, with "./" and the doubled slash dropped.
  Outcome no_file = position({"--diff", "./sub//absent.diff", "--file", "app.py", "--line", "3"});
  EXPECT_EQ(no_file.code, 2);
  EXPECT_EQ(no_file.err, "error: diff file not found: sub/absent.diff\n");

  // A file missing from the diff gives exit code 2 and a list of the files named by its "diff
  // --git" headers.
  Outcome not_in = position({"--diff", "change.diff", "--file", "main.py", "--line", "3"});
  EXPECT_EQ(not_in.code, 2);
  EXPECT_EQ(not_in.out, "");
  EXPECT_EQ(not_in.err, "error: 'main.py' not found in diff.\nFiles in diff:\n  app.py\n");

  // plain.diff has no "diff --git" header, so the file list is omitted.
  Outcome no_headers = position({"--diff", "plain.diff", "--file", "x", "--line", "1"});
  EXPECT_EQ(no_headers.code, 2);
  EXPECT_EQ(no_headers.err, "error: 'x' not found in diff.\n");
}

}  // namespace
}  // namespace zelvo::skill
