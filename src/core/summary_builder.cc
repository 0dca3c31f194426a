/*
 * Turns a drift result into display lines. render_drift_block writes either an N/A line or a
 * header with the aligned count, then one marked line per criterion and a summary line. A coaching
 * line may follow. Every text from the drift result passes through on_one_line.
 */
#include "core/summary_builder.h"

#include <cstdio>

#include "base/controls.h"
#include "core/availability.h"

namespace zelvo_core::comments::summary_builder {

void bind() { zelvo_core::bind(MODULE); }

namespace {

// Any other verdict, including an empty one, gets the white circle.
const char* marker(const std::string& verdict) {
  if (verdict == "aligned") return "\u2705";       // check mark
  if (verdict == "partial") return "\U0001F7E1";   // yellow circle
  if (verdict == "contradicts") return "\u274C";   // cross mark
  return "\u26AA";                                 // white circle: unaddressed
}

std::string two_decimals(double d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", d);
  return buf;
}

}  // namespace

std::vector<std::string> render_drift_block(const core::drift_pass::DriftResult& result) {
  std::vector<std::string> lines;
  using zelvo::base::on_one_line;  // the drift fork's texts stay on their line
  const std::string head = "\U0001F9ED Intent drift";  // compass
  if (result.na) {
    lines.push_back(head + ": N/A" + (result.summary.empty() ? std::string() : " \u2014 " + on_one_line(result.summary)));
  } else {
    std::size_t aligned = 0;
    // Only "aligned" counts: verdicts aligned, partial and aligned give "2/3".
    for (const auto& ac : result.per_ac) aligned += ac.verdict == "aligned" ? 1 : 0;
    std::string line = head + ": " + std::to_string(aligned) + "/" + std::to_string(result.per_ac.size()) +
                       " criteria aligned  (";
    // The score is shown only when present, with two decimals: 0.333 prints as 0.33.
    if (result.drift_score) line += "drift score " + two_decimals(*result.drift_score) + ", ";
    line += "intent quality: " + on_one_line(result.intent_quality) + ")";
    lines.push_back(line);
    for (const auto& ac : result.per_ac) {
      std::string l = "   " + std::string(marker(ac.verdict)) + " " + on_one_line(ac.ac_id) + "  " + on_one_line(ac.verdict);
      if (!ac.evidence.empty()) l += " \u2014 " + on_one_line(ac.evidence);
      lines.push_back(l);
    }
    if (!result.summary.empty()) lines.push_back("   Summary: " + on_one_line(result.summary));
  }
  // This runs in both branches, N/A results included, whenever quality is anything but exactly
  // "strong".
  if (result.intent_quality != "strong" && !result.intent_quality_coaching.empty())
    lines.push_back("   Coaching: " + on_one_line(result.intent_quality_coaching));
  return lines;
}

}  // namespace zelvo_core::comments::summary_builder
