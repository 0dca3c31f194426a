// Phase 3c: Vex verdicts applied to the snapshot's findings, then the
// canonical post-processor chain.
#include "skill/verdicts.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <memory>
#include <new>
#include <regex>
#include <string_view>

#include "base/controls.h"
#include "base/shown_name.h"
#include "base/errors.h"
#include "base/text.h"
#include "contracts/turn_outcome.h"
#include "core/channel_setup.h"
#include "core/consolidator.h"
#include "core/orphan_line_guard.h"
#include "core/pipeline.h"
#include "skill/desk_review.h"
#include "skill/findings_listing.h"
#include "skill/jobs_dir.h"

namespace zelvo::skill {
namespace {

namespace models = zelvo_core::comments::models;
namespace verifier = zelvo_core::comments::verifier;
namespace consolidator = zelvo_core::comments::consolidator;
namespace orphan_line_guard = zelvo_core::comments::orphan_line_guard;
using base::Value;
using models::ConsolidatedFinding;

// A text holding a decimal integer, as int() reads it: white space around
// it, an optional sign, digits with single underscores between them.
std::int64_t parse_decimal(const std::string& text) {
  // White space is stripped first, but the error message shows the text as it was given.
  const std::string_view s = base::py_strip(text);
  const auto invalid = [&text]() {
    return base::ValueError("invalid literal for int() with base 10: " + base::shown_text(text));
  };
  std::size_t i = 0;
  bool negative = false;
  // At most one leading sign is taken. A sign alone fails at the next check, since no digit
  // follows it.
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i >= s.size()) throw invalid();
  // Accumulated as a negative number so that INT64_MIN fits.
  std::int64_t value = 0;
  bool last_was_digit = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    // An underscore is allowed only right after a digit, so "_1" and "1__2" fail here, and a
    // trailing "1_" fails at the final check.
    if (c == '_') {
      if (!last_was_digit) throw invalid();
      last_was_digit = false;
      continue;
    }
    if (c < '0' || c > '9') throw invalid();
    const int d = c - '0';
    // This checks before multiplying that value * 10 - d stays at or above INT64_MIN; the division
    // truncates toward zero. With value -922337203685477580, d = 8 gives the bound
    // -922337203685477580, so it passes and yields exactly INT64_MIN. d = 9 gives the bound
    // -922337203685477579, which value is below, so the text is out of range.
    if (value < (INT64_MIN + d) / 10) throw base::ValueError("integer out of range: " + base::shown_text(text));
    value = value * 10 - d;
    last_was_digit = true;
  }
  // A text that ends in an underscore leaves last_was_digit false.
  if (!last_was_digit) throw invalid();
  if (!negative) {
    // "9223372036854775808" accumulates to INT64_MIN, whose negation does not fit, so it is out of
    // range. The same digits with "-" are returned as they are.
    if (value == INT64_MIN) throw base::ValueError("integer out of range: " + base::shown_text(text));
    value = -value;
  }
  return value;
}

// A corrected anchor's number as an integer: an integer as it is, a number
// with a fraction cut toward zero, a text of a decimal integer read as that
// integer. Anything else throws base::TypeError or base::ValueError, which
// drop the anchor; an infinite number throws an error of neither kind, as
// int() does, so that the whole verdict is left unapplied.
std::int64_t to_integer(const Value& v) {
  switch (v.type()) {
    case Value::value_t::number_integer:
      return v.get<std::int64_t>();
    // Unsigned values above INT64_MAX cannot become a line number and drop the anchor as a
    // ValueError.
    case Value::value_t::number_unsigned: {
      const std::uint64_t u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(INT64_MAX)) throw base::ValueError("integer out of range: " + base::repr(v));
      return static_cast<std::int64_t>(u);
    }
    case Value::value_t::number_float: {
      const double d = v.get<double>();
      // NaN is a ValueError and so only drops the anchor, unlike infinity.
      if (std::isnan(d)) throw base::ValueError("cannot convert float NaN to integer");
      if (std::isinf(d)) throw base::Error("cannot convert float infinity to integer");
      // Truncation is toward zero: 3.9 gives 3 and -3.9 gives -3.
      const double t = std::trunc(d);
      // 2^63 is the first double above INT64_MAX.
      if (t >= 9223372036854775808.0 || t < -9223372036854775808.0) {
        throw base::ValueError("integer out of range: " + base::repr(v));
      }
      // The cast is defined here because t now lies in [-2^63, 2^63).
      return static_cast<std::int64_t>(t);
    }
    case Value::value_t::string:
      return parse_decimal(v.get<std::string>());
    default:
      // A truth value is no line number, although int() would take it.
      throw base::TypeError(std::string("int() argument must be a string or a real number, not '") +
                            base::python_type_name(v) + "'");
  }
}

