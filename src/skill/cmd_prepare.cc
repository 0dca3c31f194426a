// The `prepare` subcommand: the working tree's diff against a base revision
// turned into the jobs directory that the host's agent forks work from.
#include "skill/cmd_prepare.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <system_error>

#include "base/errors.h"
#include "base/files.h"
#include "base/fnmatch.h"
#include "base/json.h"
#include "base/path.h"
#include "base/process.h"
#include "base/text.h"
#include "base/value.h"
#include "core/agent_loader.h"
#include "core/channel_setup.h"
#include "core/diff_parser.h"
#include "skill/commands.h"
#include "skill/console.h"
#include "skill/desk_review.h"
#include "skill/drift.h"

namespace zelvo::skill {
namespace {

namespace fs = std::filesystem;
using base::starts_with;

// --- lines ----------------------------------------------------------------------

// Walks a text line by line; a line ends after LF, CR LF or a lone CR.
struct LineCursor {
  std::string_view text;
  std::size_t pos = 0;

  // The next line without its end in `line`, and where it starts and where
  // the line after it starts; false at the end of the text.
  bool next(std::string_view& line, std::size_t& start, std::size_t& after) {
    if (pos >= text.size()) return false;
    start = pos;
    std::size_t j = pos;
    while (j < text.size() && text[j] != '\n' && text[j] != '\r') ++j;
    line = text.substr(pos, j - pos);
    if (j < text.size()) j += (text[j] == '\r' && j + 1 < text.size() && text[j + 1] == '\n') ? 2 : 1;
    pos = after = j;
    return true;
  }
  bool next(std::string_view& line) {
    std::size_t start = 0, after = 0;
    return next(line, start, after);
  }
};

// --- paths in diff headers --------------------------------------------------------

// Git writes a path holding unusual characters (control characters, a double
// quote, a backslash) between double quotes with C-style escapes. Undoes
// that; any other text comes back unchanged.
std::string unquote_path(std::string_view p) {
  if (p.size() < 2 || p.front() != '"' || p.back() != '"') return std::string(p);
  std::string out;
  out.reserve(p.size());
  const std::string_view body = p.substr(1, p.size() - 2);
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c != '\\' || i + 1 >= body.size()) {
      out.push_back(c);
      continue;
    }
    const char e = body[++i];
    switch (e) {
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'v': out.push_back('\v'); break;
      default:
        if (e >= '0' && e <= '7') {
          int v = 0;
          std::size_t k = 0;
          while (k < 3 && i < body.size() && body[i] >= '0' && body[i] <= '7') {
            v = v * 8 + (body[i] - '0');
            ++i;
            ++k;
          }
          --i;
          out.push_back(static_cast<char>(v & 0xFF));
        } else {
          out.push_back(e);  // \" and \\ and anything unknown
        }
    }
  }
  return out;
}

std::string without_prefix(std::string p, std::string_view prefix) {
  if (starts_with(p, prefix)) p.erase(0, prefix.size());
  return p;
}

// A quoted path starting at s[pos]; advances pos past its closing quote.
std::string take_quoted(std::string_view s, std::size_t& pos) {
  std::size_t j = pos + 1;
  while (j < s.size() && s[j] != '"') j += (s[j] == '\\') ? 2 : 1;
  const std::size_t end = std::min(j + 1, s.size());
  std::string q = unquote_path(s.substr(pos, end - pos));
  pos = end;
  return q;
}

