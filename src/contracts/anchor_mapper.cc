/*
 * Classifies a reported new-file line against one file's unified diff section, and turns an
 * anchored position into a platform's inline-comment parameters. walk_diff makes one pass over the
 * text and reports each hunk header and numbered line to a sink. LineProbe is the sink that
 * calculate uses to look for one line; Collector fills a ParsedDiff for parse_diff and
 * DiffSectionIndex, which then answer by binary search. Both paths end in decide, which applies
 * the fixed precedence and builds the reason text. BaseAnchorMapper::resolve wraps calculate with
 * a trace on the position channel; each platform mapper validates the position and then calls the
 * shared detail builders, and get_anchor_mapper creates mappers by exact platform key.
 */
#include "contracts/anchor_mapper.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "base/controls.h"
#include "base/shown_name.h"
#include "base/errors.h"
#include "base/text.h"
#include "logging/channel_setup.h"

namespace zelvo::contracts {
namespace {

using base::Value;

// The largest line that can be reported. range_end saturates to it and Collector drops running
// numbers above it.
constexpr std::int64_t kMaxLine = std::numeric_limits<std::int64_t>::max();

// One pass over a diff snippet, reporting each hunk header and the number of
// each added, removed and context line to `sink`.
//
// Lines end at LF (a CR right before it goes with it); a lone CR is text,
// as git counts lines. A hunk header sets the running
// old-file and new-file numbers from its starts. While the header's counts
// are not used up (the hunk's counted body), a line is classified by its
// first character alone, so content such as "++i;" or "-- comment" stays a
// content line; outside it, file-header lines ("+++", "---", "diff --git",
// "index ") are skipped. A line beginning with a backslash ("\ No newline at
// end of file") never counts. Lines before the first header are ignored.
// Running numbers are unsigned: they start at most at INT64_MAX and grow by
// one per line, so they cannot wrap.
template <class Sink>
void walk_diff(std::string_view text, Sink& sink) {
  std::uint64_t cur_old = 0;
  std::uint64_t cur_new = 0;
  std::uint64_t rem_old = 0;
  std::uint64_t rem_new = 0;
  base::for_each_line(text, [&](std::string_view line) {
    // Once the sink is done (LineProbe has found an added line), every remaining line is skipped,
    // though for_each_line still visits them.
    if (sink.done()) return;
    const char first = line.empty() ? '\0' : line[0];
    // Only a line starting with '@' that parses as a header resets the counters. One that fails to
    // parse, such as a start beyond the 64-bit range, falls through and is counted as a content
    // line.
    if (first == '@') {
      if (const std::optional<Hunk> header = base::parse_hunk_header(line)) {
        const Hunk& h = *header;
        cur_old = static_cast<std::uint64_t>(h.old_start);
        cur_new = static_cast<std::uint64_t>(h.new_start);
        rem_old = static_cast<std::uint64_t>(h.old_count);
        rem_new = static_cast<std::uint64_t>(h.new_count);
        sink.hunk(h);
        return;
      }
    }
    // A "\" marker line neither gets a number nor uses up a count, so the line after it keeps the
    // expected number.
    if (first == '\\') return;
    // The counted body lasts while either count remains. Once both reach 0, "+++", "---", "diff
    // --git" and "index " lines are taken as file headers.
    const bool in_body = rem_old != 0 || rem_new != 0;
    if (!in_body && base::is_file_header_line(line)) return;
    // Before any hunk header both running numbers are still 0, so preamble lines are dropped here.
    if (cur_old == 0 && cur_new == 0) return;
    if (first == '+') {
      sink.added(cur_new++);
      // The remaining counts stop at 0. Lines past a hunk's count are still numbered, but are
      // subject to the file-header check above.
      if (rem_new != 0) --rem_new;
    } else if (first == '-') {
      sink.removed(cur_old++);
      if (rem_old != 0) --rem_old;
    } else {
      // A context line reports its new-file number and advances both files, and uses up one of
      // each count.
      sink.context(cur_new);
      ++cur_old;
      ++cur_new;
      if (rem_old != 0) --rem_old;
      if (rem_new != 0) --rem_new;
    }
  });
}

// new_start <= n <= new_start + new_count - 1, without overflow.
bool in_new_range(std::int64_t n, const Hunk& h) {
  return n >= h.new_start && n - h.new_start < h.new_count;
}

// Inference is allowed only from a hunk with an old count of 0. A truncated hunk that also edits
// old lines never implies that a line past its body was added.
bool pure_addition_covers(std::int64_t n, const Hunk& h) {
  return h.old_count == 0 && in_new_range(n, h);
}

// Looks for one reported line while walking; stops once it is an added
// line, the strongest answer.
class LineProbe {
 public:
  explicit LineProbe(std::int64_t n)
      : n_(n),
        // A negative line matches no running number (they cannot reach
        // UINT64_MAX).
        target_(n < 0 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(n)) {}