// Both "line" and "replacement_line_count" are required. Key, kind and value failures give
// nothing, so the verdict still applies without an anchor, while any other error propagates to the
// caller.
std::optional<verifier::CorrectedAnchor> coerce_anchor(const Value& raw) {
  try {
    const auto line_it = raw.find("line");
    if (line_it == raw.end()) throw base::KeyError("line");
    const std::int64_t line = to_integer(*line_it);
    const auto count_it = raw.find("replacement_line_count");
    if (count_it == raw.end()) throw base::KeyError("replacement_line_count");
    std::int64_t count = to_integer(*count_it);
    // A count below 1 is raised to 1, so 0 or -4 both become 1.
    if (count < 1) count = 1;
    return verifier::CorrectedAnchor(line, count);
  } catch (const base::KeyError&) {
    return std::nullopt;
  } catch (const base::TypeError&) {
    return std::nullopt;
  } catch (const base::ValueError&) {
    return std::nullopt;
  }
}

// |a - b| without overflow.
std::uint64_t distance(std::int64_t a, std::int64_t b) {
  // The subtraction is done in unsigned arithmetic, which wraps modulo 2^64 and so gives the exact
  // distance even for the extremes: INT64_MAX and INT64_MIN are 2^64 - 1 apart, which fits in
  // uint64.
  return a >= b ? static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b)
                : static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a);
}

// The number of characters in valid UTF-8 text.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  // Each byte that is not a continuation byte (10xxxxxx) starts one character.
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// The byte offset of the `chars`-th character of valid UTF-8 text.
std::size_t byte_offset(std::string_view text, std::size_t chars) {
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    // The index stops at the lead byte of the character numbered `chars`, counting from 0. If the
    // text has fewer characters, it ends at text.size(). For "abc", chars = 2 gives 2, and a
    // two-byte character at the front would make it 3.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && chars-- == 0) break;
  }
  return i;
}

// Why the corrected anchor that `payload` gives was not taken for
// `finding`; nothing when it gives none or it was taken.
std::optional<std::string> anchor_not_used(const Value& payload, const ConsolidatedFinding& finding) {
  // This reads the payload the way coerce_verdict does. A payload that is not an object, or a
  // corrected_anchor that is missing or null, means no anchor was offered.
  if (!payload.is_object()) return std::nullopt;
  const auto it = payload.find("corrected_anchor");
  if (it == payload.end() || it->is_null()) return std::nullopt;
  const std::optional<verifier::CorrectedAnchor> anchor =
      it->is_object() ? coerce_anchor(*it) : std::optional<verifier::CorrectedAnchor>();
  if (!anchor) return "which could not be read";
  const std::uint64_t away = distance(anchor->line(), finding.line_number);
  // Within VEX_CORRECTION_MAX_DELTA lines of the reported line the anchor was taken, so there is
  // nothing to report. This is the same comparison apply_vex_verdict_to_finding uses to drop it.
  if (away <= static_cast<std::uint64_t>(verifier::VEX_CORRECTION_MAX_DELTA)) return std::nullopt;
  return "line " + std::to_string(anchor->line()) + ", " + std::to_string(away) +
         " lines from the reported line (at most " + std::to_string(verifier::VEX_CORRECTION_MAX_DELTA) +
         " are taken)";
}

// Why a verdict beyond a bound was not read, one wording for each bound.
std::string too_many_values_words() {
  // The wording quotes the bound passed to json_parse in parse_verdict_text, so it follows any
  // change to that bound.
  return "it holds more than " + std::to_string(MAX_REPLY_VALUES) + " JSON values";
}
std::string too_deep_words() { return "it nests deeper than " + std::to_string(base::kJsonMaxDepth) + " levels"; }

}  // namespace

