/*
 * Reassembles git's chunked diff output into whole lines (take, end) and runs them through a
 * per-section state machine (lines). Each section is held from its "diff --git" line until its
 * first "@@ " line or its end, when decide parses it for its file. Chosen sections stream through
 * pass_, and close_section settles the rest.
 */
#include "skill/pattern_gate.h"

#include <algorithm>

#include "base/fnmatch.h"
#include "base/text.h"
#include "core/diff_parser.h"
#include "skill/diff_sections.h"

namespace zelvo::skill {

using base::starts_with;

void PatternGate::take(std::string_view chunk) {
  // The line begun in an earlier chunk first, completed from this one.
  if (!partial_.empty()) {
    const std::size_t lf = chunk.find('\n');
    if (lf == std::string_view::npos) {
      partial_.append(chunk);
      return;
    }
    partial_.append(chunk.substr(0, lf + 1));
    chunk.remove_prefix(lf + 1);
    // Cleared after the move, since a moved-from string's contents are unspecified and an empty
    // partial_ is what means no line is pending.
    std::string line = std::move(partial_);
    partial_.clear();
    lines(line);
  }
  const std::size_t last_lf = chunk.rfind('\n');
  if (last_lf == std::string_view::npos) {
    partial_.assign(chunk);
    return;
  }
  lines(chunk.substr(0, last_lf + 1));
  partial_.assign(chunk.substr(last_lf + 1));
}

void PatternGate::end() {
  // The output's last line may lack a newline; it is flushed before the final section is settled.
  if (!partial_.empty()) {
    std::string line = std::move(partial_);
    partial_.clear();
    lines(line);
  }
  close_section();
}

void PatternGate::lines(std::string_view text) {
  std::size_t run = 0;  // start of the lines to pass in one piece
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t lf = text.find('\n', at);
    const std::size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
    const std::string_view line = text.substr(at, end - at);
    if (starts_with(line, "diff --git ")) {
      if (state_ == State::kPassing && run < at) pass_(text.substr(run, at - run));
      close_section();
      state_ = State::kHead;
      held_section_.assign(line);
    } else if (state_ == State::kPassing) {
      // passes with its run
    } else {
      held_section_.append(line);
      if (state_ == State::kHead && starts_with(line, "@@ ") && decide(/*ended=*/false)) {
        // decide has already passed the held head, including this "@@ " line, so the run starts
        // after it.
        if (state_ == State::kPassing) run = end;
      }
    }
    at = end;
    // While holding, the run restarts after each line, so held lines are never passed twice; while
    // passing, consecutive lines accumulate and go out in one pass_ call.
    if (state_ != State::kPassing) run = at;
  }
  if (state_ == State::kPassing && run < text.size()) pass_(text.substr(run));
}

bool PatternGate::decide(bool ended) {
  const std::vector<zelvo_core::core::diff_parser::FileChange> head =
      zelvo_core::core::diff_parser::parse_diff(normalize_line_ends(held_section_));
  if (!ended && (head.empty() || head.front().hunks.empty())) return false;
  const std::string file = head.empty() ? std::string() : head.front().file_path;
  if (std::any_of(patterns_.begin(), patterns_.end(),
                  [&](const std::string& pattern) { return base::fnmatch(file, pattern); })) {
    pass_(held_section_);
    held_section_.clear();
    state_ = State::kPassing;
  } else {
    state_ = State::kLeftOut;
  }
  return true;
}

void PatternGate::close_section() {
  // A section that ended before any hunk, such as a binary one, is decided now with whatever the
  // parser makes of its header.
  if (state_ == State::kHead) decide(/*ended=*/true);
  if (state_ == State::kLeftOut) {
    if (base::is_valid_utf8(held_section_)) pass_(held_section_);
    else drop_(held_section_);
  }
  held_section_.clear();
  state_ = State::kPassing;
}

}  // namespace zelvo::skill
