/*
 * Replays positioning fixtures and locates one file's section in a unified diff. sections_of
 * splits a diff at its "diff --git" lines, and new_side_path reads each section's path from its
 * "+++", rename or copy lines, or else from its header (header_path); extract_file_diff matches
 * those paths against the wanted file. check_fixture runs contracts::calculate on a fixture's
 * snippet and reported line, builds parameters with the platform's adapter, and compares the
 * outcome with the expected values by exact numeric equality.
 */
#include "skill/position_check.h"

#include <cmath>
#include <cstdint>
#include <vector>

#include "base/diff_text.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/json.h"
#include "base/path.h"
#include "base/text.h"
#include "contracts/adapters.h"
#include "contracts/anchor_mapper.h"

namespace zelvo::skill {

using base::Value;
using contracts::PositionStatus;

// Diff sections --------------------------------------------------------------

namespace {

// Undoes git's C-style quoting of a path ("\"a/caf\\303\\251.txt\""): the text
// between the quotes with its escapes resolved. `text` begins with the
// opening quote; `used` receives how many bytes the quoted token took (all
// of the text when it has no closing quote).
std::string unquote_c_style(std::string_view text, std::size_t& used) {
  const std::size_t close = base::closing_quote(text, 0);
  // Without a closing quote the body runs to the end and all of the text counts as used; with one,
  // used includes it, so text[used] is the byte after the token.
  const std::size_t body_end = close == std::string_view::npos ? text.size() : close;
  used = close == std::string_view::npos ? text.size() : close + 1;
  return base::unescape_c_style(text.substr(1, body_end - 1));
}

// The path written after "+++ ", "--- ", "rename to " or "copy to ": quoted
// or plain, a trailing tab (git adds one after names with spaces) dropped.
std::string path_token(std::string_view rest) {
  // A quoted path ends at its closing quote, so only a plain path needs its trailing tab removed.
  if (!rest.empty() && rest.front() == '"') {
    std::size_t used = 0;
    return unquote_c_style(rest, used);
  }
  if (!rest.empty() && rest.back() == '\t') rest.remove_suffix(1);
  return std::string(rest);
}

std::string drop_prefix(std::string path, std::string_view prefix) {
  if (base::starts_with(path, prefix)) path.erase(0, prefix.size());
  return path;
}

// The new-side path named by a "diff --git " header alone: "a/P b/P" (the
// only unambiguous plain form) or two quoted or half-quoted tokens.
std::string header_path(std::string_view header) {
  std::string_view rest = header.substr(std::string_view("diff --git ").size());
  // Both tokens quoted: the first is unquoted only to learn its length, and a single space must
  // follow it, else the header names no path.
  if (!rest.empty() && rest.front() == '"') {
    std::size_t used = 0;
    unquote_c_style(rest, used);
    if (used >= rest.size() || rest[used] != ' ') return "";
    return drop_prefix(path_token(rest.substr(used + 1)), "b/");
  }
  if (base::ends_with(rest, "\"")) {
    std::size_t open = rest.rfind(" \"");
    if (open == std::string_view::npos) return "";
    return drop_prefix(path_token(rest.substr(open + 1)), "b/");
  }
  // "a/P b/P": the two halves are the same path.
  if (!base::starts_with(rest, "a/") || rest.size() < 5 || (rest.size() - 3) % 2 != 0) return "";
  std::size_t half = (rest.size() - 3) / 2;
  std::string_view old_side = rest.substr(2, half - 2);
  if (rest.substr(half, 3) != " b/" || rest.substr(half + 3) != old_side) return "";
  return std::string(old_side);
}

struct Section {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// The sections of a diff: each from a "diff --git" line up to the next.
std::vector<Section> sections_of(std::string_view diff) {
  std::vector<Section> out;
  // Line endings are kept, so summing line sizes gives each header's byte offset; text before the
  // first header belongs to no section.
  std::size_t offset = 0;
  base::for_each_line(
      diff,
      [&](std::string_view line) {
        if (base::starts_with(line, "diff --git")) {
          if (!out.empty()) out.back().end = offset;
          out.push_back({offset, diff.size()});
        }
        offset += line.size();
      },
      /*keep_ends=*/true);
  return out;
}

}  // namespace

std::string new_side_path(std::string_view section) {
  std::string header;
  std::optional<std::string> plus, minus, renamed;
  bool first = true;
  bool stop = false;
  base::for_each_line(section, [&](std::string_view line) {
    if (stop) return;
    // The first line is taken as the header whatever it says; when a kind of line repeats, the
    // last one wins.
    if (first) {
      header = std::string(line);
      first = false;
      return;
    }
    if (base::starts_with(line, "@@")) {
      stop = true;  // the file's header lines all come before its first hunk
    } else if (base::starts_with(line, "+++ ")) {
      plus = path_token(line.substr(4));
    } else if (base::starts_with(line, "--- ")) {
      minus = path_token(line.substr(4));
    } else if (base::starts_with(line, "rename to ")) {
      renamed = path_token(line.substr(10));
    } else if (base::starts_with(line, "copy to ")) {
      renamed = path_token(line.substr(8));
    }
  });
  // Precedence: a real "+++" path; then a rename or copy target; then, for "+++ /dev/null" beside
  // a real "---" path, the deleted file's old path, e.g. "--- a/gone.txt" gives "gone.txt"; else
  // the header alone.
  if (plus && *plus != "/dev/null") return drop_prefix(*plus, "b/");
  if (renamed) return *renamed;
  if (plus && minus && *minus != "/dev/null") return drop_prefix(*minus, "a/");  // a deleted file
  // A section with none of these lines, such as a binary change, is named only by its header.
  if (!base::starts_with(header, "diff --git ")) return "";
  return header_path(header);
}

std::string extract_file_diff(std::string_view full_diff, std::string_view file_path) {
  const std::vector<Section> sections = sections_of(full_diff);
  // An empty path skips the exact pass, and in the fallback find("") matches at 0, so the first
  // section is returned, or "" when there is none.
  if (!file_path.empty()) {
    for (const Section& s : sections) {
      std::string_view text = full_diff.substr(s.begin, s.end - s.begin);
      if (new_side_path(text) == file_path) return std::string(text);
    }
  }
  // No section has exactly that path: the first whose header line contains it.
  for (const Section& s : sections) {
    std::string_view text = full_diff.substr(s.begin, s.end - s.begin);
    // Only the header line is searched, so a path that appears just in the section's body never
    // selects it.
    std::string_view header = base::split_lines(text, /*keep_ends=*/true).front();
    if (header.find(file_path) != std::string_view::npos) return std::string(text);
  }
  return "";
}

// Fixtures -------------------------------------------------------------------

Value load_fixture(const std::string& path) {
  Value fixture = base::json_loads(base::read_text_file(path));
  if (!fixture.is_object()) {
    throw base::TypeError("fixture " + base::quoted(path) + " is not a JSON object");
  }
  return fixture;
}

std::string label(const std::string& path) {
  // Worked: "fixtures/github/fixture_01.json" gives "github/fixture_01.json"; "fixture_01.json"
  // has no slash and comes back whole.
  std::string norm = base::normalize_path_text(path);
  std::size_t slash = norm.rfind('/');
  if (slash == std::string::npos) return norm;
  std::string name = norm.substr(slash + 1);
  std::string parent_name(base::base_name(std::string_view(norm).substr(0, slash)));
  if (parent_name.empty()) return name;
  return parent_name + "/" + name;
}

namespace {

bool is_number(const Value& v) { return v.is_number(); }

// Exact numeric equality across the three number kinds.
bool numbers_equal(const Value& a, const Value& b) {
  if (a.is_number_float() && b.is_number_float()) return a.get<double>() == b.get<double>();
  // Float against integer: the float must be finite, whole and within the integer kind's range
  // before the cast, since casting an out-of-range double is undefined; 3.0 equals 3, 3.5 does
  // not, and 1e20 fails the range test.
  if (a.is_number_float() || b.is_number_float()) {
    const Value& f = a.is_number_float() ? a : b;
    const Value& i = a.is_number_float() ? b : a;
    double d = f.get<double>();
    if (!std::isfinite(d) || std::trunc(d) != d) return false;
    if (i.is_number_unsigned()) {
      if (d < 0 || d >= 18446744073709551616.0) return false;
      return static_cast<std::uint64_t>(d) == i.get<std::uint64_t>();
    }
    if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return false;
    return static_cast<std::int64_t>(d) == i.get<std::int64_t>();
  }
  if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
  // Unsigned against signed: a negative value never matches; otherwise both compare as uint64, so
  // a 5 stored either way is equal.
  if (a.is_number_unsigned() || b.is_number_unsigned()) {
    const Value& u = a.is_number_unsigned() ? a : b;
    const Value& s = a.is_number_unsigned() ? b : a;
    std::int64_t signed_value = s.get<std::int64_t>();
    return signed_value >= 0 && static_cast<std::uint64_t>(signed_value) == u.get<std::uint64_t>();
  }
  return a.get<std::int64_t>() == b.get<std::int64_t>();
}

bool number_equals(const Value& expected, std::int64_t got) {
  // A non-number expected value never matches; wrapping `got` as a Value lets an expected 12.0
  // equal a computed 12.
  return is_number(expected) && numbers_equal(expected, Value(got));
}

const Value& required(const Value& fixture, const char* key) {
  // The returned reference points into `fixture`, which must outlive it; a missing key throws
  // KeyError with the key's name.
  auto it = fixture.find(key);
  if (it == fixture.end()) throw base::KeyError(key);
  return *it;
}

std::int64_t integer_of(const Value& v, const char* key) {
  // Floats (even 5.0), booleans and text are rejected, and so is an unsigned value above
  // INT64_MAX, before get<int64_t> could wrap it.
  if (v.is_number_integer() && !(v.is_number_unsigned() && v.get<std::uint64_t>() > INT64_MAX)) {
    return v.get<std::int64_t>();
  }
  throw base::TypeError(std::string(key) + " must be an integer, not " + base::repr(v));
}

}  // namespace

bool values_equal(const Value& a, const Value& b) {
  // Numbers are matched before the type test so that 1 and 1.0, stored as different kinds, still
  // compare equal.
  if (is_number(a) && is_number(b)) return numbers_equal(a, b);
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    // Equal sizes plus every key of `a` found in `b` with an equal value mean both hold the same
    // keys, in any order.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !values_equal(it.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!values_equal(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

std::pair<bool, std::string> check_fixture(const std::string& path) {
  const Value fixture = load_fixture(path);
  // The platform must be present but may have any type; only a string selects a parameter builder
  // below.
  const Value& platform = required(fixture, "platform");

  const Value snippet_value = fixture.contains("diff_snippet") ? fixture["diff_snippet"] : Value("");
  if (!snippet_value.is_string()) {
    throw base::TypeError("diff_snippet must be text, not " + base::repr(snippet_value));
  }
  const Value& reported = required(fixture, "reported_line");
  const Value& file_path_value = required(fixture, "file_path");
  if (!file_path_value.is_string()) {
    throw base::TypeError("file_path must be text, not " + base::repr(file_path_value));
  }
  // A fixture fresh from an extractor still has its blank slots: it cannot
  // be classified until a person fills in at least the reported line.
  if (reported.is_null()) return {false, "  reported_line: null (the fixture's blank slots are not filled in)"};
  // A missing reported_line threw at required() above, while a null one returned a failure, so the
  // two are reported differently.
  const std::int64_t reported_line = integer_of(reported, "reported_line");
  const std::int64_t replacement_line_count =
      fixture.contains("replacement_line_count")
          ? integer_of(fixture["replacement_line_count"], "replacement_line_count")
          : 1;

  const contracts::PositionResult position =
      contracts::calculate(snippet_value.get_ref<const std::string&>(), reported_line,
                           file_path_value.get_ref<const std::string&>(), replacement_line_count);

  // The builder of the fixture's own platform; the whole record is handed on.
  std::optional<Value> api_params;
  // A non-string platform, or one with no adapter, leaves the parameters null.
  if (platform.is_string()) {
    if (const auto* builder = contracts::adapters::find_adapter(platform.get_ref<const std::string&>())) {
      api_params = builder->build_params(position, fixture);
    }
  }
  const Value got_params = api_params ? *api_params : Value(nullptr);
  const bool anchored = position.status == PositionStatus::ANCHORED;

  // An absent or null expected_position means the line must not anchor: any other status passes.
  const Value expected = fixture.contains("expected_position") ? fixture["expected_position"] : Value(nullptr);
  if (expected.is_null()) {
    if (anchored) {
      return {false, "  expected: null (not anchored)\n  got:      anchored start_line=" +
                         std::to_string(*position.start_line) + " api_params=" + base::repr(got_params)};
    }
    return {true, "  status=" + contracts::status_text(position.status) + "  reason=" + position.reason};
  }
  if (!expected.is_object()) {
    throw base::TypeError("expected_position must be null or a mapping, not " + base::repr(expected));
  }
  // Both keys are required even when the result is not anchored, so a fixture missing either
  // throws rather than failing.
  const Value& expected_start = required(expected, "start_line");
  const Value& expected_end = required(expected, "end_line");

  if (!anchored) {
    return {false, "  expected: anchored start_line=" + base::text_form(expected_start) +
                       "\n  got:      status=" + contracts::status_text(position.status) +
                       "  reason=" + position.reason};
  }

  std::vector<std::string> mismatches;
  if (!number_equals(expected_start, *position.start_line)) {
    mismatches.push_back("start_line: got " + std::to_string(*position.start_line) + ", expected " +
                         base::text_form(expected_start));
  }
  if (!number_equals(expected_end, *position.end_line)) {
    mismatches.push_back("end_line: got " + std::to_string(*position.end_line) + ", expected " +
                         base::text_form(expected_end));
  }
  const Value expected_params =
      fixture.contains("expected_api_params") ? fixture["expected_api_params"] : Value(nullptr);
  // An absent expected_api_params counts as null, so it matches only when no adapter built
  // parameters.
  if (!values_equal(got_params, expected_params)) {
    mismatches.push_back("api_params:\n    got:      " + base::json_dumps_line(got_params) +
                         "\n    expected: " + base::json_dumps_line(expected_params));
  }
  if (!mismatches.empty()) {
    std::string detail;
    // Joined one per line, each led by two spaces; the api_params entry itself spans three lines.
    for (const std::string& m : mismatches) detail += (detail.empty() ? "  " : "\n  ") + m;
    return {false, detail};
  }
  return {true, "  start_line=" + std::to_string(*position.start_line) +
                    "  end_line=" + std::to_string(*position.end_line)};
}

}  // namespace zelvo::skill