verifier::VexVerdict coerce_verdict(const Value& payload) {
  // A payload that is not an object is refused, and the message names its type as python_type_name
  // gives it.
  if (!payload.is_object()) {
    throw base::AttributeError(std::string("'") + base::python_type_name(payload) + "' object has no attribute 'get'");
  }
  const auto verdict_it = payload.find("verdict");
  // A missing verdict and a null one are treated alike.
  if (verdict_it == payload.end() || verdict_it->is_null()) {
    throw base::ValueError("verdict payload missing required field 'verdict'");
  }
  // The verdict must be a string that is_valid_verdict accepts; a number, a list or an unknown
  // word is refused.
  if (!verdict_it->is_string() || !verifier::detail::is_valid_verdict(verdict_it->get_ref<const std::string&>())) {
    // Shown as other values are: a long word, or a list, by its kind.
    bool whole = false;
    const std::string shown = base::shown_value(*verdict_it, &whole);
    // shown_value reports through `whole` whether the value is shown in full. The comma wording is
    // used when only a description of it could be shown.
    throw base::ValueError(whole ? "unknown verdict " + shown : "unknown verdict, " + shown);
  }

  std::optional<verifier::CorrectedAnchor> anchor;
  const auto anchor_it = payload.find("corrected_anchor");
  // A corrected_anchor that is not an object is ignored, and one coerce_anchor cannot read leaves
  // no anchor; either way the verdict itself still applies.
  if (anchor_it != payload.end() && anchor_it->is_object()) anchor = coerce_anchor(*anchor_it);

  const auto reason_it = payload.find("reason");
  // A missing reason becomes empty. A present one of any kind, not only a text, is turned into
  // text by text_form.
  std::string reason = reason_it == payload.end() ? std::string() : base::text_form(*reason_it);

  return verifier::VexVerdict{verdict_it->get<std::string>(), std::move(reason), anchor};
}

base::JsonParse parse_verdict_text(std::string_view text) {
  // A markdown fence around the reply is removed before parsing.
  const std::string_view json = contracts::strip_markdown_fence(text);
  // Parsing is bounded in depth and in the number of values. A success or a value-count overrun is
  // returned unchanged; only other failures have their position recomputed below.
  base::JsonParse parsed = base::json_parse(json, base::kJsonMaxDepth, nullptr, MAX_REPLY_VALUES);
  if (parsed.ok || parsed.too_many_values) return parsed;
  // The parser counted in the trimmed text; the position to report is the
  // one in the file's text, or in the lines inside its fence.
  std::string_view source = text;
  // This rebuilds the region inside a fence. After a leading fence the text starts on the next
  // line, and before a closing fence it keeps up to and including the last line end. For example,
  // "```json\n{x\n```" gives "{x\n".
  const std::string_view stripped = base::py_strip(text);
  if (stripped.starts_with("```")) {
    const std::size_t lf = stripped.find('\n');
    source = lf == std::string_view::npos ? std::string_view() : stripped.substr(lf + 1);
    if (source.ends_with("```")) source = source.substr(0, source.rfind('\n') + 1);  // npos + 1: nothing
  }
  // If the parsed text does not lie inside that region, the two offsets cannot be related, so the
  // error stays as the parser gave it.
  if (json.data() < source.data() || json.data() + json.size() > source.data() + source.size()) return parsed;
  // Only JSON white space around it: the parser given that text says it.
  const std::size_t first = source.find_first_not_of(" \t\n\r");
  // These two checks compare source's first and last non-white bytes with json's start and end. An
  // all-white source maps its start to its end.
  if (source.substr(first == std::string_view::npos ? source.size() : first).data() == json.data() &&
      source.find_last_not_of(" \t\n\r") + 1 == static_cast<std::size_t>(json.data() + json.size() - source.data())) {
    return base::json_parse(source, base::kJsonMaxDepth, nullptr, MAX_REPLY_VALUES);
  }
  // Else the parser's position moved by what the trimming took.
  static const std::regex kPosition(R"(^([\s\S]*): line \d+ column \d+ \(char (\d+)\)$)");
  std::smatch m;
  // An error without a position, or in another form, is returned unchanged.
  if (!std::regex_match(parsed.error, m, kPosition)) return parsed;
  // The character offset becomes a byte offset within json, which is then shifted by json's start
  // within source.
  const std::size_t at = static_cast<std::size_t>(json.data() - source.data()) +
                         byte_offset(json, static_cast<std::size_t>(std::stoull(m[2].str())));
  const std::string_view before = source.substr(0, at);
  const std::size_t last_lf = before.rfind('\n');
  const std::size_t line = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n')) + 1;
  const std::size_t column = char_count(last_lf == std::string_view::npos ? before : before.substr(last_lf + 1)) + 1;
  // The char figure counts characters, not bytes, matching the parser's own count, which
  // byte_offset above converted from.
  parsed.error = m[1].str() + ": line " + std::to_string(line) + " column " + std::to_string(column) + " (char " +
                 std::to_string(char_count(before)) + ")";
  return parsed;
}