// The new-side path of "diff --git a/OLD b/NEW" (`rest` is what follows
// "diff --git ").
std::string header_new_path(std::string_view rest) {
  if (!rest.empty() && rest.front() == '"') {
    std::size_t pos = 0;
    take_quoted(rest, pos);
    std::string_view tail = rest.substr(std::min(pos + 1, rest.size()));
    if (!tail.empty() && tail.front() == '"') {
      std::size_t p2 = 0;
      return without_prefix(take_quoted(tail, p2), "b/");
    }
    return without_prefix(std::string(tail), "b/");
  }
  // Unquoted old side, quoted new side.
  const std::size_t q = rest.find(" \"");
  if (q != std::string_view::npos && rest.back() == '"') {
    std::size_t p2 = 0;
    return without_prefix(take_quoted(rest.substr(q + 1), p2), "b/");
  }
  // "a/P b/P": the two sides are equal (spaces in P allowed).
  if (rest.size() % 2 == 1 && starts_with(rest, "a/")) {
    const std::size_t half = rest.size() / 2;
    const std::string_view left = rest.substr(0, half);
    const std::string_view right = rest.substr(half + 1);
    if (rest[half] == ' ' && starts_with(right, "b/") && left.substr(2) == right.substr(2)) {
      return std::string(right.substr(2));
    }
  }
  const std::size_t b = rest.find(" b/");
  if (b == std::string_view::npos) return without_prefix(std::string(rest), "a/");
  return std::string(rest.substr(b + 3));
}

// The key of one diff section (its text from the "diff --git" line on), or
// nothing when the header is malformed. See build_diff_by_file.
std::optional<std::string> section_key(std::string_view section) {
  LineCursor cursor{section};
  std::string_view header;
  if (!cursor.next(header)) return std::nullopt;
  if (base::py_split_whitespace(header).size() < 4) return std::nullopt;

  std::optional<std::string> plus, rename_to, copy_to;
  std::string_view line;
  while (cursor.next(line)) {
    if (starts_with(line, "@@")) break;  // the hunks begin: no header lines beyond
    if (!plus && starts_with(line, "+++ ")) {
      std::string_view p = line.substr(4);
      if (!p.empty() && p.back() == '\t') p.remove_suffix(1);  // git's mark of a name with a space
      if (p != "/dev/null") plus = without_prefix(unquote_path(p), "b/");
    } else if (!rename_to && starts_with(line, "rename to ")) {
      rename_to = unquote_path(line.substr(10));
    } else if (!copy_to && starts_with(line, "copy to ")) {
      copy_to = unquote_path(line.substr(8));
    }
  }
  if (plus) return plus;
  if (rename_to) return rename_to;
  if (copy_to) return copy_to;
  std::string_view rest = header.substr(std::string_view("diff --git").size());
  if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  return header_new_path(rest);
}

// --- files ------------------------------------------------------------------------

// The JSON text of one string, as the jobs-directory writer gives it.
std::string json_string(std::string_view s) { return base::json_dumps_jobs(base::Value(std::string(s))); }

// Replaces the file's content with the pieces, in order (not atomically).
void write_pieces(const std::string& path, std::initializer_list<std::string_view> pieces) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) base::throw_os_error(errno, path);
  for (std::string_view piece : pieces) {
    while (!piece.empty()) {
      const ssize_t n = ::write(fd, piece.data(), piece.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        ::close(fd);
        base::throw_os_error(err, path);
      }
      piece.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  if (::close(fd) != 0 && errno != EINTR) base::throw_os_error(errno, path);
}

// Creates the jobs directory and any missing parents; an existing directory
// is fine, anything else standing there is an error.
void make_jobs_dir(const std::string& jobs_dir) {
  const std::string path = base::normalize_path_text(jobs_dir);
  if (base::is_directory(path)) return;
  if (base::path_exists(path)) base::throw_os_error(EEXIST, jobs_dir);
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) base::throw_os_error(ec.value(), jobs_dir);
}

// Writes the raw diff into a new file "<tmp>/zelvo_prepare_XXXXXX.diff",
// created exclusively and readable by the owner alone; its absolute path.
std::string write_temp_diff(const std::string& raw) {
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  dir = fs::absolute(dir, ec);
  const std::string templ = (dir / "zelvo_prepare_XXXXXX.diff").string();
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  const int fd = ::mkostemps(buf.data(), 5, O_CLOEXEC);
  if (fd < 0) base::throw_os_error(errno, templ);
  ::close(fd);
  const std::string path(buf.data());
  write_pieces(path, {raw});
  return path;
}

// --- git ------------------------------------------------------------------------

