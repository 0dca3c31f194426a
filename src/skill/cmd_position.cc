// The `position` subcommand: replays positioning fixtures through the
// position calculator and the parameter builders, or classifies one line of
// a real unified diff. It writes plain lines (results on standard output,
// input errors on standard error) and nothing on the log channels.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/controls.h"
#include "base/directory.h"
#include "base/shown_name.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/fnmatch.h"
#include "base/json.h"
#include "base/path.h"
#include "base/text.h"
#include "contracts/adapters.h"
#include "contracts/anchor_mapper.h"
#include "skill/commands.h"
#include "cli/console.h"
#include "skill/desk_review.h"
#include "skill/position_check.h"

namespace zelvo::skill {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPass = "\u2705";
constexpr const char* kFail = "\u274C";
constexpr const char* kNotAnchored = "\u26A0\uFE0F ";

void out_line(const std::string& line) { cli::write_stdout(line + "\n"); }
void err_line(const std::string& line) { cli::write_stderr(line + "\n"); }

// The error_code overload makes a path that cannot be checked count as absent instead of throwing.
bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// Empty text is treated as not given.
bool given(const std::optional<std::string>& text) { return text && !text->empty(); }

// With a platform given, only that platform's directory is searched; otherwise every key from
// platforms() is searched in turn. Names matching fixture_*.json are sorted within each platform,
// and failure details are printed only for failures. The exit is 0 only when all pass, so finding
// no fixtures at all prints 0/0 and also exits 0.
int run_all_fixtures(const std::optional<std::string>& platform) {
  std::vector<std::string> keys = given(platform) ? std::vector<std::string>{*platform} : platforms();
  std::vector<std::string> fixtures;
  for (const std::string& key : keys) {
    const std::string dir = fixtures_dir() + "/" + key;
    // A platform without a fixtures directory adds nothing.
    std::optional<base::Directory> listed;
    // Opening a missing directory throws OSError, which here just skips that platform.
    try {
      listed.emplace(dir);
    } catch (const base::OSError&) {
      continue;
    }
    std::vector<std::string> found;
    for (const std::string& name : listed->names()) {
      if (base::fnmatch(name, "fixture_*.json")) found.push_back(dir + "/" + name);
    }
    std::sort(found.begin(), found.end());
    fixtures.insert(fixtures.end(), found.begin(), found.end());
  }

  std::size_t passed = 0;
  for (const std::string& path : fixtures) {
    auto [ok, detail] = check_fixture(path);
    out_line(std::string(ok ? kPass : kFail) + " " + label(path));
    if (ok) {
      ++passed;
    } else {
      out_line(detail);
    }
  }
  out_line("");
  out_line(std::to_string(passed) + "/" + std::to_string(fixtures.size()) + " passing");
  return passed == fixtures.size() ? 0 : 1;
}

// The path is tried as given first, then under fixtures_dir(). The exit is 2 when neither exists,
// otherwise 0 for a pass and 1 for a failure. The detail is printed either way.
int run_one_fixture(const std::string& fixture) {
  // Path text as the user means it: a trailing "/" or "./" changes nothing.
  std::string path = base::normalize_path_text(fixture);
  if (!exists(path)) {
    // An absolute path stays itself when joined, so it is not looked for again.
    path = (fs::path(fixtures_dir()) / path).string();
    if (!exists(path)) {
      err_line("error: fixture not found: " + base::on_one_line(fixture));
      return 2;
    }
  }
  auto [ok, detail] = check_fixture(path);
  out_line(std::string(ok ? kPass : kFail) + " " + label(path));
  out_line(detail);
  return ok ? 0 : 1;
}

}  // namespace

// The exit is 2 for a missing diff file or a file absent from the diff. It is 1 when the line does
// not anchor and 0 when it anchors, and only the anchored case prints lines and parameters.
int cmd_position_diff(const std::string& diff_path, const std::string& file_path, std::int64_t line,
                      const std::string& platform) {
  // Path text as the user means it: a trailing "/" or "./" changes nothing.
  const std::string path = base::normalize_path_text(diff_path);
  if (!exists(path)) {
    err_line("error: diff file not found: " + base::on_one_line(path));
    return 2;
  }
  const std::string full_diff = base::read_text_file(path);
  const std::string section = extract_file_diff(full_diff, file_path);
  if (section.empty()) {
    err_line("error: '" + base::shown_name(file_path) + "' not found in diff.");
    std::vector<std::string> files;
    // File names come from each "diff --git" header's last field with its b/ prefix dropped. For
    // example, "diff --git a/app.py b/app.py" gives app.py.
    base::for_each_line(full_diff, [&](std::string_view l) {
      if (base::starts_with(l, "diff --git")) {
        std::string last(base::py_split_whitespace(l).back());
        if (base::starts_with(last, "b/")) last.erase(0, 2);
        files.push_back(std::move(last));
      }
    });
    if (!files.empty()) {
      err_line("Files in diff:");
      for (const std::string& f : files) err_line("  " + base::shown_name(f));
    }
    return 2;
  }

  const contracts::PositionResult position = contracts::calculate(section, line, file_path);
  const bool anchored = position.status == contracts::PositionStatus::ANCHORED;
  out_line(std::string(anchored ? kPass : kNotAnchored) + " " + base::shown_name(file_path) + ":" +
           std::to_string(line) +
                     "  [" + platform + "]  status=" + contracts::status_text(position.status));
  out_line("   reason: " + position.reason);
  if (anchored) {
    // When the builder gives no parameters, the line shows JSON null.
    std::optional<base::Value> api_params =
        contracts::adapters::build_params(platform, position, base::Value::object());
    out_line("   start_line=" + std::to_string(*position.start_line) +
                       "  end_line=" + std::to_string(*position.end_line));
    base::JsonStyle pretty;
    pretty.indent = 2;
    out_line("   api_params: " + base::json_dumps(api_params ? *api_params : base::Value(nullptr), pretty));
  }
  return anchored ? 0 : 1;
}

int cmd_position(const ParsedOptions& args) {
  if (given(args.diff)) {
    return cmd_position_diff(*args.diff, args.file.value_or(""), args.line.value_or(0),
                             given(args.platform) ? *args.platform : std::string("github"));
  }
  if (args.all) return run_all_fixtures(args.platform);
  return run_one_fixture(args.fixture.value_or(""));
}

}  // namespace zelvo::skill