base::JsonParse read_verdict_file(const std::string& path) {
  // Both the reading and the parsing run inside base::naming_memory_failure with this file's path.
  return base::naming_memory_failure(path, [&] { return parse_verdict_text(read_host_text(path)); });
}

std::optional<ConsolidatedFinding> apply_vex_verdict_to_finding(const ConsolidatedFinding& finding,
                                                                const Value& verdict_payload,
                                                                const Value& diff_by_file) {
  // A malformed payload throws here; the caller records that as a verdict that could not be
  // applied.
  verifier::VexVerdict verdict = coerce_verdict(verdict_payload);
  if (verdict.corrected_anchor &&
      distance(verdict.corrected_anchor->line(), finding.line_number) >
          static_cast<std::uint64_t>(verifier::VEX_CORRECTION_MAX_DELTA)) {
    verdict.corrected_anchor.reset();
  }
  // Nothing comes back when the verdict removes the finding.
  return verifier::VexVerifyPostProcessor::apply_verdict(finding, verdict, diff_by_file);
}

// `job` appears only in the wordings that name a Vex job. `detail` is used only for kNotApplied
// and kAnchorNotUsed, flattened to one line.
std::string unverified_reason(Unchecked why, std::int64_t job, std::string_view detail) {
  const std::string vex_job = "Vex job " + std::to_string(job);
  switch (why) {
    case Unchecked::kNoVexJobs:
      return "no Vex job was made for it (vex_jobs/manifest.json is missing)";
    case Unchecked::kUnreadableFile:
      return "its file could not be read, so no Vex job was made for it";
    case Unchecked::kBeyondCap:
      return "it lay beyond the --max-vex-forks cap, so no Vex job was made for it";
    case Unchecked::kNoVerdictFile:
      return vex_job + " wrote no verdict file";
    case Unchecked::kMalformedVerdict:
      return "the verdict of " + vex_job + " is not valid JSON";
    case Unchecked::kVerdictOfTooManyValues:
      return "the verdict of " + vex_job + " was not read: " + too_many_values_words();
    case Unchecked::kVerdictNestedTooDeep:
      return "the verdict of " + vex_job + " was not read: " + too_deep_words();
    case Unchecked::kNullVerdict:
      return "the verdict of " + vex_job + " is null";
    case Unchecked::kNotApplied:
      return "the verdict of " + vex_job + " could not be applied: " + base::on_one_line(detail);
    case Unchecked::kAnchorNotUsed:
      return vex_job + " put it at another line, " + base::on_one_line(detail) +
             ", so it stands at the reviewer's line, where Vex did not place it";
  }
  // Reached only for a value outside the listed enumerators, since every case returns.
  return "Vex did not check it";
}

std::optional<std::string> verdict_bound_reason(const base::JsonParse& parsed) {
  // Value count is checked before depth, so a verdict over both bounds is reported as having too
  // many values.
  if (parsed.too_many_values) return too_many_values_words();
  if (parsed.too_deep) return too_deep_words();
  return std::nullopt;
}

std::string unparsed_verdict_reason(const base::JsonParse& parsed, std::int64_t job) {
  // The same order as verdict_bound_reason, so the two reasons agree for one parse.
  if (parsed.too_many_values) return unverified_reason(Unchecked::kVerdictOfTooManyValues, job);
  if (parsed.too_deep) return unverified_reason(Unchecked::kVerdictNestedTooDeep, job);
  return unverified_reason(Unchecked::kMalformedVerdict, job);
}