[[noreturn]] void throw_start_error(const std::string& text) {
  if (starts_with(text, "[Errno 2]")) throw base::FileNotFoundError(text);
  if (starts_with(text, "[Errno 13]")) throw base::PermissionError(text);
  if (starts_with(text, "[Errno 20]")) throw base::NotADirectoryError(text);
  throw base::OSError(text);
}

// Git's first message line, for the report of a failed diff.
std::string first_error_line(const base::ProcessResult& r) {
  std::string_view line;
  LineCursor cursor{r.err};
  while (cursor.next(line)) {
    const std::string_view t = base::py_strip(line);
    if (!t.empty()) return std::string(t);
  }
  return "git exited with status " + std::to_string(r.exit_code);
}

[[noreturn]] void throw_decode_error(std::string_view data) {
  std::size_t i = 0;
  while (i < data.size()) {
    const std::size_t at = i;
    const char32_t cp = base::decode_utf8(data, i);
    if (i == at + 1 && cp >= 0x80) {
      char buf[96];
      std::snprintf(buf, sizeof buf, "'utf-8' codec can't decode byte 0x%02x in position %zu",
                    static_cast<unsigned>(static_cast<unsigned char>(data[at])), at);
      throw base::DecodeError(buf);
    }
  }
  throw base::DecodeError("'utf-8' codec can't decode the output of git diff");
}

const char* const kUserPromptLead =
    "Carefully review the code diff for bugs, security issues, performance problems, and code quality "
    "concerns. ";
const char* const kUserPromptRules =
    "\n\nIMPORTANT: Your ONLY task is to review the diff above and output the three-state JSON envelope "
    "(findings | clean | error) per the contract above. Do NOT emit a bare findings array \u2014 that is the "
    "legacy shape and will be rejected as invalid_response_schema. Do NOT use the Agent tool. Do NOT spawn "
    "other agents. Do NOT make any HTTP request to api.anthropic.com or to any other external API. Produce "
    "your output using only the diff text provided above, then write your JSON envelope to the output file "
    "using the Write tool.\n\n";
const char* const kSystemPromptLead = "The code diff above is what you must review. ";

std::optional<std::string> given(const std::optional<std::string>& value) {
  if (value && !value->empty()) return value;
  return std::nullopt;
}

}  // namespace

// --- diff map ---------------------------------------------------------------------

void DiffMap::set(std::string path, std::string section) {
  auto it = index_.find(path);
  if (it != index_.end()) {
    entries_[it->second].second = std::move(section);
    return;
  }
  index_.emplace(path, entries_.size());
  entries_.emplace_back(std::move(path), std::move(section));
}

const std::string* DiffMap::find(std::string_view path) const {
  auto it = index_.find(std::string(path));
  return it == index_.end() ? nullptr : &entries_[it->second].second;
}

std::vector<std::string> DiffMap::keys() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const Entry& e : entries_) out.push_back(e.first);
  return out;
}

DiffMap build_diff_by_file(std::string_view full_diff) {
  DiffMap map;
  std::optional<std::size_t> section_start;
  auto close_section = [&](std::size_t end) {
    if (!section_start) return;
    const std::string_view section = full_diff.substr(*section_start, end - *section_start);
    std::optional<std::string> key = section_key(section);
    if (key && !key->empty()) map.set(std::move(*key), std::string(section));
  };
  LineCursor cursor{full_diff};
  std::string_view line;
  std::size_t start = 0, after = 0;
  while (cursor.next(line, start, after)) {
    if (!starts_with(line, "diff --git")) continue;
    close_section(start);
    section_start = start;
  }
  close_section(full_diff.size());
  return map;
}

std::string diff_map_json(const DiffMap& map) {
  if (map.empty()) return "{}";
  std::string out = "{";
  bool first = true;
  for (const auto& [path, section] : map.entries()) {
    out += first ? "\n  " : ",\n  ";
    first = false;
    out += json_string(path);
    out += ": ";
    out += json_string(section);
  }
  out += "\n}";
  return out;
}

