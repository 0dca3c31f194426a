/*
 * Loads reviewer agents from Markdown files that open with a "---" front matter block. Each file
 * is parsed by parse_agent_definition, and duplicate agent names are rejected across the
 * directory. The file also renders parsed diffs into the numbered-gutter text that
 * REVIEW_INSTRUCTIONS describes, and checks single finding items of a reply into ReviewRecords.
 * load_agents_from_dir lists the .md files in sorted order and gives every Agent the same client
 * and max_tokens. build_diff_text joins the rendered text of each file change made by
 * append_change_text. parse_finding_item returns either a record or a rejection reason, using
 * whole_number and the severity and category word sets.
 */
#include "core/agent_loader.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <new>
#include <optional>

#include "base/directory.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/text.h"
#include "core/availability.h"

namespace zelvo_core::core::agent_loader {

namespace fs = std::filesystem;
using zelvo::base::Value;

void bind() { zelvo_core::bind(MODULE); }

namespace detail {
// Describes the diff layout that append_change_text writes and the three reply shapes that
// classify_turn_outcome accepts. The finding keys and words listed are the ones parse_item checks,
// including the severity and category sets below.
const std::string_view REVIEW_INSTRUCTIONS =
    "How to read the diff: each file starts with a line \"File: <path> (<change>)\", followed by its "
    "hunks. Every hunk line starts with its new-file line number (blank for removed lines), a space, "
    "and then the diff line itself: \"+\" added, \"-\" removed, \" \" unchanged context. Cite lines by "
    "that number.\n"
    "\n"
    "Reply contract. Your whole reply is ONE JSON object, the three-state envelope, in exactly one of "
    "these shapes:\n"
    "1. findings: {\"status\": \"findings\", \"findings\": [<finding>, ...], \"summary\": \"<optional "
    "overview>\"}\n"
    "2. clean: {\"status\": \"clean\", \"summary\": \"<what you checked and why nothing needs "
    "raising>\", \"confidence\": <number from 0 to 1>}\n"
    "3. error: {\"status\": \"error\", \"error\": {\"code\": \"<code>\", \"message\": \"<what went "
    "wrong>\"}}, where <code> is one of \"max_iterations_no_verdict\", \"invalid_response_schema\", "
    "\"tool_unavailable\", \"model_refusal\", \"internal_error\". Use it only when you could not review "
    "at all; never to report a problem in the code.\n"
    "Write raw JSON with no prose before or after it. A bare findings array is not a valid reply.\n"
    "\n"
    "Each <finding> is an object with these keys and no others:\n"
    "- \"file_path\" (string, required): the path exactly as it follows \"File:\" in the diff "
    "(a name written there in double quotes is a JSON string: give the path it stands for).\n"
    "- \"line_number\" (integer, required): the new-file line number from the diff's gutter. Anchor "
    "on an added (\"+\") line whenever the problem involves changed code; use a context line only when "
    "the problem is there and the change makes it matter; never a removed line.\n"
    "- \"severity\" (string, required): \"high\" (wrong results, data loss, a security hole or a crash "
    "in realistic use; must be fixed before merging), \"medium\" (a real defect or risk under specific "
    "conditions, or a design problem that will cost noticeably later), \"low\" (a minor problem with a "
    "clear, cheap fix) or \"info\" (worth knowing, no change required).\n"
    "- \"issue\" (string, required): what is wrong and why it matters, with the evidence: the code "
    "involved, the input or sequence of events that triggers it, and the consequence.\n"
    "- \"suggestion\" (string, required): the fix, concretely, in words.\n"
    "- \"confidence\" (number from 0 to 1, required): how sure you are that this is a real problem; "
    "below 0.5, leave the finding out.\n"
    "- \"category\" (string, required): \"architecture\", \"security\", \"performance\" or "
    "\"code-quality\".\n"
    "- \"code_replacement\" (list of strings, optional): the exact new source lines, one string per "
    "line, indentation included, without diff markers, replacing the file's lines from line_number on. "
    "Give it only when the replacement is complete and correct as written; otherwise leave it out.\n"
    "- \"replacement_line_count\" (integer of at least 1, optional; required with code_replacement): "
    "how many existing lines, starting at line_number, the replacement replaces.\n"
    "\n"
    "Rules: report only problems introduced or exposed by this change that a senior engineer would "
    "raise in review; no style preferences, no speculation without evidence, no praise. One finding "
    "per distinct problem; do not restate the same problem on several lines. If nothing is worth "
    "raising, reply with the clean shape.";
}  // namespace detail

namespace {

// Used both for the front matter's severity_default and for the severity and category of each
// finding.
const char* const kSeverities[] = {"high", "medium", "low", "info"};
const char* const kCategories[] = {"architecture", "security", "performance", "code-quality"};

template <std::size_t N>
bool one_of(const std::string& v, const char* const (&set)[N]) {
  return std::find_if(std::begin(set), std::end(set), [&](const char* s) { return v == s; }) != std::end(set);
}

// `text` as a word of `set` is matched: stripped and lower-cased; empty,
// matching none, when it is longer than any word of the set, so that a long
// text is not copied to find that out.
template <std::size_t N>
std::string as_word_of(const std::string& text, const char* const (&set)[N]) {
  // For example, " High " becomes "high". "informational" is longer than "medium", the longest
  // severity, so it comes back empty and one_of rejects it.
  const std::string_view word = zelvo::base::py_strip(text);
  std::size_t longest = 0;
  for (const char* s : set) longest = std::max(longest, std::string_view(s).size());
  if (word.size() > longest) return {};
  return zelvo::base::to_lower_ascii(word);
}

// "sec-review_2" passes; "Sec", "2fa" and an empty name fail.
bool valid_name(std::string_view n) {
  if (n.empty() || n.front() < 'a' || n.front() > 'z') return false;
  return std::all_of(n.begin(), n.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

std::string unquote_value(std::string_view v) {
  // Only a matching outer pair is removed, and nothing inside is unescaped. "'a\"" stays as it is.
  if (v.size() >= 2 && ((v.front() == '"' && v.back() == '"') || (v.front() == '\'' && v.back() == '\'')))
    return std::string(v.substr(1, v.size() - 2));
  return std::string(v);
}

}  // namespace

AgentDefinition parse_agent_definition(std::string_view text, const std::string& source) {
  // Each failure throws a ValueError naming the source. The declared return type only lets the
  // checks read as "return fail(...)".
  auto fail = [&](const std::string& why) -> AgentDefinition {
    throw zelvo::base::ValueError("agent definition " + zelvo::base::quoted(source) + ": " + why);
  };
  // Drops a three-byte leading marker so that the first line can compare equal to "---".
  if (zelvo::base::starts_with(text, "\xEF\xBB\xBF")) text.remove_prefix(3);
  std::vector<std::string_view> lines = zelvo::base::split_lines(text);
  // Trailing white space is allowed on a delimiter line, but leading white space is not, so " ---"
  // does not open the block.
  if (lines.empty() || zelvo::base::py_rstrip(lines[0]) != "---")
    return fail("must open with a front matter block (a line \"---\")");
  std::size_t close = 0;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (zelvo::base::py_rstrip(lines[i]) == "---") {
      close = i;
      break;
    }
  }
  if (close == 0) return fail("front matter is not closed by a line \"---\"");

  AgentDefinition def;
  def.source_path = source;
  std::map<std::string, bool> seen;
  for (std::size_t i = 1; i < close; ++i) {
    std::string_view line = zelvo::base::py_strip(lines[i]);
    if (line.empty() || line.front() == '#') continue;
    // The line is split at its first colon, so "description: a: b" gives the value "a: b".
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return fail("front matter line without \"key: value\": " + zelvo::base::quoted(line));
    std::string key(zelvo::base::py_strip(line.substr(0, colon)));
    std::string value = unquote_value(zelvo::base::py_strip(line.substr(colon + 1)));
    // A key given twice fails even when both values are the same.
    if (seen[key]) return fail("front matter key " + zelvo::base::quoted(key) + " given twice");
    seen[key] = true;
    if (key == "name") {
      def.name = value;
    } else if (key == "description") {
      def.description = value;
    } else if (key == "severity_default") {
      // The value is lower-cased before the check and stored that way: "High" is kept as "high".
      std::string sev = zelvo::base::to_lower_ascii(value);
      if (!one_of(sev, kSeverities))
        return fail("severity_default must be high, medium, low or info, not " + zelvo::base::quoted(value));
      def.severity_default = sev;
    } else {
      return fail("unknown front matter key " + zelvo::base::quoted(key) +
                  " (known: name, description, severity_default)");
    }
  }
  // A name that is present but empty passes this check and is then rejected by valid_name.
  if (!seen["name"]) return fail("front matter lacks \"name\"");
  if (!valid_name(def.name))
    return fail("name must be lower-case letters, digits, '-' or '_', starting with a letter, not " +
                zelvo::base::quoted(def.name));

  std::string body;
  // The body is every line after the closing delimiter, joined with '\n' and then stripped.
  for (std::size_t i = close + 1; i < lines.size(); ++i) {
    body += lines[i];
    body += '\n';
  }
  def.system_prompt = std::string(zelvo::base::py_strip(body));
  if (def.system_prompt.empty()) return fail("the body (the agent's system prompt) is empty");
  return def;
}

std::vector<Agent> load_agents_from_dir(const std::string& directory, ai_client::AIClientPtr client,
                                        int max_tokens) {
  zelvo_core::bind(MODULE);
  std::optional<zelvo::base::Directory> dir;
  try {
    // Errors from opening the directory are turned into the two errors below.
    dir.emplace(directory);
  } catch (const zelvo::base::NotADirectoryError&) {
    // Something that is not a directory stands there, or stands in the
    // place of one of the path's parents (then the path is not found).
    struct stat st {};
    // If stat succeeds, something that is not a directory exists at the path. Otherwise a parent
    // of the path is not a directory, so the path is reported as not found.
    if (::stat(directory.c_str(), &st) == 0)
      throw zelvo::base::NotADirectoryError("agent definitions path is not a directory: " + directory);
    throw zelvo::base::FileNotFoundError("agent definitions directory not found: " + directory);
  } catch (const zelvo::base::OSError& e) {
    // Memory failures propagate unchanged; any other OS error is reported as a missing directory.
    if (zelvo::base::is_memory_failure(e)) throw;
    // Missing, or out of reach all the same.
    throw zelvo::base::FileNotFoundError("agent definitions directory not found: " + directory);
  }

  std::vector<std::string> files;
  for (std::string& name : dir->names()) {
    // A file is kept only if its name is longer than ".md", does not start with a dot, and it is a
    // regular file once links are followed.
    if (name.size() > 3 && zelvo::base::ends_with(name, ".md") && name.front() != '.' &&
        dir->kind_of(name, /*follow_links=*/true) == zelvo::base::Directory::Kind::kRegular)
      files.push_back(std::move(name));
  }
  // Sorting makes the agent order, and which file a duplicate error names first, depend only on
  // the file names.
  std::sort(files.begin(), files.end());

  std::vector<Agent> agents;
  std::map<std::string, std::string> source_of;
  for (const std::string& name : files) {
    std::string path = (fs::path(directory) / name).string();
    AgentDefinition def = zelvo::base::naming_memory_failure(
        path, [&] { return parse_agent_definition(zelvo::base::read_text_file(path), path); });
    // it->second is the earlier file in sorted order. If a.md and b.md both declare "sec", the
    // error cites a.md and then b.md.
    auto [it, inserted] = source_of.emplace(def.name, path);
    if (!inserted)
      throw zelvo::base::ValueError("duplicate agent name " + zelvo::base::quoted(def.name) + " in " +
                                    zelvo::base::quoted(it->second) + " and " + zelvo::base::quoted(path));
    Agent a;
    a.name = def.name;
    a.definition = std::move(def);
    // Every agent shares this one client and the same max_tokens.
    a.client = client;
    a.max_tokens = max_tokens;
    agents.push_back(std::move(a));
  }
  return agents;
}

std::string build_diff_text(const std::vector<diff_parser::FileChange>& changes) {
  zelvo_core::bind(MODULE);
  std::string out;
  // Room for the hunk lines (text, sigil, gutter and line end) up front, so
  // that a large diff is not copied over and over as the text grows.
  std::size_t room = 0;
  for (const diff_parser::FileChange& c : changes) {
    room += c.file_path.size() + c.old_path.size() + 64;
    for (const auto& h : c.hunks) {
      room += h.header.size() + 1;
      for (const auto& l : h.lines) room += l.text_size + 16;
    }
  }
  out.reserve(room);
  for (const diff_parser::FileChange& c : changes) {
    // Files are separated by one blank line; nothing comes before the first file.
    if (!out.empty()) out += "\n\n";
    append_change_text(out, c);
  }
  return out;
}

void append_change_text(std::string& out, const diff_parser::FileChange& c) {
  zelvo_core::bind(MODULE);
  // Writes the "File: <path> (<change>)" line that the instructions tell the model to quote.
  // Renames and copies show the old path in place of the change kind.
  out += "File: " + c.file_path + " (";
  switch (c.kind) {
    case diff_parser::ChangeKind::Renamed: out += "renamed from " + c.old_path; break;
    case diff_parser::ChangeKind::Copied: out += "copied from " + c.old_path; break;
    default: out += std::string(diff_parser::kind_name(c.kind));
  }
  out += ")";
  if (c.is_binary) out += "\n(binary file, contents not shown)";
  // A mode change is noted only when both modes are known and they differ.
  if (!c.old_mode.empty() && !c.new_mode.empty() && c.old_mode != c.new_mode)
    out += "\n(mode " + c.old_mode + " -> " + c.new_mode + ")";
  if (c.hunks.empty() && !c.is_binary) out += "\n(no content changes)";
  // Gutter wide enough for the largest new-file line number of the file.
  std::int64_t widest = 0;
  // A hunk starting at 998 with 5 lines gives 1003, four digits wide. The gutter is never narrower
  // than 4, and reaches 5 from 10000 on.
  for (const auto& h : c.hunks) widest = std::max(widest, h.new_start + h.new_count);
  std::size_t width = std::max<std::size_t>(4, std::to_string(widest).size());
  for (const auto& h : c.hunks) {
    out += '\n';
    out += h.header;
    for (const auto& l : h.lines) {
      out += '\n';
      // Marker lines are written after a backslash, with no gutter and no line number.
      if (l.kind == '\\') {
        out += '\\';
        out += c.text(l);
        continue;
      }
      // Appended piece by piece: this runs once per diff line.
      char num[24];
      std::size_t len = 0;
      if (l.new_line) len = static_cast<std::size_t>(std::to_chars(num, num + sizeof num, *l.new_line).ptr - num);
      // If a number is wider than the gutter, min keeps the padding at zero rather than letting
      // the subtraction wrap around.
      out.append(width - std::min(width, len), ' ');
      out.append(num, len);
      out += ' ';
      out += l.kind;
      out += c.text(l);
    }
  }
}

// Integer values pass as they are; unsigned values above the int64 range give nothing. A finite,
// integral float below 9e15 in magnitude is converted: 3.0 gives 3, while 2.5 and 1e16 give
// nothing. Any other kind, such as a string, gives nothing.
std::optional<std::int64_t> whole_number(const Value& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9e15) return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

namespace {

// A value as a rejection reason shows it: a short scalar in quoted form,
// anything else by its kind.
std::string shown(const Value& v) { return zelvo::base::shown_value(v); }

// Why an item is rejected; nothing when it is kept.
using Rejection = std::optional<std::string>;

// Fields are checked in a fixed order and the first failure is returned. On rejection r is left
// partly filled, and parse_finding_item discards it.
Rejection parse_item(const Value& item, const std::string& agent_key, const std::string& severity_default,
                     ReviewRecord& r) {
  if (!item.is_object()) return "the item is " + shown(item) + ", not an object";
  r.agent_name = agent_key;

  auto fp = item.find("file_path");
  if (fp == item.end()) return "file_path is missing";
  if (!fp->is_string()) return "file_path must be a text, not " + shown(*fp);
  // The path is stored stripped; a path that is blank after stripping is rejected.
  r.file_path = std::string(zelvo::base::py_strip(fp->get_ref<const std::string&>()));
  if (r.file_path.empty()) return "file_path is blank";

  auto ln = item.find("line_number");
  if (ln == item.end()) return "line_number is missing";
  auto line = whole_number(*ln);
  // Values such as 0, -3, 2.5 or "12" are rejected.
  if (!line || *line < 1) return "line_number must be a whole number of at least 1, not " + shown(*ln);
  r.line_number = *line;

  auto sev = item.find("severity");
  // A missing or null severity takes the agent's default. A string is normalised through
  // as_word_of, so "critical" is rejected.
  if (sev == item.end() || sev->is_null()) {
    r.severity = severity_default;
  } else {
    if (sev->is_string()) r.severity = as_word_of(sev->get_ref<const std::string&>(), kSeverities);
    if (!sev->is_string() || !one_of(r.severity, kSeverities))
      return "severity must be high, medium, low or info, not " + shown(*sev);
  }

  auto is = item.find("issue");
  if (is == item.end()) return "issue is missing";
  if (!is->is_string()) return "issue must be a text, not " + shown(*is);
  // A blank issue is rejected, while the suggestion below only has to be a string and may be
  // blank.
  if (zelvo::base::is_blank(is->get_ref<const std::string&>())) return "issue is blank";
  r.issue = is->get<std::string>();

  auto sg = item.find("suggestion");
  if (sg == item.end()) return "suggestion is missing";
  if (!sg->is_string()) return "suggestion must be a text, not " + shown(*sg);
  r.suggestion = sg->get<std::string>();

  auto cf = item.find("confidence");
  if (cf == item.end()) return "confidence is missing";
  // Booleans are not numbers here.
  if (!cf->is_number() || std::isnan(cf->get<double>()))
    return "confidence must be a number from 0 to 1, not " + shown(*cf);
  // Out-of-range values are clamped rather than rejected: 1.7 becomes 1.0 and -0.2 becomes 0.0.
  r.confidence = std::clamp(cf->get<double>(), 0.0, 1.0);

  auto cat = item.find("category");
  if (cat == item.end()) return "category is missing";
  // Normalised like severity: "Code-Quality " is accepted as "code-quality".
  if (cat->is_string()) r.category = as_word_of(cat->get_ref<const std::string&>(), kCategories);
  if (!cat->is_string() || !one_of(r.category, kCategories))
    return "category must be architecture, security, performance or code-quality, not " + shown(*cat);

  auto cr = item.find("code_replacement");
  // A null value is treated as an absent one.
  if (cr != item.end() && !cr->is_null()) {
    if (!cr->is_array()) return "code_replacement must be a list of texts, not " + shown(*cr);
    std::vector<std::string> lines;
    for (const Value& l : *cr) {
      if (!l.is_string())
        return "code_replacement line " + std::to_string(lines.size() + 1) + " must be a text, not " + shown(l);
      lines.push_back(l.get<std::string>());
    }
    r.code_replacement = std::move(lines);
  }

  // 0 is an insertion: the lines go in, none is replaced.
  auto rc = item.find("replacement_line_count");
  // A null value is treated as an absent one; any whole number from 0 up is accepted.
  if (rc != item.end() && !rc->is_null()) {
    auto count = whole_number(*rc);
    if (!count || *count < 0)
      return "replacement_line_count must be a whole number of at least 0, not " + shown(*rc);
    r.replacement_line_count = *count;
  }
  return std::nullopt;
}

}  // namespace

// Wraps parse_item. An exception thrown while reading the item becomes an "unreadable value"
// rejection, except memory failures, which propagate. rejection may be null; it is written only
// when the item is rejected.
std::optional<ReviewRecord> parse_finding_item(const Value& item, const std::string& agent_key,
                                               const std::string& severity_default, std::string* rejection) {
  Rejection why;
  ReviewRecord record;
  try {
    why = parse_item(item, agent_key, severity_default, record);
  } catch (const std::exception& e) {
    if (zelvo::base::is_memory_failure(e)) throw;  // no fault of the item
    why = std::string("unreadable value: ") + e.what();
  }
  // The record is returned only when no reason was given.
  if (!why) return record;
  if (rejection) *rejection = std::move(*why);
  return std::nullopt;
}

}  // namespace zelvo_core::core::agent_loader