FinalFindings apply_verdicts_and_finalise_marked(const std::vector<ConsolidatedFinding>& findings,
                                                 const VerdictsByIndex& verdicts_by_index,
                                                 const std::vector<std::string>& unverified,
                                                 const Value& diff_by_file, const std::string& repo_root,
                                                 const VerdictFiles& verdict_files) {
  consolidator::bind();
  orphan_line_guard::bind();
  zelvo_core::core::pipeline::bind();
  verifier::bind();

  // Every verdict reaches the finding it was made for before any stage can
  // remove or reorder findings.
  FinalFindings out;
  // Both vectors grow in step: each finding that stays is added with exactly one mark, and a
  // finding its verdict removes adds to neither.
  out.findings.reserve(findings.size());
  out.unverified.reserve(findings.size());
  // Memory that runs out while a finding's verdict is applied names the
  // verdict's file.
  for (std::size_t i = 0; i < findings.size(); ++i) try {
    const ConsolidatedFinding& finding = findings[i];
    const std::int64_t index = static_cast<std::int64_t>(i);
    const auto it = verdicts_by_index.find(index);
    if (it == verdicts_by_index.end()) {
      out.findings.push_back(finding);
      // Without a verdict, the precomputed reason for index i is kept; an unverified list shorter
      // than the findings gives an empty mark.
      out.unverified.push_back(i < unverified.size() ? unverified[i] : std::string());
      continue;
    }
    // A null verdict leaves the finding unchanged but marks it as unchecked.
    if (it->second.is_null()) {
      out.findings.push_back(finding);
      out.unverified.push_back(unverified_reason(Unchecked::kNullVerdict, index));
      continue;
    }
    std::optional<ConsolidatedFinding> result;
    try {
      result = apply_vex_verdict_to_finding(finding, it->second, diff_by_file);
    } catch (const std::exception& e) {
      if (base::is_memory_failure(e)) throw;  // no fault of the verdict
      out.findings.push_back(finding);  // a verdict that cannot be applied changes nothing
      out.unverified.push_back(unverified_reason(Unchecked::kNotApplied, index, e.what()));
      continue;
    }
    if (result) {
      // A taken or absent anchor leaves an empty mark; a dropped one says where Vex had put the
      // finding.
      const std::optional<std::string> not_used = anchor_not_used(it->second, finding);
      out.findings.push_back(std::move(*result));
      out.unverified.push_back(not_used ? unverified_reason(Unchecked::kAnchorNotUsed, index, *not_used)
                                        : std::string());
      continue;
    }
    // Removed by its verdict: named, so that the review does not read as
    // if the reviewer had found nothing.
    const std::string reason = coerce_verdict(it->second).reason;
    zelvo_core::core::channel_setup::registry().pipeline().info(
        "[zelvo] apply-verdicts  Vex rejected finding %d at %s:%d (%s): %s", index,
        base::shown_name(finding.file_path), finding.line_number, base::on_one_line(agent_list(finding)),
        reason.empty() ? std::string("no reason given") : base::on_one_line(reason));
  } catch (const std::bad_alloc&) {
    // When the finding has a known verdict file, running out of memory becomes an OS error with
    // ENOMEM naming that file; otherwise the bad_alloc propagates.
    const auto file = verdict_files.find(static_cast<std::int64_t>(i));
    if (file == verdict_files.end()) throw;
    base::throw_os_error(ENOMEM, file->second);
  }

  // The sentinel handed to the canonical builder is skipped by walk_post_processor_chain, because
  // the verdicts were applied above.
  auto sentinel = std::make_shared<detail::VexAlreadyAppliedSentinel>();
  auto guard = std::make_shared<orphan_line_guard::OrphanLineGuardPostProcessor>(repo_root, diff_by_file);
  auto summary_sink = std::make_shared<std::vector<ConsolidatedFinding>>();
  const std::vector<zelvo_core::comments::PostProcessorPtr> chain =
      zelvo_core::core::pipeline::build_consolidation_postprocessors(sentinel, guard, summary_sink);
  // The marks are filtered together with the findings, so out.unverified keeps one mark for each
  // surviving finding, in the same order.
  out.findings = detail::walk_post_processor_chain(chain, std::move(out.findings), out.unverified);
  return out;
}

