/*
 * Finds the acceptance-criteria section of a change description in one forward pass over the
 * body's lines. parse tracks fenced blocks with is_fence and asks heading and label whether a line
 * could open a section; names_criteria judges the normalised text. Once a section opens, `level`
 * holds its heading level, or kLabelLevel for a label, and lines are collected until a heading of
 * that level or higher. Blank lines at both ends are then trimmed. Nothing inside a fence can open
 * or close a section.
 */
#include "core/pr_description_adapter.h"

#include <vector>

#include "base/text.h"
#include "core/availability.h"

namespace zelvo_core::core::pr_description_adapter {

using zelvo::base::py_strip;
using zelvo::base::starts_with;

void bind() { zelvo_core::bind(MODULE); }

namespace {

// Seven is above any level heading can return, so the h <= level test holds for every heading.
constexpr int kLabelLevel = 7;  // a label section ends at any heading

// The level (1-6) of a Markdown ATX heading and its text, or 0.
int heading(std::string_view line, std::string_view& text) {
  // At most three leading spaces are skipped: with four, counting starts on a space, finds no
  // hash, and the line is no heading.
  std::size_t i = 0;
  while (i < line.size() && i < 3 && line[i] == ' ') ++i;
  std::size_t hashes = 0;
  while (i + hashes < line.size() && line[i + hashes] == '#') ++hashes;
  // No hashes, or seven or more, make no heading.
  if (hashes == 0 || hashes > 6) return 0;
  std::size_t rest = i + hashes;
  // A space, a tab or the line's end must follow the hashes: "#x" is no heading, while "#" alone
  // is one with empty text.
  if (rest < line.size() && line[rest] != ' ' && line[rest] != '\t') return 0;
  std::string_view t = py_strip(line.substr(rest));
  while (!t.empty() && t.back() == '#') t.remove_suffix(1);  // closing hashes
  text = py_strip(t);
  return static_cast<int>(hashes);
}

// Lower-cased text without emphasis marks around it and without a final colon.
std::string normalise(std::string_view s) {
  std::string_view t = py_strip(s);
  // Repeats until a round changes nothing: "**AC:**" loses its stars, then its colon, giving "ac".
  bool changed = true;
  while (changed && !t.empty()) {
    changed = false;
    while (!t.empty() && (t.front() == '*' || t.front() == '_')) { t.remove_prefix(1); changed = true; }
    while (!t.empty() && (t.back() == '*' || t.back() == '_')) { t.remove_suffix(1); changed = true; }
    t = py_strip(t);
    if (!t.empty() && t.back() == ':') { t.remove_suffix(1); t = py_strip(t); changed = true; }
  }
  return zelvo::base::to_lower_ascii(t);
}

// Strict mode takes only the four exact names; loose mode, used for headings, also takes either
// spelling followed by the end or a character that is neither a lowercase letter nor a digit.
bool names_criteria(const std::string& n, bool loose) {
  if (n == "acceptance criteria" || n == "acceptance criterion" || n == "ac" || n == "acs") return true;
  if (!loose || !starts_with(n, "acceptance criteri")) return false;
  // "Acceptance Criteria (v2)" and the like, but not "acceptance criterias".
  std::string_view tail = std::string_view(n).substr(std::string_view("acceptance criteri").size());
  if (starts_with(tail, "a")) tail.remove_prefix(1);
  else if (starts_with(tail, "on")) tail.remove_prefix(2);
  else return false;
  // "acceptance criteria (v2)" leaves " (v2)" after the "a", which starts with a space, so it
  // matches; "acceptance criterias" leaves "s" and does not.
  return tail.empty() || !((tail[0] >= 'a' && tail[0] <= 'z') || (tail[0] >= '0' && tail[0] <= '9'));
}

// A label line: "Acceptance criteria:", "**Acceptance Criteria**",
// "Acceptance criteria: first item". Sets `inline_rest` to text after the colon.
bool label(std::string_view line, std::string& inline_rest) {
  std::string_view t = py_strip(line);
  if (t.empty()) return false;
  // Only the first colon splits: "Acceptance criteria: a: b" gives inline_rest "a: b".
  std::size_t colon = t.find(':');
  if (colon != std::string_view::npos) {
    std::string head = normalise(t.substr(0, colon));
    if (names_criteria(head, false)) {
      // For "**Acceptance criteria:** item" the head normalises to "acceptance criteria", and the
      // closing stars after the colon are dropped, leaving "item".
      std::string_view rest = t.substr(colon + 1);
      while (!rest.empty() && (rest.front() == '*' || rest.front() == '_')) rest.remove_prefix(1);
      inline_rest = std::string(py_strip(rest));
      return true;
    }
  }
  // Without a matching colon form, only an emphasised line counts, so a plain "Acceptance
  // criteria" line is not a label.
  bool emphasised = (t.front() == '*' || t.front() == '_') && (t.back() == '*' || t.back() == '_');
  if (emphasised && names_criteria(normalise(t), false)) {
    inline_rest.clear();
    return true;
  }
  return false;
}

// Either marker toggles the same flag, so a "~~~" line also closes a block opened by "```".
bool is_fence(std::string_view line) {
  std::string_view t = zelvo::base::py_lstrip(line);
  return starts_with(t, "```") || starts_with(t, "~~~");
}

}  // namespace

PRDescription PRDescription::parse(std::string_view title, std::string_view body) {
  PRDescription d;
  d.title = std::string(title);
  d.body = std::string(body);

  std::vector<std::string_view> lines = zelvo::base::split_lines(body);
  bool in_fence = false;
  int level = 0;  // 0: not inside the section
  std::vector<std::string> section;
  bool found = false;
  for (std::string_view line : lines) {
    // Fence lines inside the section are kept, so its code blocks stay whole.
    if (is_fence(line)) {
      in_fence = !in_fence;
      if (level) section.emplace_back(line);
      continue;
    }
    std::string_view htext;
    int h = in_fence ? 0 : heading(line, htext);
    if (level) {
      // The scan stops here, so only the first section is read.
      if (h && h <= level) break;  // a label section (level 7) ends at any heading
      section.emplace_back(line);
      continue;
    }
    if (in_fence) continue;
    if (h) {
      if (names_criteria(normalise(htext), true)) {
        level = h;
        found = true;
      }
      // A heading that names no criteria is skipped without the label test.
      continue;
    }
    std::string rest;
    if (label(line, rest)) {
      level = kLabelLevel;
      found = true;
      if (!rest.empty()) section.push_back(rest);
    }
  }
  // With no section, acceptance_criteria stays empty; a section with only blank lines gives "".
  if (!found) return d;
  std::size_t b = 0, e = section.size();
  while (b < e && zelvo::base::is_blank(section[b])) ++b;
  while (e > b && zelvo::base::is_blank(section[e - 1])) --e;
  std::string text;
  for (std::size_t i = b; i < e; ++i) {
    if (i > b) text += '\n';
    text += section[i];
  }
  d.acceptance_criteria = std::move(text);
  return d;
}

}  // namespace zelvo_core::core::pr_description_adapter
