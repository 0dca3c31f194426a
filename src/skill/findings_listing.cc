// The findings listing: one block per consolidated finding on the `cli`
// channel, with its position and the diff lines around its reported line.
#include "skill/findings_listing.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>

#include "base/controls.h"
#include "base/shown_name.h"
#include "base/diff_text.h"
#include "base/errors.h"
#include "base/json.h"
#include "base/marked_text.h"
#include "base/text.h"
#include "contracts/adapters.h"
#include "contracts/anchor_mapper.h"
#include "core/channel_setup.h"
#include "logging/log.h"

namespace zelvo::skill {
namespace {

using base::Value;
using base::starts_with;
namespace models = zelvo_core::comments::models;

// A reviewer's text of several lines (an issue, a suggestion) after a
// field label, written as the INFO line `label` (with a "%s" for the text)
// would write it with the whole text: its first line on the label's line,
// every further one indented to the label's width and marked
// (base::append_marked), so that none can pass for a line of the listing's
// own (a finding's heading, a code block, a Vex mark). Each line goes out
// on its own, with the label's call site, so that a text of many lines is
// never held whole again in its escaped, marked and headed forms.
void info_under_label(logging::Channel& cli, const logging::Template& label, std::string_view text) {
  static constexpr std::string_view kIndent = "                 ";  // "     Suggestion: "
  const auto emit = [&](std::string_view tmpl, std::string line) {
    base::ValueList args;
    args.emplace_back(std::move(line));
    cli.log(logging::INFO, tmpl, label.where, args);
  };
  std::size_t lf = text.find('\n');
  emit(label.text, base::on_one_line(text.substr(0, lf)));
  std::string line;
  while (lf != std::string_view::npos) {
    const std::size_t start = lf + 1;
    lf = text.find('\n', start);
    line.assign(kIndent);
    line += base::OUTSIDE_TEXT_MARK;
    base::append_on_one_line(line, text.substr(start, lf == std::string_view::npos ? lf : lf - start));
    emit("%s", std::move(line));
  }
}

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
// How far from the reported line a diff line may lie to be shown.
constexpr std::int64_t kContextRadius = 4;
// A diff line is shown as its sigil and at most this many characters more.
constexpr std::size_t kShownChars = 59;

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? kMax : kMin;
  return out;
}

// The first character of a line (" " for an empty one) and the characters
// after it, at most kShownChars of them, as they are (the caller escapes).
std::pair<std::string, std::string> sigil_and_rest(std::string_view line) {
  if (line.empty()) return {" ", ""};
  std::size_t i = 0;
  base::decode_utf8(line, i);
  const std::string sigil(line.substr(0, i));
  const std::size_t rest_begin = i;
  std::size_t count = 0;
  while (i < line.size() && count < kShownChars) {
    if (static_cast<unsigned char>(line[i]) < 0x80) ++i; else base::decode_utf8(line, i);
    ++count;
  }
  return {sigil, std::string(line.substr(rest_begin, i - rest_begin))};
}

// One file of the diff map as the listing needs it, built at its first
// finding: its section, the position index and the numbered lines.
struct FileView {
  explicit FileView(std::string_view diff) : text(diff), index(diff), lines(diff) {}
  std::string_view text;
  contracts::DiffSectionIndex index;
  detail::FileDiffLines lines;
};

// Finds each file's diff section in the diff map through a hash index made
// at the first lookup.
class DiffMapLookup {
 public:
  explicit DiffMapLookup(const Value& diff_by_file) : diff_by_file_(diff_by_file) {}

  // The file's section, or "" when the map has none.
  std::string_view section(const std::string& file_path) {
    if (!built_) build();
    auto it = index_.find(file_path);
    if (it == index_.end()) return {};
    if (!it->second->is_string()) {
      throw base::TypeError("the diff of " + base::quoted(file_path) + " is not a text");
    }
    return it->second->get_ref<const std::string&>();
  }

 private:
  void build() {
    if (!diff_by_file_.is_object()) throw base::TypeError("the diff map is not a mapping");
    index_.reserve(diff_by_file_.size());
    for (auto it = diff_by_file_.begin(); it != diff_by_file_.end(); ++it) index_.emplace(it.key(), &it.value());
    built_ = true;
  }

  const Value& diff_by_file_;
  bool built_ = false;
  std::unordered_map<std::string, const Value*> index_;
};

}  // namespace

namespace detail {

FileDiffLines::FileDiffLines(std::string_view file_diff) : text_(file_diff) {
  segments_.emplace_back();  // the part before the first hunk header
  std::int64_t counter = 0;
  // What is left of the current hunk's counts: while either is not used
  // up, a line is an added, removed or context line by its first character
  // alone, so content beginning "++" or "--" is counted like any other.
  std::int64_t rem_old = 0;
  std::int64_t rem_new = 0;
  const std::string_view text(text_);
  std::size_t offset = 0;
  base::for_each_line(
      text,
      [&](std::string_view with_end) {
        const std::size_t begin = offset;
        offset += with_end.size();
        const std::string_view line = base::without_line_end(with_end);
        const Span span{begin, line.size()};

        if (const std::optional<base::HunkRange> h = base::parse_hunk_header(line)) {
          counter = h->new_start;
          rem_old = h->old_count;
          rem_new = h->new_count;
          Segment segment;
          segment.has_header = true;
          segment.header = span;
          segments_.push_back(std::move(segment));
          return;
        }
        if (starts_with(line, "\\ ")) return;
        const bool in_body = rem_old > 0 || rem_new > 0;
        if (!in_body && base::is_file_header_line(line)) return;

        const std::int64_t number = counter;
        const char first = line.empty() ? '\0' : line.front();
        if (first == '+') {
          counter = saturating_add(counter, 1);
          if (rem_new > 0) --rem_new;
        } else if (first == '-') {
          if (rem_old > 0) --rem_old;
        } else {
          counter = saturating_add(counter, 1);
          if (rem_old > 0) --rem_old;
          if (rem_new > 0) --rem_new;
        }
        segments_.back().lines.push_back(Line{number, span});
      },
      /*keep_ends=*/true);
}

std::vector<HunkContextEntry> FileDiffLines::context(std::int64_t reported_line) const {
  const std::int64_t lo = saturating_add(reported_line, -kContextRadius);
  const std::int64_t hi = saturating_add(reported_line, kContextRadius);
  std::vector<HunkContextEntry> out;
  for (const Segment& segment : segments_) {
    if (segment.has_header) out.push_back({"hdr", 0, std::string(view(segment.header))});
    // Numbers never decrease within a segment.
    auto it = std::lower_bound(segment.lines.begin(), segment.lines.end(), lo,
                               [](const Line& l, std::int64_t n) { return l.number < n; });
    for (; it != segment.lines.end() && it->number <= hi; ++it) {
      out.push_back({"diff", it->number, std::string(view(it->text))});
    }
  }
  return out;
}

}  // namespace detail

