// The orchestrator's procedures followed as the host follows them, on real
// jobs of the built desk_review in a real repository: each fork prompt, its
// placeholders filled in, leads its fork through the whole of its job, and
// the procedure of reviewing a change in parts, its measuring command run
// as written, gives parts that each fit and together cover every file.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "base/testing.h"
#include "base/text.h"
#include "base/value.h"
#include "e2e_support.h"

// A namespace of its own: the test files are compiled together in batches.
namespace zelvo::e2e::orchestrator_procedures {
namespace {

using base::Value;
using zelvo::testing::read_file;
using zelvo::testing::write_file;

std::string orchestrator() { return read_file(zelvo::testing::source_dir() + "/src/skill/orchestrator.md"); }

// The orchestrator's fork prompts: its quoted blocks, each one text with
// its line breaks read as spaces, as the host passes it on.
std::vector<std::string> fork_prompts() {
  std::vector<std::string> prompts;
  bool in_block = false;
  for (const std::string& line : lf_lines(orchestrator())) {
    if (line.starts_with("> ")) {
      if (!in_block) prompts.emplace_back();
      prompts.back() += (in_block ? " " : "") + line.substr(2);
    }
    in_block = line.starts_with("> ");
  }
  return prompts;
}

// The text between `open` and the next `close` after it in `text`; empty
// when there is none.
std::string between(const std::string& text, const std::string& open, const std::string& close) {
  const std::size_t at = text.find(open);
  if (at == std::string::npos) return "";
  const std::size_t from = at + open.size();
  const std::size_t to = text.find(close, from);
  return to == std::string::npos ? "" : text.substr(from, to - from);
}

std::string filled(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [placeholder, value] : values) {
    for (std::size_t at; (at = text.find(placeholder)) != std::string::npos;) text.replace(at, placeholder.size(), value);
  }
  return text;
}

// What a fork that does as `prompt` says reads of its job: the file the
// prompt names, read with the host's Read tool in the pages its line 1
// names until the end line the prompt names, the lines that the prompt
// says go on from the line before joined to it. Checks that the fork can.
struct Read {
  std::string job;   // the file the prompt sends the fork to
  std::string text;  // what it read, continued lines joined
};

Read read_as_prompt_says(const std::string& prompt, const std::string& repo) {
  Read read;
  read.job = between(prompt, "read your job, `", "`");
  // The end line as the prompt gives it, its token still to be learnt.
  const std::string end_form = between(prompt, "until you have read its last line, `", "`");
  const std::string mark = between(prompt, "A line that begins with `", "`");
  // The page size as line 1 gives it, in the words the prompt quotes.
  const std::string pages = between(prompt, "(\"", "\")");
  EXPECT_NE(pages.find("<K>"), std::string::npos) << prompt;
  EXPECT_NE(end_form.find("<token>"), std::string::npos) << prompt;
  EXPECT_FALSE(read.job.empty() || mark.empty()) << prompt;
  if (pages.find("<K>") == std::string::npos || end_form.find("<token>") == std::string::npos || read.job.empty() ||
      mark.empty()) {
    return read;
  }

  // Line 1 alone first, as the prompt says: its page size and its token.
  const std::vector<std::string> file = lf_lines(read_file(repo + "/" + read.job));
  const auto first = read_call(file, 1, 1);
  EXPECT_TRUE(first && first->size() == 1) << read.job << ": line 1 alone is refused";
  if (!first || first->size() != 1) return read;
  const std::string line1 = first->front().substr(first->front().find('\t') + 1);
  std::smatch m;
  const std::regex page_size(std::regex_replace(pages, std::regex("<K>"), "(\\d+)"));
  EXPECT_TRUE(std::regex_search(line1, m, page_size)) << read.job << ": " << line1;
  if (m.empty()) return read;
  const std::size_t k = std::stoul(m[1]);
  const std::size_t token_at = end_form.find("<token>");
  const std::string end_before = end_form.substr(0, token_at);
  const std::string end_after = end_form.substr(token_at + 7);
  const std::string token = between(line1, end_before, end_after);
  EXPECT_FALSE(token.empty()) << read.job << ": line 1 names no end line of the prompt's form: " << line1;
  if (token.empty()) return read;
  const std::string end_line = end_before + token + end_after;
  std::vector<std::string> seen;
  for (std::size_t offset = 1; seen.empty() || seen.back() != end_line; offset += k) {
    const auto call = read_call(file, offset, k);
    EXPECT_TRUE(call && !call->empty()) << read.job << ": the page at line " << offset << " is refused or empty";
    if (!call || call->empty()) return read;
    for (const std::string& shown : *call) {
      if (!seen.empty() && seen.back() == end_line) break;
      seen.push_back(shown.substr(shown.find('\t') + 1));
    }
  }
  EXPECT_EQ(seen.size(), file.size() - (file.back().empty() ? 1 : 0)) << read.job << ": the end line is its last";
  const std::vector<std::string> lines = joined_continuations(seen, mark);
  for (std::size_t i = 0; i < lines.size(); ++i) read.text += (i == 0 ? "" : "\n") + lines[i];
  return read;
}

TEST(OrchestratorProcedures, EachForkPromptLeadsItsForkThroughTheWholeOfItsJob) {
  const auto& [root, repo, home] = RepoWithOneCommit("fork_prompts", "src/main.c", "int main(void) {\n  return 0;\n}\n");
  // A line past the Read tool's cut, and more lines than one page holds.
  std::string text = "int main(void) {\n  const char* s = \"" + std::string(2500, 'q') + "\";\n";
  for (int l = 0; l < 300; ++l) text += "  /* " + words(300, "wide" + std::to_string(l)) + " */\n";
  write_file(repo + "/src/main.c", text + "  return 0;\n}\n");
  write_file(root / "intent.md", "# Change\n\n## Acceptance Criteria\n- " + words(3000, "criterion") + "\n");

  const std::string jobs = "review/jobs";
  const auto prepared = desk_review_in(repo, home, {"prepare", "--jobs-dir", jobs, "--intent-file", root / "intent.md"});
  ASSERT_EQ(prepared.exit_code, 0) << prepared.err;
  const Value manifest = base::json_loads(read_file(repo + "/" + jobs + "/manifest.json"));
  ASSERT_FALSE(manifest["agents"].empty());
  const Value finding{{"file_path", "src/main.c"}, {"line_number", 2},         {"severity", "high"},
                      {"issue", words(2500, "issue")}, {"suggestion", "Shorten"}, {"confidence", 0.9},
                      {"category", "security"},     {"code_replacement", Value::array({"  const char* s = \"q\";"})},
                      {"replacement_line_count", 1}};
  write_file(repo + "/" + manifest["agents"][0]["output_file"].get<std::string>(),
             "{\"status\": \"findings\", \"findings\": [" + base::json_dumps_line(finding) + "]}");
  const auto classified = desk_review_in(repo, home, {"classify-and-build-vex-jobs", "--jobs-dir", jobs});
  ASSERT_EQ(classified.exit_code, 0) << classified.err;
  const Value vex_manifest = base::json_loads(read_file(repo + "/" + jobs + "/vex_jobs/manifest.json"));
  ASSERT_EQ(vex_manifest["jobs"].size(), 1u);

  // Each job as the orchestrator has the host fill in its fork's prompt:
  // the prompt's placeholders, and the JSON job the commands wrote for it.
  struct Job {
    std::map<std::string, std::string> values;
    std::string json_file;
    std::string output_file;
  };
  std::vector<Job> reviewer_jobs, drift_jobs, vex_jobs;
  for (const Value& entry : manifest["agents"]) {
    const std::string output = entry["output_file"].get<std::string>();
    reviewer_jobs.push_back({{{"<agent>", entry["agent"].get<std::string>()}, {"<output_file>", output}},
                             entry["job_file"].get<std::string>(), output});
  }
  const Value drift = base::json_loads(read_file(repo + "/" + jobs + "/drift_job.json"));
  drift_jobs.push_back({{}, jobs + "/drift_job.json", drift["output_file"].get<std::string>()});
  for (const Value& entry : vex_manifest["jobs"]) {
    const std::string output = entry["output_file"].get<std::string>();
    vex_jobs.push_back({{{"<i>", std::to_string(entry["finding_index"].get<std::int64_t>())}, {"<output_file>", output}},
                        entry["job_file"].get<std::string>(), output});
  }

  std::size_t prompts_with_a_job = 0;
  for (const std::string& prompt : fork_prompts()) {
    if (prompt.find("read your job, `") == std::string::npos) continue;  // Nova reads the replies
    ++prompts_with_a_job;
    const std::vector<Job>& its_jobs = prompt.find("<agent>") != std::string::npos ? reviewer_jobs
                                       : prompt.find("<i>") != std::string::npos   ? vex_jobs
                                                                                   : drift_jobs;
    for (Job job : its_jobs) {
      job.values.insert({{"<jobs dir>", jobs}, {"<skill dir>", "skill"}});
      const std::string told = filled(prompt, job.values);
      SCOPED_TRACE(told);
      const Read read = read_as_prompt_says(told, repo);
      // The text form beside the JSON job, every text of the job in it,
      // and the file its reply goes to.
      EXPECT_EQ(read.job, job.json_file.substr(0, job.json_file.size() - 5) + ".txt");
      const Value content = base::json_loads(read_file(repo + "/" + job.json_file));
      for (const char* key : {"system_prompt", "user_prompt", "diff_text"}) {
        if (content.contains(key)) {
          EXPECT_NE(read.text.find(content[key].get<std::string>()), std::string::npos) << key;
        }
      }
      EXPECT_NE(read.text.find("\n" + job.output_file + "\n"), std::string::npos);
      if (job.values.count("<output_file>")) {
        EXPECT_NE(told.find("`" + job.output_file + "`"), std::string::npos);
      }
    }
  }
  EXPECT_EQ(prompts_with_a_job, 3u);  // reviewer, drift, Vex
}

std::string directory_of(const std::string& path) { return path.substr(0, path.rfind('/') + 1); }

// --- reviewing in parts -------------------------------------------------------------------

// The one-line commands of the fenced blocks in the orchestrator's text
// between `open` and the next heading of its level, in order.
std::vector<std::string> commands_between(const std::string& open, const std::string& close) {
  std::vector<std::string> commands;
  bool in_block = false;
  for (const std::string& line : lf_lines(between(orchestrator(), open, close))) {
    const std::string text(base::py_strip(line));
    if (text.starts_with("```")) {
      in_block = !in_block;
      if (in_block) commands.emplace_back();
      continue;
    }
    if (in_block) commands.back() += text;
  }
  return commands;
}

// Runs `command` with bash in `cwd`, with the built programs first on PATH
// and the test's home; its output.
base::ProcessResult shell(const std::string& command, const std::string& cwd, const std::string& home) {
  base::ProcessOptions options;
  options.cwd = cwd;
  options.env = {{"HOME", home}, {"ZELVO_TELEMETRY_OFF", "1"}, {"GIT_CONFIG_GLOBAL", "/dev/null"},
                 {"PATH", binary_dir() + "/bin:" + std::string(std::getenv("PATH"))}};
  return base::run_process({"bash", "-c", command}, options);
}

// The patterns a command printed, one a line, as one text for --files.
std::string patterns_given(const std::string& printed) {
  std::string out;
  for (const std::string& line : lf_lines(printed)) {
    if (!line.empty()) out += (out.empty() ? "" : " ") + line;
  }
  return out;
}

constexpr std::size_t kBound = 250000;

// The path that a text form's line "File: <name> (<kind>)" names: the name
// up to the last " (", a name in double quotes decoded as the JSON string
// it is.
std::string path_of_file_line(const std::string& line) {
  const std::string name = line.substr(6, line.rfind(" (") - 6);
  return name.starts_with('"') ? base::json_loads(name).get<std::string>() : name;
}

TEST(OrchestratorProcedures, ThePartsOfALargeChangeEachFitAndTogetherCoverEveryFile) {
  const auto& [root, repo, home] = RepoWithOneCommit("review_in_parts", "README", "base\n");
  // About 700,000 bytes of change: files of the top directory around two
  // directories that sort between them, a directory with a directory
  // inside, paths a pattern would misread, and one file too large for any
  // part.
  std::vector<std::string> files;
  const auto add = [&](const std::string& path, std::size_t lines) {
    std::string text;
    for (std::size_t l = 0; l < lines; ++l) text += "value_" + std::to_string(l) + " = " + words(50, "x") + "\n";
    write_file(repo + "/" + path, text);
    files.push_back(path);
  };
  for (int i = 0; i < 8; ++i) add("lib/core/mod" + std::to_string(i) + ".py", 250);
  for (int i = 0; i < 4; ++i) add("lib/a" + std::to_string(i) + ".py", 250);
  add("lib/z.py", 250);
  for (int i = 0; i < 12; ++i) add("lib/net/conn" + std::to_string(i) + ".py", 250);
  for (int i = 0; i < 10; ++i) add("tools/t" + std::to_string(i) + ".py", 250);
  add(".editorconfig", 250);
  add(".github/workflows/ci.yml", 250);
  add(".gitignore.py", 250);
  add("tools/odd [1]*?.py", 250);
  add("tools/it's.py", 250);
  add("tools/caf\u00e9 (draft).py", 250);  // a quoted name with a character beyond ASCII
  add("--base=HEAD", 250);  // an option, were it not written as a pattern
  add("zz.py", 250);
  // A path whose File: line is longer than a line of a text form: it goes
  // on over a continued line.
  std::string deep = "deep";
  for (int i = 0; i < 4; ++i) deep += "/" + std::string(250, static_cast<char>('a' + i));
  add(deep + "/long (x).py", 250);
  add("data/huge.py", 5000);
  zelvo::testing::run_git(repo, {"add", "-A"});

  const auto prepare = [&](const std::string& jobs, const std::string& patterns) {
    std::string command = "zelvo desk-review prepare --jobs-dir '" + jobs + "' --base main";
    if (!patterns.empty()) command += " --files " + patterns;
    return shell(command, repo, home);
  };
  const auto largest_text_form = [&](const std::string& jobs) {
    std::string largest;
    std::size_t size = 0;
    const Value manifest = base::json_loads(read_file(repo + "/" + jobs + "/manifest.json"));
    for (const Value& entry : manifest["agents"]) {
      const std::string path = jobs + "/" + entry["agent"].get<std::string>() + ".txt";
      const std::size_t bytes = std::filesystem::file_size(repo + "/" + path);
      if (bytes > size) size = bytes, largest = path;
    }
    return std::make_pair(largest, size);
  };

  const auto whole = prepare("whole", "");
  ASSERT_EQ(whole.exit_code, 0) << whole.err;
  const auto [text_form, size] = largest_text_form("whole");
  ASSERT_GT(size, kBound) << "the change is to be over the bound";

  // The procedure's three commands: measure, group, and the patterns of a
  // part.
  const std::vector<std::string> commands = commands_between("### Reviewing a change in parts", "\n## ");
  ASSERT_EQ(commands.size(), 3u);
  const std::map<std::string, std::string> values = {
      {"<agent>", text_form.substr(6, text_form.size() - 10)}, {"<jobs dir>", "whole"}, {"<SIZE>", std::to_string(size)}};

  // 1. Each file's share: one line a file, directory by directory.
  const base::ProcessResult measured = shell(filled(commands[0], values), repo, home);
  ASSERT_EQ(measured.exit_code, 0) << measured.err;
  std::vector<std::string> directories;
  for (const std::string& line : lf_lines(measured.out)) {
    if (line.empty()) continue;
    const std::size_t first = line.find('\t'), last = line.rfind('\t');
    ASSERT_TRUE(first != last && line.compare(first + 1, 6, "File: ") == 0) << line;
    const std::string directory = line.substr(0, first);
    // A directory met again after another came between is split.
    if (directories.empty() || directories.back() != directory) {
      EXPECT_EQ(std::count(directories.begin(), directories.end(), directory), 0) << directory << "\n"
                                                                                  << measured.out;
      directories.push_back(directory);
    }
  }
  EXPECT_EQ(lf_lines(measured.out).size() - 1, files.size()) << measured.out;

  // 2. and 3. Grouped by the orchestrator's command.
  const base::ProcessResult grouped = shell(filled(commands[1], values), repo, home);
  ASSERT_EQ(grouped.exit_code, 0) << grouped.err;
  const std::vector<std::string> lines = lf_lines(grouped.out);
  ASSERT_FALSE(lines.empty());
  ASSERT_TRUE(lines[0].starts_with("rest ")) << grouped.out;
  std::vector<std::string> left_out;
  std::map<int, std::vector<std::string>> parts;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].empty()) continue;
    const std::string file_line = lines[i].substr(lines[i].find('\t') + 1);
    if (lines[i].starts_with("too large\t")) {
      left_out.push_back(path_of_file_line(file_line));
    } else {
      ASSERT_TRUE(lines[i].starts_with("part ")) << lines[i];
      parts[std::stoi(lines[i].substr(5))].push_back(path_of_file_line(file_line));
    }
  }
  EXPECT_EQ(left_out, std::vector<std::string>{"data/huge.py"});
  EXPECT_GE(parts.size(), 3u);
  // The files of a directory that fits in one part stand in one part.
  std::map<std::string, std::set<int>> parts_of;
  for (const auto& [p, paths] : parts) {
    for (const std::string& path : paths) parts_of[directory_of(path)].insert(p);
  }
  for (const char* directory : {"", "lib/", "lib/core/", "tools/"}) {
    EXPECT_EQ(parts_of[directory].size(), 1u) << "'" << directory << "' is split:\n" << grouped.out;
  }

  // 6. Each part reviewed on its own: its Phase 1, given the patterns the
  // orchestrator's command prints, matches every path of the part and no
  // other, and every text form of it fits.
  std::set<std::string> covered;
  for (const auto& [p, paths] : parts) {
    SCOPED_TRACE("part " + std::to_string(p));
    const base::ProcessResult patterns =
        shell(filled(commands[2], {{"<p>", std::to_string(p)}, {"<jobs dir>", "whole"}}), repo, home);
    ASSERT_EQ(patterns.exit_code, 0) << patterns.err;
    const std::string jobs = "part" + std::to_string(p);
    const auto r = prepare(jobs, patterns_given(patterns.out));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("[zelvo] prepare  " + std::to_string(paths.size()) + " file(s) matched filters"),
              std::string::npos)
        << r.out;
    EXPECT_LE(largest_text_form(jobs).second, kBound);
    // What its reviewers review: the files of its text forms.
    std::vector<std::string> reviewed;
    for (const std::string& line :
         joined_continuations(lf_lines(read_file(repo + "/" + largest_text_form(jobs).first)), "\u21aa")) {
      if (!line.starts_with("File: ")) continue;
      reviewed.push_back(path_of_file_line(line));
      EXPECT_TRUE(covered.insert(reviewed.back()).second) << reviewed.back() << " in two parts";
    }
    std::vector<std::string> given = paths;
    std::sort(given.begin(), given.end());
    std::sort(reviewed.begin(), reviewed.end());
    EXPECT_EQ(reviewed, given);
  }
  // Every file is in a part or named as left out.
  covered.insert(left_out.begin(), left_out.end());
  EXPECT_EQ(covered, std::set<std::string>(files.begin(), files.end()));
}

