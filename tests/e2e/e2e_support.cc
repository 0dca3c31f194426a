/*
 * Implements the end-to-end helpers: finding the built programs, running them with an 80-column
 * width and an optional coreutils timeout, splitting and checking text as its readers would, and
 * setting up and driving an installed desk_review. The run helpers build on one another:
 * desk_review_in and InstalledDeskReview::desk_review add HOME, telemetry off and no global git
 * configuration, then hand the command line to base::run_process. launch instead forks and execs
 * directly, so that it can control the descriptors, signals, file-size limit and environment.
 * read_as_fork reads a job's text form page by page with read_call, checks each line with
 * stays_on_its_line, and splits the result into headings and sections. InstalledDeskReview::SetUp
 * must run before desk_review or launch, since it makes the prefix, repository, home and temporary
 * directories they use.
 */
#include "e2e_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <regex>

#include "base/controls.h"
#include "base/json.h"
#include "base/shown_name.h"
#include "base/testing.h"
#include "base/text.h"
#include "skill/prepare_testing.h"

namespace zelvo::e2e {

std::string binary_dir() {
  // An empty ZELVO_BINARY_DIR counts as unset. The fallback reads the Linux /proc link to this
  // test binary, <build>/tests/e2e_tests, and takes two parent steps up to <build>.
  if (const char* dir = std::getenv("ZELVO_BINARY_DIR"); dir && *dir) return dir;
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path().string();
}

std::string program(const std::string& name) { return binary_dir() + "/bin/" + name; }

namespace {

// The command line run under coreutils' timeout when there is a limit: it
// ends the program with SIGTERM after `seconds`, SIGKILL 5 seconds later.
std::vector<std::string> time_limited(std::vector<std::string> argv, int seconds) {
  // With seconds 30 the line becomes "timeout -k 5 30 <program> ..."; zero or a negative value
  // leaves argv unchanged.
  if (seconds > 0) argv.insert(argv.begin(), {"timeout", "-k", "5", std::to_string(seconds)});
  return argv;
}

}  // namespace

base::ProcessResult run_program(const std::string& name, const std::vector<std::string>& args, RunOptions options) {
  std::vector<std::string> argv = {program(name)};
  argv.insert(argv.end(), args.begin(), args.end());
  base::ProcessOptions po;
  po.cwd = options.cwd;
  po.env = options.env;
  // The default applies only when the key is absent; a caller's COLUMNS is kept as given, even one
  // with no value.
  if (!po.env.count("COLUMNS")) po.env["COLUMNS"] = "80";
  return base::run_process(time_limited(std::move(argv), options.time_limit_seconds), po);
}

base::ProcessResult desk_review_in(const std::string& repo, const std::string& home,
                                   const std::vector<std::string>& args) {
  RunOptions options;
  options.cwd = repo;
  options.env["HOME"] = home;
  // Unlike InstalledDeskReview::desk_review, TMPDIR is not set here, so the program uses the test
  // runner's.
  options.env["ZELVO_TELEMETRY_OFF"] = "1";
  options.env["GIT_CONFIG_GLOBAL"] = "/dev/null";
  return run_program("desk_review", args, options);
}

// Text that ends in a break gives an empty last line ("a\n" gives "a" and ""), and empty text
// gives one empty line. Trace: "a\r\nb\rc" gives "a", "b", "c".
std::vector<std::string> reader_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = 0;  // of the line break at i
    const auto c = static_cast<unsigned char>(text[i]);
    // In UTF-8, NEL takes 2 bytes and U+2028 and U+2029 take 3, hence the lengths below. A length
    // of 0 means no break begins at i.
    if (c == '\n' || c == 0x0B || c == 0x0C || (c >= 0x1C && c <= 0x1E)) length = 1;
    else if (c == '\r') length = i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
    else if (text.substr(i).starts_with("\u0085")) length = 2;
    else if (text.substr(i).starts_with("\u2028") || text.substr(i).starts_with("\u2029")) length = 3;
    if (length == 0) {
      ++i;
      continue;
    }
    lines.emplace_back(text.substr(start, i - start));
    i += length;
    start = i;
  }
  lines.emplace_back(text.substr(start));
  return lines;
}

std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  // Searching again from at + 1 counts overlaps: "aa" occurs twice in "aaa". An empty part matches
  // at every offset up to the end, so it counts text.size() + 1.
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Sizes are in bytes, so they are characters only for an ASCII word. Trace for words(7, "ab"): out
// grows to " ab ab ab" (9 bytes), then drops the leading space and keeps 7 bytes, giving "ab ab
// a".
std::string words(std::size_t chars, const std::string& word) {
  std::string out;
  while (out.size() < chars) out += " " + word;
  return out.substr(1, chars);
}

void init_repo_with_commit(const std::string& dir, const std::string& file, const std::string& text) {
  std::filesystem::create_directories(dir);
  // The branch is named main whatever the git default is; "--" below keeps a file name that starts
  // with a dash from being read as an option.
  testing::run_git(dir, {"init", "-q", "-b", "main"});
  testing::write_file(dir + "/" + file, text);
  testing::run_git(dir, {"add", "--", file});
  testing::run_git(dir, {"commit", "-q", "-m", "first"});
}