std::vector<ConsolidatedFinding> apply_verdicts_and_finalise(const std::vector<ConsolidatedFinding>& findings,
                                                             const VerdictsByIndex& verdicts_by_index,
                                                             const Value& diff_by_file,
                                                             const std::string& repo_root) {
  // No precomputed reasons are given and verdict_files keeps its default. A finding without a
  // verdict gets an empty mark, and all the marks are discarded.
  return apply_verdicts_and_finalise_marked(findings, verdicts_by_index, {}, diff_by_file, repo_root).findings;
}

namespace {

// Why a stage of the chain leaves a finding out.
const char* drop_reason(const zelvo_core::comments::PostProcessor& stage) {
  // The stage's dynamic type picks the wording. The walk lets only three stage kinds reach this
  // point, so the last wording is for UnanchoredFindingExtractor.
  if (dynamic_cast<const consolidator::NoOpSuggestionDropper*>(&stage)) return "its issue is blank";
  if (dynamic_cast<const orphan_line_guard::OrphanLineGuardPostProcessor*>(&stage)) {
    return "its line lies beyond the end of the file";
  }
  return "it names no file or line to anchor on";
}

}  // namespace

namespace detail {

std::vector<ConsolidatedFinding> walk_post_processor_chain(
    const std::vector<zelvo_core::comments::PostProcessorPtr>& chain, std::vector<ConsolidatedFinding> findings) {
  // Empty marks, one per finding, which are discarded after the walk.
  std::vector<std::string> marks(findings.size());
  return walk_post_processor_chain(chain, std::move(findings), marks);
}

std::vector<ConsolidatedFinding> walk_post_processor_chain(
    const std::vector<zelvo_core::comments::PostProcessorPtr>& chain, std::vector<ConsolidatedFinding> findings,
    std::vector<std::string>& marks) {
  // Resizing pads with empty marks or cuts extra ones, so every finding has exactly one mark.
  marks.resize(findings.size());
  for (const zelvo_core::comments::PostProcessorPtr& stage : chain) {
    // The sentinel is skipped because its work was done before the walk.
    if (dynamic_cast<const VexAlreadyAppliedSentinel*>(stage.get())) continue;
    const bool known = dynamic_cast<const consolidator::NoOpSuggestionDropper*>(stage.get()) ||
                       dynamic_cast<const orphan_line_guard::OrphanLineGuardPostProcessor*>(stage.get()) ||
                       dynamic_cast<const consolidator::UnanchoredFindingExtractor*>(stage.get());
    // A stage this walk does not recognise stops the run instead of being run or skipped unseen; a
    // null stage is reported as NoneType.
    if (!known) {
      throw base::NotImplementedError(
          "unknown post-processor in canonical chain: " + (stage ? stage->type_name() : std::string("NoneType")) +
          "; decide whether the local Phase 3c should run it and update _apply_verdicts_and_finalise.");
    }
    std::vector<ConsolidatedFinding> kept;
    std::vector<std::string> kept_marks;
    kept.reserve(findings.size());
    kept_marks.reserve(findings.size());
    for (std::size_t i = 0; i < findings.size(); ++i) {
      const ConsolidatedFinding& finding = findings[i];
      // Each stage sees every finding in order. A finding it returns, possibly altered, carries
      // its mark with it, and a finding it drops loses its mark too.
      std::optional<ConsolidatedFinding> out = stage->process(finding);
      if (out) {
        kept.push_back(std::move(*out));
        kept_marks.push_back(std::move(marks[i]));
      } else {
        // A reviewer's finding never disappears without a word.
        zelvo_core::core::channel_setup::registry().pipeline().warning(
            "[zelvo] apply-verdicts  dropped finding at %s:%d (%s): %s", base::shown_name(finding.file_path),
            finding.line_number,
            stage->type_name(), drop_reason(*stage));
      }
    }
    // The survivors become the next stage's input, so a later stage never sees a finding an
    // earlier one dropped.
    findings = std::move(kept);
    marks = std::move(kept_marks);
  }
  return findings;
}

}  // namespace detail

}  // namespace zelvo::skill