std::string build_tool_scope_constraint(const std::vector<std::string>& diff_files) {
  std::string out =
      "Available tools: Read, Grep, Glob (read-only) plus Write for your output file. Focus your review on the "
      "file paths listed below (the files modified in this PR) and anchor every finding to one of them; "
      "findings against paths outside this list are invalid. You may read other repository paths for "
      "read-only verification where guard_rails.md requires it (missing-symbol claims, cross-file impact).";
  if (diff_files.empty()) return out + "\n\nFiles modified in this PR: (none)";
  out += "\n\nFiles modified in this PR:\n";
  bool first = true;
  for (const std::string& path : diff_files) {
    if (!first) out += '\n';
    first = false;
    out += "  - ";
    out += path;
  }
  return out;
}

std::vector<std::string> git_diff_argv(const std::string& base) {
  return {"git",
          "-c",
          "core.quotePath=false",
          "diff",
          "--no-color",
          "--no-ext-diff",
          "--no-textconv",
          "--src-prefix=a/",
          "--dst-prefix=b/",
          "--end-of-options",
          base,
          "--",
          "."};
}

std::string normalize_line_ends(std::string text) {
  std::size_t r = text.find('\r');
  if (r == std::string::npos) return text;
  std::size_t w = r;
  for (; r < text.size(); ++r) {
    const char c = text[r];
    if (c != '\r') {
      text[w++] = c;
      continue;
    }
    text[w++] = '\n';
    if (r + 1 < text.size() && text[r + 1] == '\n') ++r;
  }
  text.resize(w);
  return text;
}

// --- the command ------------------------------------------------------------------