// --- the lines the host reacts to ---------------------------------------------------------

// Whether the orchestrator quotes `start` whole, as one code span.
bool orchestrator_quotes(const std::string& start) { return orchestrator().find("`" + start + "`") != std::string::npos; }

// The one line of `err`, which is to be all of it.
std::string only_line(const std::string& err) {
  EXPECT_TRUE(!err.empty() && err.back() == '\n' && err.find('\n') == err.size() - 1) << err;
  return err.empty() ? err : err.substr(0, err.size() - 1);
}

// That `r` ended with exit code `code` and one line on standard error that
// begins with `start` and ends with `end`, and that the orchestrator quotes
// `quoted` (the start as it writes it, placeholders and all).
void expect_quoted_line(const base::ProcessResult& r, int code, const std::string& start, const std::string& end,
                        const std::string& quoted) {
  EXPECT_EQ(r.exit_code, code);
  const std::string line = only_line(r.err);
  EXPECT_TRUE(line.starts_with(start) && line.ends_with(end)) << line;
  EXPECT_TRUE(orchestrator_quotes(quoted)) << quoted;
}

// Each failure the orchestrator sends the host back on, run through `zelvo`
// as the host runs it: the line on standard error begins as the orchestrator
// quotes it, ends as it says, and the exit code is the one it names.
TEST(OrchestratorProcedures, TheLinesTheOrchestratorQuotesAreTheLinesZelvoPrints) {
  const auto& [root, repo, home] = RepoWithOneCommit("quoted_lines", "app.py", "print('hello')\n");
  write_file(repo + "/app.py", "print('hello')\nprint(input())\n");
  ASSERT_EQ(shell("zelvo desk-review prepare --jobs-dir J", repo, home).exit_code, 0);

  struct Case {
    std::string what;
    std::string command;
    int code;
    std::string start;   // of the line
    std::string end;     // of the line, placeholders filled in
    std::string quoted;  // as the orchestrator quotes the start, when not as it is ("")
  };
  const std::string finding =
      R"js({"status": "findings", "findings": [{"file_path": "app.py", "line_number": 2, "severity": "high", )js"
      R"js("issue": "Unchecked input", "suggestion": "Check it", "confidence": 0.9, "category": "security", )js"
      R"js("code_replacement": ["print(input().strip())"], "replacement_line_count": 1}]})js";
  write_file(repo + "/J/kai_output.json", "{\"status\": \"clean\", \"summary\": \"caf\xe9\"}");
  const std::string long_dir = (root / "far/") + std::string(4085 - (root / "far/").size(), 'j');
  std::vector<Case> cases = {
      {"a reply that is not UTF-8", "zelvo desk-review classify-and-build-vex-jobs --jobs-dir J", 1,
       "error: desk-review classify-and-build-vex-jobs failed: 'utf-8' codec can't decode ", " in 'J/kai_output.json'", ""},
      {"a jobs directory of 4,085 bytes", "zelvo desk-review prepare --jobs-dir '" + long_dir + "'", 2,
       "error: jobs directory path too long: ", "bytes", ""},
      // The lines any phase may print: another run holds the directory
      // (flock(1) holds it while the phase runs, its own descriptor closed
      // for the child), and a reply larger than zelvo reads.
      {"another run in the jobs directory", "flock -o J zelvo desk-review consolidate --jobs-dir J", 2,
       "error: another run is using the jobs directory ", "'J': wait for it to end", ""},
      {"a reply past the bound", "truncate -s 100M J/kai_output.json && zelvo desk-review consolidate --jobs-dir J", 1,
       "error: desk-review consolidate failed: [Errno 27] File too large: ", "the most that is read)",
       "error: desk-review <subcommand> failed: [Errno 27] File too large: "},
  };
  // A change whose file's name is not UTF-8, and one whose file, not UTF-8
  // text, has a name that holds both quote marks and the words of the
  // line's end: each named in its shown form, which ends where the line does.
  std::vector<std::unique_ptr<RepoWithOneCommit>> changes;
  const auto changed = [&](const std::string& tag, const std::string& name, const std::string& text) {
    const RepoWithOneCommit& other = *changes.emplace_back(std::make_unique<RepoWithOneCommit>(tag, "app.py", "x = 1\n"));
    write_file(other.repo + "/" + name, text);
    zelvo::testing::run_git(other.repo, {"add", "-A"});
    return "cd '" + other.repo + "' && zelvo desk-review prepare --jobs-dir J";
  };
  const std::string decode = "error: desk-review prepare failed: 'utf-8' codec can't decode ";
  cases.push_back({"a file name that is not UTF-8", changed("latin1_name", "caf\xe9.py", "x = 2\n"), 1, decode,
                   "invalid continuation byte (in the diff of \"caf\\xe9.py\")", ""});
  cases.push_back({"a name with both quote marks", changed("quotes_name", "z\" (in the diff of 'a.py", "x = \xff\n"), 1,
                   decode, "invalid start byte (in the diff of \"z\\\" (in the diff of 'a.py\")", ""});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expect_quoted_line(shell(c.command, repo, home), c.code, c.start, c.end, c.quoted.empty() ? c.start : c.quoted);
  }
  EXPECT_TRUE(orchestrator_quotes(" in '<jobs dir>/<agent>_output.json'"));
  // The other line starts of standard error, each with what to do.
  for (const char* other : {"[zelvo-local][tool-audit] agent=<agent> referenced out-of-diff path(s): ",
                            "usage: ", "desk_review <subcommand>: error: "}) {
    EXPECT_TRUE(orchestrator_quotes(other)) << other;
  }
  EXPECT_FALSE(std::filesystem::exists(root / "far"));

  // A verdict that is not UTF-8.
  write_file(repo + "/J/kai_output.json", finding);
  const base::ProcessResult classified = shell("zelvo desk-review classify-and-build-vex-jobs --jobs-dir J", repo, home);
  ASSERT_EQ(classified.exit_code, 0);
  // Its last line on standard output, after the channel prefix, names the
  // listing file that the host reads.
  const std::string naming = "[zelvo] listing  every line above, whole, to read page by page as its line 1 says: ";
  EXPECT_TRUE(classified.out.ends_with(") " + naming + "J/listing.txt\n")) << classified.out;
  EXPECT_TRUE(orchestrator_quotes(naming));
  write_file(repo + "/J/vex_jobs/vex_verdict_0.json", "{\"verdict\": \"caf\xe9\"}");
  const std::string start = "error: desk-review apply-verdicts-and-finalize failed: 'utf-8' codec can't decode ";
  expect_quoted_line(shell("zelvo desk-review apply-verdicts-and-finalize --jobs-dir J", repo, home), 1, start,
                     " in 'J/vex_jobs/vex_verdict_0.json'", start);
  EXPECT_TRUE(orchestrator_quotes(" in '<jobs dir>/vex_jobs/vex_verdict_<i>.json'"));
}

