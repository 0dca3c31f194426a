// The sections of a diff, one a file: where each begins and ends in a text
// that grows while git writes it, and the file each one is about.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/text.h"

namespace zelvo::skill {

// The key of one diff section (its text from the "diff --git" line on): the
// whole new-side path of the section, spaces included, found in this order:
//   1. the "+++ " line of the section's extended header (before the first
//      "@@" line), unless it is /dev/null: git's trailing tab dropped,
//      C-style quoting undone, one leading "b/" removed;
//   2. else a "rename to " or "copy to " line of the extended header;
//   3. else the header "diff --git a/OLD b/NEW" itself: quoted sides are
//      read exactly; unquoted, the two halves "a/P b/P" of a header whose
//      sides are equal give P (so "a/x y b/x y" gives "x y"); otherwise the
//      text after the first " b/".
// A deleted file ("+++ /dev/null") thus keys under its path from the header.
// This matches the `file_path` that the core library's diff parser gives the
// same section, so findings on a path with a space find their section.
// Nothing when the header is malformed (fewer than four words).
std::optional<std::string> section_key(std::string_view section);

// Cuts a diff into its sections while its text grows. Lines end at LF only,
// as git counts them (a lone CR is text). A line beginning with "diff --git"
// opens a section; text before the first one is dropped, and so is a
// section whose header is malformed or names no path. Each call of
// advance() takes the complete lines added since the last call (a line is
// complete once its LF has come) and hands every finished section with a
// key to `on_section`; the final call takes the rest and finishes the last
// section.
class SectionSplitter {
 public:
  using OnSection = std::function<void(std::string key, std::string_view section)>;
  explicit SectionSplitter(OnSection on_section) : on_section_(std::move(on_section)) {}

  // `text` is the whole text so far: the text of the earlier calls, grown.
  void advance(std::string_view text, bool final) {
    // A line still open at the last call is searched for its end only in
    // what came since, so that one long line costs its length once.
    if (!final) {
      if (text.find('\n', std::max(pos_, searched_to_)) == std::string_view::npos) {
        searched_to_ = text.size();
        return;
      }
    }
    base::LineCursor cursor(text, pos_);
    std::string_view line;
    std::size_t start = pos_;
    while (cursor.next(line)) {
      const std::size_t after = cursor.pos();
      if (!final && after == text.size() && text.back() != '\n') {  // its end is not known yet
        searched_to_ = text.size();
        break;
      }
      pos_ = after;
      if (base::starts_with(line, "diff --git")) {
        close(text, start);
        section_start_ = start;
      }
      start = after;
    }
    if (final) close(text, text.size());
  }

  // Where the text still needed for the next calls begins.
  std::size_t needed_from() const { return section_start_ ? *section_start_ : pos_; }
  // The key of the section that the line after the last complete one
  // belongs to: the section open, or the one that line begins. `text` is
  // the text so far and what came after it (at a fault of the output, say:
  // the rest of the line and the lines after it, as git wrote them), read
  // up to the next section. Nothing when no section holds that line.
  std::optional<std::string> key_at(std::string_view text) const {
    if (text.size() < pos_) return std::nullopt;
    std::size_t start = pos_;
    if (!text.substr(pos_).starts_with("diff --git")) {
      if (!section_start_) return std::nullopt;
      start = *section_start_;
    }
    std::string_view section = text.substr(start);
    const std::size_t next = section.find("\ndiff --git");
    if (next != std::string_view::npos) section = section.substr(0, next + 1);
    return section_key(section);
  }
  // The caller dropped the first `n` characters of the text.
  void rebase(std::size_t n) {
    pos_ -= n;
    searched_to_ = searched_to_ > n ? searched_to_ - n : 0;
    if (section_start_) *section_start_ -= n;
  }

 private:
  void close(std::string_view text, std::size_t end) {
    if (!section_start_) return;
    const std::string_view section = text.substr(*section_start_, end - *section_start_);
    section_start_.reset();
    std::optional<std::string> key = section_key(section);
    if (key && !key->empty()) on_section_(std::move(*key), section);
  }

  OnSection on_section_;
  std::size_t pos_ = 0;
  std::size_t searched_to_ = 0;  // no LF from pos_ up to here
  std::optional<std::size_t> section_start_;
};

// Turns every CR LF into LF. A lone CR is text, not a line end, and stays
// (git numbers lines by LF alone).
std::string normalize_line_ends(std::string text);

}  // namespace zelvo::skill