bool stays_on_its_line(std::string_view line) {
  for (std::size_t i = 0; i < line.size(); ++i) {
    // Past the end, byte() gives 0, so a multi-byte sequence cut off at the end of the line
    // matches none of the checks below.
    const auto byte = [&](std::size_t k) { return i + k < line.size() ? static_cast<unsigned char>(line[i + k]) : 0; };
    if ((byte(0) < 0x20 && byte(0) != '\t') || byte(0) == 0x7f) return false;
    if (byte(0) == 0xc2 && byte(1) >= 0x80 && byte(1) <= 0x9f) return false;                   // U+0080..U+009F
    if (byte(0) == 0xe2 && byte(1) == 0x80 && byte(2) >= 0xa8 && byte(2) <= 0xae) return false;  // U+2028..U+202E
    if (byte(0) == 0xe2 && byte(1) == 0x81 && byte(2) >= 0xa6 && byte(2) <= 0xa9) return false;  // U+2066..U+2069
  }
  return true;
}

RepoWithOneCommit::RepoWithOneCommit(const std::string& tag, const std::string& file, const std::string& text)
    : root(tag), repo(root / "repo"), home(root / "home") {
  std::filesystem::create_directories(home);
  init_repo_with_commit(repo, file, text);
}

ForkView read_as_fork(const std::string& file_path) {
  const std::string mark = "\u21aa";
  const std::string path = base::on_one_line(file_path);  // as the messages show it
  ForkView view;
  const std::vector<std::string> file = lf_lines(testing::read_file(file_path));
  const auto first_call = read_call(file, 1, 1);
  EXPECT_TRUE(first_call && first_call->size() == 1) << path;
  if (!first_call || first_call->empty()) return view;
  const std::string first = first_call->front().substr(first_call->front().find('\t') + 1);
  std::smatch m;
  const std::regex said(
      "^This job has (\\d+) lines; read all of them in pages of (\\d+) lines .* up to its last line, \"=== END OF JOB "
      "\u00b7 ([0-9a-f]{8}) ===\"\\. Its token is \\3: ");
  EXPECT_TRUE(std::regex_search(first, m, said)) << path << ": " << first;
  if (m.empty()) return view;
  const std::size_t count = std::stoul(m[1]);
  const std::size_t page = std::stoul(m[2]);
  view.token = m[3];
  EXPECT_EQ(count, file.size()) << path;
  EXPECT_LE(page, 2000u) << path;
  std::vector<std::string> seen;
  for (std::size_t offset = 1; offset <= count; offset += page) {
    const auto call = read_call(file, offset, page);
    EXPECT_TRUE(call) << path << ": page at line " << offset << " of " << page << " lines refused";
    if (!call) return view;
    for (const std::string& shown : *call) seen.push_back(shown.substr(shown.find('\t') + 1));
  }
  for (std::size_t i = 0; i < seen.size(); ++i) {
    std::string_view line = seen[i];
    // The length limit counts code points, before a trailing CR is removed.
    EXPECT_LE(base::code_point_count(line), 1000u) << path << ":" << i + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);  // a CR LF line end may stay
    EXPECT_TRUE(stays_on_its_line(line)) << path << ":" << i + 1 << " holds what is not shown escaped: "
                                         << base::on_one_line(line);
    // A long line is cut at a space in the second half of its piece, or at
    // the limit: the piece before a continued one has 500 bytes at least.
    if (i != 0 && line.starts_with(mark)) {
      // The earlier piece's length is in bytes, as stored in seen.
      EXPECT_GE(seen[i - 1].size(), 500u) << path << ":" << i + 1 << " goes on from a line that was not cut";
    }
  }

  const std::vector<std::string> lines = joined_continuations(seen, mark);
  const std::string suffix = " \u00b7 " + view.token + " ===";
  std::string* section = nullptr;
  bool section_begins = false;  // the next line is its section's first
  for (std::size_t i = 0; i < lines.size(); ++i) {
    view.text += (i == 0 ? "" : "\n") + lines[i];
    // Only a line that ends in " · <token> ===" is a heading; a "=== X ===" line without the token
    // stays in its section's text.
    if (i < 2) continue;  // line 1 and the mark's line
    if (lines[i].starts_with("=== ") && lines[i].ends_with(suffix)) {
      view.headings.push_back(lines[i].substr(4, lines[i].size() - 4 - suffix.size()));
      // operator[] creates the section, or reuses it when a heading repeats. Pointers into a
      // std::map stay valid while later entries are inserted.
      section = &view.sections[view.headings.back()];
      section_begins = true;
      continue;
    }
    EXPECT_NE(section, nullptr) << path << ": text before the first heading";
    if (!section) continue;
    // A newline goes between the lines of a section, but not before its first line.
    if (!section_begins) *section += '\n';
    *section += lines[i];
    section_begins = false;
  }
  // The end line: found once, and last.
  EXPECT_EQ(std::count(view.headings.begin(), view.headings.end(), "END OF JOB"), 1) << path;
  EXPECT_EQ(seen.back(), "=== END OF JOB" + suffix) << path;
  // Each section ends with an empty line.
  for (auto& [name, text] : view.sections) {
    if (name == "END OF JOB") continue;
    EXPECT_TRUE(text.ends_with("\n")) << path << ": " << name;
    // After this check each section drops its trailing newline, so callers see its text without
    // the closing empty line.
    if (text.ends_with("\n")) text.pop_back();
  }
  // The reply section: our sentence, then the path, as it is or as a JSON
  // string.
  const std::string& reply = view.sections["WHERE YOUR REPLY GOES"];
  const std::size_t lf = reply.find('\n');
  EXPECT_NE(lf, std::string::npos) << path << ": " << reply;
  if (lf == std::string::npos) return view;
  // The reply section must be exactly two lines: the sentence and the path.
  EXPECT_EQ(reply.find('\n', lf + 1), std::string::npos) << path << ": " << reply;
  const std::string lead = reply.substr(0, lf);
  const std::string where = reply.substr(lf + 1);
  if (lead == "Write your reply with the Write tool to this file (nowhere else):") {
    view.reply_path = where;
  } else {
    EXPECT_TRUE(lead.ends_with("written below as a JSON string, in double quotes. " +
                               std::string(base::JSON_STRING_ESCAPES) +
                               " Write to the path it stands for, with those characters in it:"))
        << path << ": " << lead;
    const base::JsonParse parsed = base::json_parse(where);
    EXPECT_TRUE(parsed.ok && parsed.value.is_string()) << path << ": " << where;
    if (parsed.ok && parsed.value.is_string()) view.reply_path = parsed.value.get<std::string>();
  }
  return view;
}