namespace detail {

zelvo_core::core::ai_client::CompletionResult StubClient::complete(
    const zelvo_core::core::ai_client::CompletionRequest& /*request*/) {
  throw base::RuntimeError("stub \u2014 must not be called in prepare mode");
}

int cmd_prepare(const ParsedOptions& args, const PrepareContext& context) {
  namespace diff_parser = zelvo_core::core::diff_parser;
  namespace agent_loader = zelvo_core::core::agent_loader;

  logging::Log& Log = zelvo_core::core::channel_setup::registry();
  setup_local_logging();

  const std::string base = given(args.base).value_or("main");
  const std::string platform = given(args.platform).value_or("github");
  const std::vector<std::string> patterns = args.files.value_or(std::vector<std::string>{});
  const std::string jobs_dir = args.jobs_dir.value_or("");
  make_jobs_dir(jobs_dir);

  diff_parser::bind();
  agent_loader::bind();

  Log.pipeline().info("[zelvo] prepare  diffing against %s ...", base);

  base::ProcessOptions git_options;
  git_options.cwd = context.repo_root;
  base::ProcessResult git = base::run_process(git_diff_argv(base), git_options);
  if (!git.started) throw_start_error(git.start_error);
  if (git.exit_code != 0) {
    // A failed diff (an unknown revision, no repository) is not "no changes".
    write_stderr("error: git diff against " + base::quoted(base) + " failed: " + first_error_line(git) + "\n");
    return 2;
  }
  if (!base::is_valid_utf8(git.out)) throw_decode_error(git.out);
  const std::string raw_diff = normalize_line_ends(std::move(git.out));

  if (base::is_blank(raw_diff)) {
    Log.pipeline().info("[zelvo] prepare  no changes relative to %s", base);
    return 0;
  }

  const DiffMap diff_map = build_diff_by_file(raw_diff);
  const std::string diff_path = write_temp_diff(raw_diff);

  std::vector<diff_parser::FileChange> parsed = diff_parser::parse_diff_file(diff_path);
  const auto parsed_count = static_cast<std::int64_t>(parsed.size());
  diff_parser::FilterResult filtered = diff_parser::filter_changes(parsed, {});
  parsed = {};
  std::vector<diff_parser::FileChange> kept = std::move(filtered.kept);

  if (!patterns.empty()) {
    std::vector<diff_parser::FileChange> matched;
    for (diff_parser::FileChange& change : kept) {
      for (const std::string& pattern : patterns) {
        if (base::fnmatch(change.file_path, pattern)) {
          matched.push_back(std::move(change));
          break;
        }
      }
    }
    kept = std::move(matched);
    Log.pipeline().info("[zelvo] prepare  %d file(s) matched filters  (%d skipped)",
                        static_cast<std::int64_t>(kept.size()),
                        parsed_count - static_cast<std::int64_t>(kept.size()));
  } else {
    Log.pipeline().info("[zelvo] prepare  %d file(s) to review  (%d excluded)", static_cast<std::int64_t>(kept.size()),
                        static_cast<std::int64_t>(filtered.excluded.size()));
  }
  filtered.excluded.clear();

  if (kept.empty()) {
    Log.pipeline().info("[zelvo] prepare  nothing to review");
    return 0;
  }

  std::vector<agent_loader::Agent> agents =
      agent_loader::load_agents_from_dir(context.agents_dir, std::make_shared<StubClient>(), 4096);
  std::erase_if(agents, [](const agent_loader::Agent& a) { return !is_review_agent(a.name); });

  // The same diff text and user prompt go into every job file: escape them
  // for JSON once.
  const std::string diff_text_json = json_string(agent_loader::build_diff_text(kept));
  std::vector<std::string> diff_files = diff_map.keys();
  std::sort(diff_files.begin(), diff_files.end());  // byte order of UTF-8 is code-point order
  std::string user_prompt = kUserPromptLead;
  user_prompt += agent_loader::detail::REVIEW_INSTRUCTIONS;
  user_prompt += kUserPromptRules;
  user_prompt += build_tool_scope_constraint(diff_files);
  const std::string user_prompt_json = json_string(user_prompt);

  base::Value manifest_agents = base::Value::array();
  for (const agent_loader::Agent& agent : agents) {
    const std::string job_name = agent.name + ".json";
    const std::string output_name = agent.name + "_output.json";
    const std::string job_path = base::join_path_text(jobs_dir, job_name);
    const std::string system_prompt = kSystemPromptLead + agent.definition.system_prompt;
    // The jobs-directory JSON form of {agent_name, system_prompt, diff_text, user_prompt}.
    write_pieces(job_path, {"{\n  \"agent_name\": ", json_string(agent.name), ",\n  \"system_prompt\": ",
                            json_string(system_prompt), ",\n  \"diff_text\": ", diff_text_json,
                            ",\n  \"user_prompt\": ", user_prompt_json, "\n}"});
    base::Value entry = base::Value::object();
    entry["agent"] = agent.name;
    entry["job_file"] = job_path;
    entry["output_file"] = base::join_path_text(jobs_dir, output_name);
    manifest_agents.push_back(std::move(entry));
    Log.pipeline().info("[zelvo] prepare  agent=%s  job=%s  output=%s", agent.name, job_name, output_name);
  }

  write_pieces(base::join_path_text(jobs_dir, DIFF_BY_FILE_FILE), {diff_map_json(diff_map)});
  base::Value manifest = base::Value::object();
  manifest["base"] = base;
  manifest["platform"] = platform;
  manifest["files_reviewed"] = static_cast<std::int64_t>(kept.size());
  manifest["agents"] = std::move(manifest_agents);
  base::write_file(base::join_path_text(jobs_dir, MANIFEST_FILE), base::json_dumps_jobs(manifest));

  prepare_drift_job(jobs_dir, kept, args.intent_file, Log);

  Log.pipeline().info("[zelvo] prepare  done  jobs_dir=%s  agents=%d  files=%d", base::normalize_path_text(jobs_dir),
                      static_cast<std::int64_t>(agents.size()), static_cast<std::int64_t>(kept.size()));
  return 0;
}

}  // namespace detail

int cmd_prepare(const ParsedOptions& args) {
  return detail::cmd_prepare(args, detail::PrepareContext{repo_root(), module_assets_dir() + "/_zelvo/agents"});
}

}  // namespace zelvo::skill