  // Only an added match stops the walk. A context or removed match keeps walking because an added
  // line in a later hunk outranks it in decide.
  bool done() const { return plus_; }
  void hunk(const Hunk& h) {
    // Keeps only the first pure-addition hunk covering the line, in header order;
    // DiffSectionIndex::classify picks the same hunk.
    if (!inferred_ && pure_addition_covers(n_, h)) inferred_ = h;
  }
  // Each match flag is or-ed in, so a later non-matching line never clears an earlier match.
  void added(std::uint64_t v) { plus_ = plus_ || v == target_; }
  void removed(std::uint64_t v) { minus_ = minus_ || v == target_; }
  void context(std::uint64_t v) { context_ = context_ || v == target_; }

  bool plus() const { return plus_; }
  bool context() const { return context_; }
  bool minus() const { return minus_; }
  const std::optional<Hunk>& inferred() const { return inferred_; }

 private:
  std::int64_t n_;
  std::uint64_t target_;
  bool plus_ = false;
  bool context_ = false;
  bool minus_ = false;
  std::optional<Hunk> inferred_;
};

// Collects every number; the sets are sorted afterwards.
class Collector {
 public:
  explicit Collector(ParsedDiff& out) : out_(out) {}
  // Never stops early: every header and line has to be recorded.
  bool done() const { return false; }
  void hunk(const Hunk& h) { out_.hunks.push_back(h); }
  void added(std::uint64_t v) { push(out_.plus_new, v); }
  void removed(std::uint64_t v) { push(out_.minus_old, v); }
  void context(std::uint64_t v) { push(out_.context_new, v); }