const std::string& VexMarks::unverified(std::size_t index) const {
  static const std::string none;
  static const std::string unknown = "no Vex verdict is known for it";
  if (nothing_checked_) return none;
  return index < unverified_.size() ? unverified_[index] : unknown;
}

std::string agent_list(const models::ConsolidatedFinding& finding) {
  std::string agents;
  for (std::size_t i = 0; i < finding.attribution.size(); ++i) {
    if (i != 0) agents += ", ";
    agents += finding.attribution[i].agent_name;
  }
  return agents;
}

void render_findings(const std::vector<models::ConsolidatedFinding>& findings, const Value& diff_by_file,
                     std::string_view platform, const VexMarks& marks) {
  logging::Channel& cli = zelvo_core::core::channel_setup::registry().cli();
  const contracts::adapters::AnchorMapper* builder = contracts::adapters::find_adapter(platform);
  const std::string rule(64, '=');
  const Value empty_fixture = Value::object();

  cli.info("\n%s", rule);
  cli.info("  FINDINGS \u2014 %d total  [platform=%s]", static_cast<std::int64_t>(findings.size()),
           std::string(platform));
  cli.info("%s", rule);
  const auto shows_code = [](const models::ConsolidatedFinding& f) {
    return f.code_replacement && !f.code_replacement->empty();
  };
  if (marks.nothing_checked() && std::any_of(findings.begin(), findings.end(), shows_code)) {
    cli.info("  Code replacements below are unverified: Vex checks none of them on this road.");
  }

  DiffMapLookup lookup(diff_by_file);
  std::unordered_map<std::string, std::unique_ptr<FileView>> files;
  std::int64_t index = 0;
  for (const models::ConsolidatedFinding& f : findings) {
    ++index;
    // Position and parameters first: a failure there ends the listing
    // before this finding's first line.
    std::unique_ptr<FileView>& view = files[f.file_path];
    if (!view) view = std::make_unique<FileView>(lookup.section(f.file_path));
    const contracts::PositionResult position =
        view->index.classify(f.line_number, f.file_path, f.replacement_line_count);
    std::optional<Value> api_params;
    if (builder) api_params = builder->build_params(position, empty_fixture);

    const std::string agents = agent_list(f);
    const bool anchored = position.status == contracts::PositionStatus::ANCHORED;

    cli.info("\n[%d] %s \u2014 %s:%d  (%s)", index, base::on_one_line(base::to_upper_ascii(f.severity)),
             base::shown_name(f.file_path), f.line_number, base::on_one_line(agents));
    info_under_label(cli, "     Issue:      %s", f.issue);
    info_under_label(cli, "     Suggestion: %s", f.suggestion);
    if (shows_code(f)) {
      cli.info("     Code (%d line%s replaced):", f.replacement_line_count,
               std::string(f.replacement_line_count == 1 ? "" : "s"));
      for (const std::string& line : *f.code_replacement) cli.info("       %s", base::marked(base::on_one_line(line)));
      const std::string& why = marks.unverified(static_cast<std::size_t>(index - 1));
      if (!why.empty()) cli.info("     Vex:        unverified \u2014 %s", base::on_one_line(why));
    }
    cli.info("     Position:   %s %s  \u2014 %s", std::string(anchored ? "\U0001F4CD" : "\u26A0\uFE0F "),
             contracts::status_text(position.status), base::on_one_line(position.reason));
    if (anchored) {
      cli.info("       start_line=%d  end_line=%d", position.start_line ? Value(*position.start_line) : Value(),
               position.end_line ? Value(*position.end_line) : Value());
      cli.info("       api_params: %s", api_params ? base::json_dumps_line(*api_params) : std::string("null"));
    }

    if (view->text.empty()) {
      cli.info("     Hunk context: (file not in diff)");
      continue;
    }
    const std::vector<detail::HunkContextEntry> entries = view->lines.context(f.line_number);
    if (entries.empty()) {
      cli.info("     Hunk context: (no diff found for this file)");
      continue;
    }
    cli.info("     Hunk context (\u00b14 lines around :%d):", f.line_number);
    for (const detail::HunkContextEntry& e : entries) {
      if (e.kind == "hdr") {
        cli.info("       %s", base::on_one_line(e.text));  // what git shows after "@@" is the file's text
        continue;
      }
      auto [sigil, rest] = sigil_and_rest(e.text);
      cli.info("     %s %4d %s %s", std::string(e.number == f.line_number ? ">>>" : "   "), e.number,
               base::on_one_line(sigil), base::on_one_line(rest));
    }
  }
  cli.info("");
}

}  // namespace zelvo::skill