// The path that the error line of a change that is not UTF-8 names, read as
// the orchestrator says: what follows the first " (in the diff of " up to
// the line's last ")", a name in double quotes a JSON string in which \xNN
// also stands for the byte NN.
std::string path_named_by(const std::string& line) {
  const std::string lead = " (in the diff of ";
  const std::size_t at = line.find(lead);
  if (at == std::string::npos || !line.ends_with(")")) return "";
  const std::string name = line.substr(at + lead.size(), line.size() - 1 - at - lead.size());
  if (!name.starts_with('"')) return name;
  std::string path;
  for (std::size_t i = 1; i + 1 < name.size(); ++i) {
    if (name[i] != '\\') {
      path += name[i];
      continue;
    }
    const char e = name[++i];
    if (e == 'x') {
      path += static_cast<char>(std::stoi(name.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else if (e == 'u') {
      path += base::json_loads("\"\\u" + name.substr(i + 1, 4) + "\"").get<std::string>();
      i += 4;
    } else {
      path += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
    }
  }
  return path;
}

// A change with files that are not UTF-8 text (a file's content, a file's
// name, and content under a name that holds both quote marks and the words
// of the line's end): prepare names each in the line the orchestrator
// quotes, and the orchestrator's route, its command run as written and the
// file the error names left out each time, reviews every other file (one
// named with a line feed, one with U+2028, one with NEL and one named like
// an option among them).
TEST(OrchestratorProcedures, TheRouteThatLeavesAFileOutReviewsEveryOtherFile) {
  const auto& [root, repo, home] = RepoWithOneCommit("route", "a.c", "int a;\n");
  const std::vector<std::string> others = {"a.c", "odd\nname.c", "line\u2028sep.c", "next\u0085line.c", "--base=HEAD"};
  const std::vector<std::string> not_text = {"latin1.c", "caf\xe9.py", "z\" (in the diff of 'a.py"};
  for (const std::string& path : others) write_file(repo + "/" + path, "int c;\n");
  for (const std::string& path : not_text) write_file(repo + "/" + path, "int b;\n");
  zelvo::testing::run_git(repo, {"add", "-A"});
  zelvo::testing::run_git(repo, {"commit", "-q", "-m", "more"});
  for (const std::string& path : others) write_file(repo + "/" + path, "int c;\nint c2;\n");
  write_file(repo + "/latin1.c", "int b;\nchar *s = \"caf\xe9\";\n");
  write_file(repo + "/caf\xe9.py", "int b;\nint b2;\n");
  write_file(repo + "/z\" (in the diff of 'a.py", "int b;\nchar *s = \"\xff\";\n");

  // The orchestrator's command that prints every changed path as a pattern.
  const std::vector<std::string> commands = commands_between("## Phase 1: prepare", "\n## ");
  const auto route = std::find_if(commands.begin(), commands.end(),
                                  [](const std::string& c) { return c.find("--name-only -z") != std::string::npos; });
  ASSERT_NE(route, commands.end());
  const base::ProcessResult listed = shell(filled(*route, {{"<BASE>", "main"}}), repo, home);
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  // Each line and the path it spells, as the shell reads it.
  std::map<std::string, std::string> patterns;
  for (const std::string& pattern : lf_lines(listed.out)) {
    if (pattern.empty()) continue;
    EXPECT_TRUE(stays_on_its_line(pattern)) << pattern;
    const base::ProcessResult spelled = shell("printf '%s' " + pattern, repo, home);
    patterns[spelled.out] = pattern;
  }
  ASSERT_EQ(patterns.size(), others.size() + not_text.size()) << listed.out;

  // Prepare, and again without each file the error names, as the
  // orchestrator says, until it succeeds.
  const std::string start = "error: desk-review prepare failed: 'utf-8' codec can't decode ";
  EXPECT_TRUE(orchestrator_quotes("(in the diff of <file>)"));
  std::set<std::string> left_out;
  base::ProcessResult r;
  for (;;) {
    std::string kept;
    for (const auto& [path, pattern] : patterns) {
      if (left_out.count(path) == 0) kept += " " + pattern;
    }
    r = shell("zelvo desk-review prepare --jobs-dir J --base main" + (left_out.empty() ? "" : " --files" + kept),
              repo, home);
    if (r.exit_code == 0 || left_out.size() > not_text.size()) break;
    expect_quoted_line(r, 1, start, ")", start);
    const std::string named = path_named_by(only_line(r.err));
    EXPECT_EQ(patterns.count(named), 1u) << r.err;
    EXPECT_TRUE(left_out.insert(named).second) << r.err;
  }
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(left_out, std::set<std::string>(not_text.begin(), not_text.end()));
  EXPECT_NE(r.out.find("[zelvo] prepare  5 file(s) matched filters  (3 skipped)"), std::string::npos) << r.out;
  const Value manifest = base::json_loads(read_file(repo + "/J/manifest.json"));
  EXPECT_EQ(manifest["files_reviewed"].get<std::int64_t>(), 5);
  EXPECT_EQ(manifest["base"].get<std::string>(), "main");  // no path was taken for an option
  const Value diff_map = base::json_loads(read_file(repo + "/J/diff_by_file.json"));
  for (const std::string& path : others) EXPECT_TRUE(diff_map.contains(path)) << path;
  EXPECT_EQ(diff_map.size(), others.size());
  const Value job = base::json_loads(read_file(repo + "/J/kai.json"));
  EXPECT_EQ(count_of(job["diff_text"].get<std::string>(), "int c2;"), others.size());
  EXPECT_EQ(job["diff_text"].get<std::string>().find("latin1.c"), std::string::npos);
}

}  // namespace
}  // namespace zelvo::e2e::orchestrator_procedures