 private:
  static void push(std::vector<std::int64_t>& set, std::uint64_t v) {
    // Numbers beyond the signed range can never be reported.
    if (v <= static_cast<std::uint64_t>(kMaxLine)) set.push_back(static_cast<std::int64_t>(v));
  }
  ParsedDiff& out_;
};

void sort_unique(std::vector<std::int64_t>& v) {
  // Within a hunk the numbers already ascend, but hunks can go back or repeat lines, so the set is
  // sorted only when needed. Duplicates are then removed so the binary_search in contains works on
  // a strict set.
  if (!std::is_sorted(v.begin(), v.end())) std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

bool contains(const std::vector<std::int64_t>& set, std::int64_t n) {
  return std::binary_search(set.begin(), set.end(), n);
}

// end = start + count - 1, whatever the count: a count of 0 (an insertion)
// ends one line above the start and a negative count lower still, a range
// that the mappers refuse and the builders turn into no parameters.
// Saturates at the 64-bit bounds instead of overflowing.
std::int64_t range_end(std::int64_t start, std::int64_t replacement_line_count) {
  std::int64_t end = 0;
  if (replacement_line_count >= 1) {
    if (__builtin_add_overflow(start, replacement_line_count - 1, &end)) return kMaxLine;
    return end;
  }
  // count - 1 is at most -1 here; start - 1 + count cannot leave the range
  // upwards, only downwards.
  if (__builtin_add_overflow(start, replacement_line_count, &end) ||
      end == std::numeric_limits<std::int64_t>::min()) {
    return std::numeric_limits<std::int64_t>::min();
  }
  // Example: start 10 with count 0 gives 10 here and ends at 9, one line above the start.
  return end - 1;
}

PositionResult anchored(std::int64_t n, std::string_view file_path, std::int64_t rlc,
                        std::string reason) {
  // The start is always the reported line itself, and the end comes from the replacement count.
  return PositionResult{std::string(file_path), n, range_end(n, rlc), PositionStatus::ANCHORED,
                        std::move(reason)};
}

PositionResult unanchored(std::string_view file_path, PositionStatus status, std::string reason) {
  // Unanchored results never carry lines, whatever the status.
  return PositionResult{std::string(file_path), std::nullopt, std::nullopt, status,
                        std::move(reason)};
}

// The answer, in the fixed order: added, context, removed, inferred from a
// pure-addition hunk, out of every hunk.
PositionResult decide(std::int64_t n, std::string_view file_path, std::int64_t rlc, bool plus,
                      bool context, bool minus, const Hunk* inferred) {
  const std::string line = "line " + std::to_string(n);
  // The reason strings are matched exactly by the tests and written into the trace, so any change
  // to their wording changes both.
  if (plus) return anchored(n, file_path, rlc, line + " is a '+' line in the diff");
  if (context) {
    return unanchored(file_path, PositionStatus::CONTEXT_LINE,
                      line + " is a context (' ') line \xE2\x80\x94 not anchorable");
  }
  // The reported line is compared with old-file numbers here. A new-file line that happens to
  // equal a removed old line's number is reported as removed.
  if (minus) {
    return unanchored(file_path, PositionStatus::REMOVED_LINE,
                      line + " is a removed ('-') line in the old file");
  }
  if (inferred) {
    const Hunk& h = *inferred;
    // Rebuilds the header with explicit counts, so "@@ -0,0 +7 @@" shows as "@@ -0,0 +7,1 @@" in
    // the reason.
    return anchored(n, file_path, rlc,
                    line + " inferred as '+' from pure-addition hunk @@ -" +
                        std::to_string(h.old_start) + "," + std::to_string(h.old_count) + " +" +
                        std::to_string(h.new_start) + "," + std::to_string(h.new_count) +
                        " @@ (snippet truncated before this line)");
  }
  return unanchored(file_path, PositionStatus::OUT_OF_HUNK,
                    line + " does not appear in any diff hunk");
}

// An absent line becomes JSON null instead of being left out, so the key is still written.
Value line_value(const std::optional<std::int64_t>& v) { return v ? Value(*v) : Value(nullptr); }

std::string line_text(const std::optional<std::int64_t>& v) {
  // "None" is the form that appears for an absent line in the error messages built by
  // validate_anchored.
  return v ? std::to_string(*v) : std::string("None");
}

}  // namespace

std::string_view status_value(PositionStatus s) {
  switch (s) {
    case PositionStatus::ANCHORED: return "anchored";
    case PositionStatus::CONTEXT_LINE: return "context_line";
    case PositionStatus::REMOVED_LINE: return "removed_line";
    case PositionStatus::OUT_OF_HUNK: return "out_of_hunk";
  }
  // Reached only for a value outside the four enumerators; the same holds for status_text below.
  return "";
}

std::string status_text(PositionStatus s) {
  switch (s) {
    case PositionStatus::ANCHORED: return "PositionStatus.ANCHORED";
    case PositionStatus::CONTEXT_LINE: return "PositionStatus.CONTEXT_LINE";
    case PositionStatus::REMOVED_LINE: return "PositionStatus.REMOVED_LINE";
    case PositionStatus::OUT_OF_HUNK: return "PositionStatus.OUT_OF_HUNK";
  }
  return "";
}

ParsedDiff parse_diff(std::string_view diff_snippet) {
  ParsedDiff parsed;
  Collector collector(parsed);
  // The walk fills the sets in walk order; they are sorted afterwards, while the hunks stay in
  // header order.
  walk_diff(diff_snippet, collector);
  sort_unique(parsed.plus_new);
  sort_unique(parsed.context_new);
  sort_unique(parsed.minus_old);
  return parsed;
}

PositionResult calculate(std::string_view diff_snippet, std::int64_t reported_line,
                         std::string_view file_path, std::int64_t replacement_line_count) {
  LineProbe probe(reported_line);
  // The probe stops early only on an added match; otherwise it walks the whole text.
  walk_diff(diff_snippet, probe);
  // The inferred hunk is passed as a pointer into the probe, which stays alive until decide
  // returns.
  return decide(reported_line, file_path, replacement_line_count, probe.plus(), probe.context(),
                probe.minus(), probe.inferred() ? &*probe.inferred() : nullptr);
}

DiffSectionIndex::DiffSectionIndex(std::string_view diff_snippet)
    : parsed_(parse_diff(diff_snippet)) {
  for (const Hunk& h : parsed_.hunks) {
    // Kept in header order so that classify picks the same first covering hunk as LineProbe does.
    if (h.old_count == 0) pure_additions_.push_back(h);
  }
}

PositionResult DiffSectionIndex::classify(std::int64_t reported_line, std::string_view file_path,
                                          std::int64_t replacement_line_count) const {
  const std::int64_t n = reported_line;
  const Hunk* inferred = nullptr;
  // A linear scan over the pure-addition hunks only. The three line sets are searched by binary
  // search, so one parse serves many lines.
  for (const Hunk& h : pure_additions_) {
    if (in_new_range(n, h)) {
      inferred = &h;
      break;
    }
  }
  return decide(n, file_path, replacement_line_count, contains(parsed_.plus_new, n),
                contains(parsed_.context_new, n), contains(parsed_.minus_old, n), inferred);
}

namespace detail {

base::Value github_params(const std::string& path, const OptLine& start_line,
                          const OptLine& end_line) {
  Value v = Value::object();
  v["path"] = path;
  v["side"] = "RIGHT";
  v["line"] = line_value(end_line);
  if (end_line != start_line) {
    v["start_line"] = line_value(start_line);
    v["start_side"] = "RIGHT";
  }
  return v;
}

base::Value gitlab_params(base::Value base_sha, base::Value head_sha, base::Value start_sha,
                          const std::string& path, const OptLine& start_line) {
  Value v = Value::object();
  v["position_type"] = "text";
  // Each SHA is moved in as given, so a null SHA from a record stays null.
  v["base_sha"] = std::move(base_sha);
  v["head_sha"] = std::move(head_sha);
  v["start_sha"] = std::move(start_sha);
  v["new_path"] = path;
  // old_path repeats the new path, because only one path is known.
  v["old_path"] = path;
  // GitLab's position names only the first line, so the end of a range is not sent.
  v["new_line"] = line_value(start_line);
  return v;
}

base::Value bitbucket_params(const std::string& path, const OptLine& start_line,
                             const OptLine& end_line) {
  Value inline_ = Value::object();
  inline_["path"] = path;
  inline_["to"] = line_value(end_line);
  // A range on the new side: its first line is "start_to" ("from" is a
  // line of the old side).
  if (end_line != start_line) inline_["start_to"] = line_value(start_line);
  Value v = Value::object();
  v["inline"] = std::move(inline_);
  return v;
}

void BaseAnchorMapper::validate_anchored(const PlatformPosition& position) {
  // The checks run in a fixed order: status, then presence of both lines, then order. A
  // REMOVED_LINE position that carries lines therefore still fails on its status first.
  if (position.status != PositionStatus::ANCHORED) {
    throw base::AssertionError("to_api_params requires ANCHORED status, got " +
                               status_text(position.status));
  }
  if (!position.start_line || !position.end_line) {
    throw base::AssertionError(
        "start_line and end_line must be non-None when ANCHORED, got start=" +
        line_text(position.start_line) + " end=" + line_text(position.end_line));
  }
  // An end below its start, such as the range that a replacement count of 0 produces, is refused
  // here on every platform.
  if (*position.end_line < *position.start_line) {
    throw base::AssertionError("Invalid range: end_line=" + std::to_string(*position.end_line) +
                               " < start_line=" + std::to_string(*position.start_line));
  }
}

PlatformPosition BaseAnchorMapper::resolve(std::int64_t reported_line, std::string_view diff,
                                           std::string_view file_path,
                                           const PRContext* /*pr_context*/,
                                           std::int64_t replacement_line_count) const {
  logging::Channel& pos = logging::channels().position();
  pos.info("[pos] \xE2\x95\x90\xE2\x95\x90\xE2\x95\x90 resolve START "
           "\xE2\x95\x90\xE2\x95\x90\xE2\x95\x90  adapter=%s  file=%s  reported_line=%d  rlc=%d",
           std::string(class_name()), base::shown_name(file_path), reported_line,
           replacement_line_count);
  // A blank diff skips calculate entirely and returns OUT_OF_HUNK with a reason of its own. It
  // still writes the START and length trace lines first.
  const bool blank = base::is_blank(diff);
  pos.info("[pos] diff_length=%d chars  diff_empty=%s",
           static_cast<std::uint64_t>(base::code_point_count(diff)), blank);
  if (blank) {
    pos.info("[pos] \xE2\x9C\x97 UNANCHORED \xE2\x80\x94 diff is empty; reported_line=%d "
             "\xE2\x86\x92 summary_sink",
             reported_line);
    return PlatformPosition{std::string(file_path), PositionStatus::OUT_OF_HUNK,
                            "diff is empty \xE2\x80\x94 no hunks to resolve against", std::nullopt,
                            std::nullopt};
  }
  PositionResult result = calculate(diff, reported_line, file_path, replacement_line_count);
  pos.info("[pos] classify \xE2\x86\x92 status=%s  reason=%s",
           std::string(status_value(result.status)), base::on_one_line(result.reason));
  if (result.status == PositionStatus::ANCHORED) {
    // calculate always sets both lines when it anchors; this guard keeps the dereferences below
    // sound.
    if (!result.start_line || !result.end_line) throw base::AssertionError("");
    PlatformPosition position{std::string(file_path), PositionStatus::ANCHORED,
                              std::move(result.reason), result.start_line, result.end_line};
    pos.info("[pos] \xE2\x9C\x93 ANCHORED  \xE2\x86\x92  start=%d  end=%d  rlc=%d",
             *position.start_line, *position.end_line, replacement_line_count);
    return position;
  }
  pos.info("[pos] \xE2\x9C\x97 UNANCHORED \xE2\x86\x92 summary_sink");
  return PlatformPosition{std::string(file_path), result.status, std::move(result.reason),
                          std::nullopt, std::nullopt};
}

base::Value BaseAnchorMapper::to_api_params(const PlatformPosition& /*position*/) const {
  // Every platform mapper overrides this method, so this body is reached only by a subclass that
  // does not.
  throw base::NotImplementedError("");
}

}  // namespace detail

base::Value GitHubAnchorMapper::to_api_params(const PlatformPosition& position) const {
  // Validation comes first, so the shared builder only ever sees an anchored position with start
  // no greater than end.
  validate_anchored(position);
  return detail::github_params(position.file_path, position.start_line, position.end_line);
}

GitLabAnchorMapper::GitLabAnchorMapper(std::string base_sha, std::string head_sha,
                                       std::string start_sha)
    : base_sha_(std::move(base_sha)), head_sha_(std::move(head_sha)),
      start_sha_(std::move(start_sha)) {}

base::Value GitLabAnchorMapper::to_api_params(const PlatformPosition& position) const {
  validate_anchored(position);
  return detail::gitlab_params(base_sha_, head_sha_, start_sha_, position.file_path,
                               position.start_line);
}

base::Value BitbucketAnchorMapper::to_api_params(const PlatformPosition& position) const {
  validate_anchored(position);
  return detail::bitbucket_params(position.file_path, position.start_line, position.end_line);
}

namespace {

using Factory = std::unique_ptr<AnchorMapper> (*)(const PRContext*, VcsAdapter*);

template <class Mapper>
std::unique_ptr<AnchorMapper> stateless_factory(const PRContext*, VcsAdapter*) {
  return std::make_unique<Mapper>();
}

std::unique_ptr<AnchorMapper> make_gitlab(const PRContext* pr_context, VcsAdapter* vcs_adapter) {
  std::string base_sha, head_sha, start_sha;
  // A cross-cast: it succeeds only when the adapter object also implements MrVersionShaSource. A
  // null adapter, or one that lacks that interface, leaves all three SHAs empty.
  if (auto* source = dynamic_cast<MrVersionShaSource*>(vcs_adapter)) {
    // Without a context the SHAs are requested for PR number 0.
    const std::int64_t pr_number = pr_context ? pr_context->pr_number : 0;
    std::vector<std::string> shas = source->get_mr_version_shas(pr_number);
    // The reply must hold exactly three values, in the order base, head, start. Fewer or more
    // values raise ValueError, with the count in the message when there are fewer.
    if (shas.size() < 3) {
      throw base::ValueError("not enough values to unpack (expected 3, got " +
                             std::to_string(shas.size()) + ")");
    }
    if (shas.size() > 3) throw base::ValueError("too many values to unpack (expected 3)");
    base_sha = std::move(shas[0]);
    head_sha = std::move(shas[1]);
    start_sha = std::move(shas[2]);
  }
  return std::make_unique<GitLabAnchorMapper>(std::move(base_sha), std::move(head_sha),
                                              std::move(start_sha));
}

struct FactoryEntry {
  std::string_view platform;
  Factory make;
};

// Searched in this order with exact, case-sensitive key comparison.
constexpr std::array<FactoryEntry, 3> kFactoryRegistry{{
    {"github", &stateless_factory<GitHubAnchorMapper>},
    {"gitlab", &make_gitlab},
    {"bitbucket", &stateless_factory<BitbucketAnchorMapper>},
}};

}  // namespace

std::unique_ptr<AnchorMapper> get_anchor_mapper(std::string_view platform,
                                                const PRContext* pr_context,
                                                VcsAdapter* vcs_adapter) {
  for (const FactoryEntry& entry : kFactoryRegistry) {
    // Each call runs the factory, so every caller gets a new mapper instance.
    if (entry.platform == platform) return entry.make(pr_context, vcs_adapter);
  }
  // The error carries the unknown key as given.
  throw base::KeyError(std::string(platform));
}

}  // namespace zelvo::contracts