void InstalledDeskReview::SetUp() {
  namespace fs = std::filesystem;
  // The agents are written under share/zelvo/skill/_zelvo/agents, beside the copied binary.
  fs::create_directories(prefix_ + "/bin");
  fs::create_directories(prefix_ + "/share/zelvo/skill/_zelvo/agents");
  fs::copy_file(program("desk_review"), prefix_ + "/bin/desk_review");
  skill::testing::write_agents(prefix_ + "/share/zelvo/skill/_zelvo/agents");
  for (const std::string& d : {repo_, home_, tmp_}) fs::create_directories(d);
}

base::ProcessResult InstalledDeskReview::desk_review(const std::vector<std::string>& args,
                                                     const std::string& cwd) const {
  std::vector<std::string> argv = {prefix_ + "/bin/desk_review"};
  argv.insert(argv.end(), args.begin(), args.end());
  base::ProcessOptions options;
  // The repository is the default working directory; any other cwd must already exist.
  options.cwd = cwd.empty() ? repo_ : cwd;
  options.env["HOME"] = home_;
  options.env["TMPDIR"] = tmp_;
  options.env["ZELVO_TELEMETRY_OFF"] = "1";
  options.env["GIT_CONFIG_GLOBAL"] = "/dev/null";
  return base::run_process(time_limited(std::move(argv), time_limit_seconds_), options);
}

Outcome InstalledDeskReview::launch(const std::vector<std::string>& args, const Launch& how) const {
  const std::string out_file = root_ / "out.txt";
  const std::string err_file = root_ / "err.txt";
  std::vector<std::string> argv = {prefix_ + "/bin/desk_review"};
  argv.insert(argv.end(), args.begin(), args.end());
  // The environment starts empty (execve is used below), so the child sees only these variables
  // and those in how.env, which override them.
  std::map<std::string, std::string> env = {{"HOME", home_},
                                            {"TMPDIR", tmp_},
                                            {"ZELVO_TELEMETRY_OFF", "1"},
                                            {"GIT_CONFIG_GLOBAL", "/dev/null"},
                                            {"PATH", std::getenv("PATH")}};
  for (const auto& [k, v] : how.env) env[k] = v;
  std::vector<std::string> env_texts;
  for (const auto& [k, v] : env) env_texts.push_back(k + "=" + v);

  const pid_t pid = ::fork();
  if (pid == 0) {
    // Writes to /dev/full fail with ENOSPC, so the program meets a standard output that cannot be
    // written.
    const int out = ::open(how.stdout_full ? "/dev/full" : out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::close(out);
    ::close(err);
    // Closing after dup2 leaves descriptor 1 closed for the program.
    if (how.close_stdout) ::close(1);
    const struct rlimit limit = {how.file_size_limit, how.file_size_limit};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // A disposition set to ignore and a blocked mask both carry across exec, so they are reset
    // here.
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::signal(sig, SIG_DFL);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::alarm(60);
    // The child always runs in the repository; launch takes no cwd.
    if (::chdir(repo_.c_str()) != 0) ::_exit(127);
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    for (auto& s : env_texts) e.push_back(s.data());
    a.push_back(nullptr);
    e.push_back(nullptr);
    ::execve(a[0], a.data(), e.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // out.txt and err.txt are truncated on every launch; out is left empty when standard output went
  // to /dev/full or was closed.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status),
          how.stdout_full || how.close_stdout ? "" : testing::read_file(out_file), testing::read_file(err_file)};
}

}  // namespace zelvo::e2e
