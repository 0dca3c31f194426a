/*
 * Reimplements Python's argparse for this program's command line. A parser holds actions: options,
 * positionals, a help flag and at most one subcommand slot. Parsing first sorts each string into
 * option, argument or "--" in a pattern string, then matches each action's nargs against it with a
 * small backtracking matcher, alternating between runs of positionals and options. Values are
 * converted, checked and stored in a Namespace, and a subcommand's parser takes the rest.
 * Formatter and a textwrap port lay out help and usage. Help and errors write to the sinks and end
 * by throwing base::ExitRequest.
 */
#include "cli/argparse.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <regex>
#include <set>
#include <unordered_set>
#include <stdexcept>

#include "base/controls.h"
#include "base/errors.h"
#include "base/text.h"
#include "cli/console.h"

namespace zelvo::cli::argparse {
namespace {

// An error about one argument; its text names the argument.
struct ArgumentError {
  std::optional<std::string> argument_name;
  std::string message;

  // An error with no argument name (an action with no option strings, metavar, dest or choices) is
  // shown bare.
  std::string text() const {
    if (!argument_name) return message;
    return "argument " + *argument_name + ": " + message;
  }
};

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// Subcommand names come from the registered parsers, so they appear in add_parser order.
std::vector<std::string> choice_names(const Action& action) {
  if (action.kind == Action::Kind::kSubParsers) {
    std::vector<std::string> names;
    for (const auto& [name, parser] : action.parsers) names.push_back(name);
    return names;
  }
  return action.choices.value_or(std::vector<std::string>{});
}

bool has_choices(const Action& action) {
  return action.kind == Action::Kind::kSubParsers || action.choices.has_value();
}

// How the parser's messages name an argument.
std::optional<std::string> action_name(const Action& action) {
  // Options are named by all their strings, as in "-o/--out"; positionals are named by metavar,
  // then dest, then their choices in braces.
  if (!action.option_strings.empty()) return join(action.option_strings, "/");
  if (action.metavar) return *action.metavar;
  if (!action.dest.empty()) return action.dest;
  if (has_choices(action)) return "{" + join(choice_names(action), ",") + "}";
  return std::nullopt;
}

ArgumentError argument_error(const Action& action, std::string message) {
  return ArgumentError{action_name(action), std::move(message)};
}

// The pattern of command-line strings an argument takes, over the kinds of
// the strings: "A" stands for an argument, "O" for an option, "-" for the
// "--" that ends the options. A pattern is a sequence of steps, each group
// of steps one argument; it matches as a backtracking regular expression
// would (greedy, first match in order), anchored at the start only.
struct Step {
  // kOpen and kClose only mark group bounds. kOne consumes exactly one pattern character, kMaybe
  // zero or one, and kAny any number.
  enum Kind { kOpen, kClose, kOne, kMaybe, kAny } kind;
  std::string_view kinds;  // kOne, kMaybe, kAny: the string kinds it takes
};

// The steps of one argument, in a group of its own; an option's values never
// include "--".
void append_nargs_steps(const Action& action, std::vector<Step>& steps) {
  // Only a positional may take "--" markers. They may surround its values, so a "--" next to
  // positionals is absorbed by them.
  const bool positional = action.option_strings.empty();
  auto dashes = [&] {
    if (positional) steps.push_back({Step::kAny, "-"});
  };
  steps.push_back({Step::kOpen, {}});
  switch (action.nargs) {
    case Nargs::kOne:  // -*A-*
      dashes();
      steps.push_back({Step::kOne, "A"});
      dashes();
      break;
    case Nargs::kOptional:  // -*A?-*
      dashes();
      steps.push_back({Step::kMaybe, "A"});
      dashes();
      break;
    case Nargs::kOneOrMore:  // -*A[A-]*
      dashes();
      steps.push_back({Step::kOne, "A"});
      // A positional's repeated values may be mixed with "--" markers; an option's may not.
      steps.push_back({Step::kAny, positional ? "A-" : "A"});
      break;
    case Nargs::kZero:  // -*-*
      dashes();
      dashes();
      break;
    case Nargs::kParser:  // -*A[-AO]*
      dashes();
      steps.push_back({Step::kOne, "A"});
      // Once the subcommand name has matched, every later string, options included, belongs to the
      // subcommand.
      steps.push_back({Step::kAny, positional ? "-AO" : "AO"});
      break;
  }
  steps.push_back({Step::kClose, {}});
}

// The length of each group's match at the start of `pattern`, or nothing.
// Walks the choices with a stack of its own (a long command line cannot run
// out of call stack) and remembers the (step, position) pairs that led
// nowhere, so that each is tried at most once.
std::optional<std::vector<int>> match_steps(const std::vector<Step>& steps, std::string_view pattern) {
  struct Choice {
    std::size_t step, pos, visited;
    std::vector<std::size_t> marks;
  };
  // marks gets one entry for each kOpen or kClose passed. Entries 2g and 2g+1 bound group g, so
  // their difference is that group's length.
  std::vector<std::size_t> marks;  // start and end of each group so far
  std::vector<Choice> choices;
  std::vector<std::uint64_t> visited;
  // Whether matching succeeds from a step and a position depends on nothing else (marks only
  // record lengths), so a key found dead stays dead.
  std::unordered_set<std::uint64_t> dead;
  std::size_t i = 0;
  std::size_t pos = 0;
  for (;;) {
    if (i == steps.size()) {
      std::vector<int> lengths;
      for (std::size_t g = 0; g + 1 < marks.size(); g += 2) lengths.push_back(static_cast<int>(marks[g + 1] - marks[g]));
      return lengths;
    }
    const Step& step = steps[i];
    if (step.kind == Step::kOpen || step.kind == Step::kClose) {
      marks.push_back(pos);
      ++i;
      continue;
    }
    // The key is unique for each (i, pos) because pos never exceeds pattern.size(): with a pattern
    // of length 3, step 2 at pos 1 gives 2*4+1 = 9.
    const std::uint64_t key = static_cast<std::uint64_t>(i) * (pattern.size() + 1) + pos;
    bool failed = dead.count(key) > 0;
    if (!failed) {
      visited.push_back(key);
      // Past the end of the pattern nothing fits, so kOne fails there and kMaybe or kAny leave
      // their step.
      const bool fits = pos < pattern.size() && step.kinds.find(pattern[pos]) != std::string_view::npos;
      switch (step.kind) {
        case Step::kOne:
          if (fits) {
            ++pos;
            ++i;
          } else {
            failed = true;
          }
          break;
        case Step::kMaybe:
        case Step::kAny:
          if (fits) {  // one more first; leaving the step is the fallback
            // The saved choice resumes at the next step from the current position with the current
            // marks, which means taking no more of this step. visited.size() records where the
            // trail after it begins.
            choices.push_back({i + 1, pos, visited.size(), marks});
            ++pos;
            // kAny stays on its step to try one more; kMaybe can take only one and moves on.
            if (step.kind == Step::kMaybe) ++i;
          } else {
            ++i;
          }
          break;
        default: break;
      }
    }
    if (!failed) continue;
    if (choices.empty()) return std::nullopt;
    // Everything tried since the last choice was made led nowhere.
    Choice& c = choices.back();
    // Each key still on the trail since the choice was saved led only to failure, so it is marked
    // dead before the trail is cut back.
    for (std::size_t k = c.visited; k < visited.size(); ++k) dead.insert(visited[k]);
    visited.resize(c.visited);
    i = c.step;
    pos = c.pos;
    marks = std::move(c.marks);
    choices.pop_back();
  }
}

int match_argument(const Action& action, std::string_view pattern) {
  std::vector<Step> steps;
  append_nargs_steps(action, steps);
  const auto lengths = match_steps(steps, pattern);
  if (!lengths) {
    switch (action.nargs) {
      case Nargs::kOne: throw argument_error(action, "expected one argument");
      case Nargs::kOptional: throw argument_error(action, "expected at most one argument");
      case Nargs::kOneOrMore: throw argument_error(action, "expected at least one argument");
      default: throw argument_error(action, "expected 0 arguments");
    }
  }
  // Only this action's group is matched, so the first length is how many strings it takes.
  return lengths->front();
}

}  // namespace

namespace detail {
// Matches the groups of the first count actions back to back against one pattern. Earlier
// positionals take greedily, and later ones get what backtracking leaves them.
std::optional<std::vector<int>> match_all(const std::vector<const Action*>& actions, std::size_t count,
                                          std::string_view pattern) {
  std::vector<Step> steps;
  for (std::size_t k = 0; k < count; ++k) append_nargs_steps(*actions[k], steps);
  return match_steps(steps, pattern);
}
}  // namespace detail

namespace {

std::vector<int> match_arguments_partial(const std::vector<const Action*>& actions, std::string_view pattern) {
  // Tries all positionals, then drops the last one at a time until the rest match. With no match
  // at all, it returns no counts, so no positional is taken.
  for (std::size_t i = actions.size(); i > 0; --i) {
    if (auto lengths = detail::match_all(actions, i, pattern)) return std::move(*lengths);
  }
  return {};
}

// The first code point of each run of ten decimal digits (Unicode general
// category Nd, version 14): what Python's int() and the \d of its patterns
// accept as digits.
constexpr char32_t kDigitZeros[] = {
    0x30,    0x660,   0x6F0,   0x7C0,   0x966,   0x9E6,   0xA66,   0xAE6,   0xB66,   0xBE6,   0xC66,
    0xCE6,   0xD66,   0xDE6,   0xE50,   0xED0,   0xF20,   0x1040,  0x1090,  0x17E0,  0x1810,  0x1946,
    0x19D0,  0x1A80,  0x1A90,  0x1B50,  0x1BB0,  0x1C40,  0x1C50,  0xA620,  0xA8D0,  0xA900,  0xA9D0,
    0xA9F0,  0xAA50,  0xABF0,  0xFF10,  0x104A0, 0x10D30, 0x11066, 0x110F0, 0x11136, 0x111D0, 0x112F0,
    0x11450, 0x114D0, 0x11650, 0x116C0, 0x11730, 0x118E0, 0x11950, 0x11C50, 0x11D50, 0x11DA0, 0x16A60,
    0x16AC0, 0x16B50, 0x1D7CE, 0x1D7D8, 0x1D7E2, 0x1D7EC, 0x1D7F6, 0x1E140, 0x1E2F0, 0x1E950, 0x1FBF0,
};

// The digit's value, or -1 for anything that is not a decimal digit.
int decimal_value(char32_t c) {
  // Each run holds ten consecutive code points, so c - zero is the digit's value.
  for (char32_t zero : kDigitZeros) {
    if (c >= zero && c < zero + 10) return static_cast<int>(c - zero);
  }
  return -1;
}

// "-5", "-.5", "-1.25" (and, as Python's "$" allows, one final line feed).
bool looks_like_negative_number(std::string_view s) {
  // The text must be "-", then digits, with at most one point and at least one digit after a point
  // that is present: "-5." and "-." are rejected, "-.5" is accepted.
  if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  if (s.size() < 2 || s[0] != '-') return false;
  std::size_t i = 1;
  std::size_t before = 0;
  std::size_t after = 0;
  bool dot = false;
  while (i < s.size()) {
    if (s[i] == '.' && !dot) {
      dot = true;
      ++i;
      continue;
    }
    // decode_utf8 moves i past the whole code point, so any digit in kDigitZeros counts, not only
    // ASCII ones.
    if (decimal_value(base::decode_utf8(s, i)) < 0) return false;
    ++(dot ? after : before);
  }
  return dot ? after > 0 : before > 0;
}

// Widths are counted in code points, not bytes.
std::size_t text_len(std::string_view s) { return base::code_point_count(s); }

std::string spaces(long n) { return n > 0 ? std::string(static_cast<std::size_t>(n), ' ') : std::string(); }

std::string upper(std::string_view s) { return base::to_upper_ascii(s); }

// ---------------------------------------------------------------------------
// Help formatting: argparse's HelpFormatter for these parsers.

class Formatter {
 public:
  // max_help_position is 24 unless the terminal is narrow: a width of 30 gives min(24, 10) = 10,
  // and it never drops below 4.
  explicit Formatter(std::string prog)
      : prog_(std::move(prog)), width_(help_width()), max_help_position_(std::min(24, std::max(width_ - 20, 4))) {}

  std::string metavar_for(const Action& action, const std::string& default_metavar) const {
    if (action.metavar) return *action.metavar;
    if (has_choices(action)) return "{" + join(choice_names(action), ",") + "}";
    return default_metavar;
  }

  std::string format_args(const Action& action, const std::string& default_metavar) const {
    const std::string m = metavar_for(action, default_metavar);
    switch (action.nargs) {
      case Nargs::kOne: return m;
      case Nargs::kOptional: return "[" + m + "]";
      case Nargs::kOneOrMore: return m + " [" + m + " ...]";
      case Nargs::kParser: return m + " ...";
      case Nargs::kZero: return "";
    }
    return m;
  }

  // The entry of an action in help's left column: a positional by metavar or dest, an option by
  // each of its strings with its values, as in "-o OUT, --out OUT".
  std::string invocation(const Action& action) const {
    if (action.option_strings.empty()) return metavar_for(action, action.dest);
    if (action.nargs == Nargs::kZero) return join(action.option_strings, ", ");
    const std::string args = format_args(action, upper(action.dest));
    std::vector<std::string> parts;
    for (const auto& os : action.option_strings) parts.push_back(os + " " + args);
    return join(parts, ", ");
  }

  // In usage, an option shows only its first string and is bracketed unless it is required.
  std::string actions_usage(const std::vector<const Action*>& actions) const {
    std::vector<std::string> parts;
    for (const Action* a : actions) {
      if (a->option_strings.empty()) {
        parts.push_back(format_args(*a, a->dest));
      } else {
        std::string part = a->nargs == Nargs::kZero
                               ? a->option_strings[0]
                               : a->option_strings[0] + " " + format_args(*a, upper(a->dest));
        if (!a->required) part = "[" + part + "]";
        parts.push_back(part);
      }
    }
    std::string text = join(parts, " ");
    // These steps tighten "[ x ]" to "[x]", then drop brackets or parentheses that are left
    // holding nothing but spaces.
    text = std::regex_replace(text, std::regex(R"(([\[(]) )"), "$1");
    text = std::regex_replace(text, std::regex(R"( ([\])]))"), "$1");
    text = std::regex_replace(text, std::regex(R"([\[(] *[\])])"), "");
    return std::string(base::py_strip(text));
  }

  // "usage: ..." and a blank line, wrapped as argparse wraps it.
  std::string usage(const std::vector<const Action*>& actions, const std::string& prefix = "usage: ") const {
    std::vector<const Action*> optionals;
    std::vector<const Action*> positionals;
    for (const Action* a : actions) (a->option_strings.empty() ? positionals : optionals).push_back(a);
    std::vector<const Action*> ordered = optionals;
    ordered.insert(ordered.end(), positionals.begin(), positionals.end());
    const std::string action_usage = actions_usage(ordered);
    std::string text = action_usage.empty() ? prog_ : prog_ + " " + action_usage;

    const long text_width = width_;
    // The usage is rewrapped only when prefix and text together exceed the width; otherwise it
    // stays on one line.
    if (static_cast<long>(text_len(prefix) + text_len(text)) > text_width) {
      // A part is a bracketed or parenthesised group running up to white space, or else any run of
      // non-space, so an option and its value are never split across lines.
      const std::regex part_re(R"(\(.*?\)+(?=\s|$)|\[.*?\]+(?=\s|$)|\S+)");
      auto find_parts = [&](const std::string& s) {
        std::vector<std::string> parts;
        for (auto it = std::sregex_iterator(s.begin(), s.end(), part_re); it != std::sregex_iterator(); ++it) {
          parts.push_back(it->str());
        }
        return parts;
      };
      const auto opt_parts = find_parts(actions_usage(optionals));
      const auto pos_parts = find_parts(actions_usage(positionals));

      auto get_lines = [&](const std::vector<std::string>& parts, const std::string& indent,
                           const std::string* line_prefix) {
        std::vector<std::string> lines;
        std::vector<std::string> line;
        // line_len starts one short because each part adds its length plus one space, and the
        // first part has no space before it.
        long line_len = static_cast<long>(text_len(line_prefix ? *line_prefix : indent)) - 1;
        for (const auto& part : parts) {
          // A line is broken only when it already holds a part, so a part wider than the line gets
          // a line of its own.
          if (line_len + 1 + static_cast<long>(text_len(part)) > text_width && !line.empty()) {
            lines.push_back(indent + join(line, " "));
            line.clear();
            line_len = static_cast<long>(indent.size()) - 1;
          }
          line.push_back(part);
          line_len += static_cast<long>(text_len(part)) + 1;
        }
        if (!line.empty()) lines.push_back(indent + join(line, " "));
        // The first line's indent is cut off because the prefix, whose width was counted, is put
        // in front of it on return.
        if (line_prefix && !lines.empty()) lines[0] = lines[0].substr(indent.size());
        return lines;
      };

      std::vector<std::string> lines;
      // When prefix and prog are short, later lines line up under the first argument after prog: a
      // prog of 5 code points gives 7 + 5 + 1 = 13 spaces. Otherwise prog stands alone and the
      // parts are indented by the prefix's width.
      if (static_cast<double>(text_len(prefix) + text_len(prog_)) <= 0.75 * static_cast<double>(text_width)) {
        const std::string indent = spaces(static_cast<long>(text_len(prefix) + text_len(prog_) + 1));
        if (!opt_parts.empty()) {
          std::vector<std::string> first = {prog_};
          first.insert(first.end(), opt_parts.begin(), opt_parts.end());
          lines = get_lines(first, indent, &prefix);
          const auto more = get_lines(pos_parts, indent, nullptr);
          lines.insert(lines.end(), more.begin(), more.end());
        } else if (!pos_parts.empty()) {
          std::vector<std::string> first = {prog_};
          first.insert(first.end(), pos_parts.begin(), pos_parts.end());
          lines = get_lines(first, indent, &prefix);
        } else {
          lines = {prog_};
        }
      } else {
        const std::string indent = spaces(static_cast<long>(text_len(prefix)));
        std::vector<std::string> all = opt_parts;
        all.insert(all.end(), pos_parts.begin(), pos_parts.end());
        lines = get_lines(all, indent, nullptr);
        // If the parts do not all fit on one line, optionals and positionals start on separate
        // lines.
        if (lines.size() > 1) {
          lines = get_lines(opt_parts, indent, nullptr);
          const auto more = get_lines(pos_parts, indent, nullptr);
          lines.insert(lines.end(), more.begin(), more.end());
        }
        lines.insert(lines.begin(), prog_);
      }
      text = join(lines, "\n");
    }
    // The two line ends leave a blank line before what follows; format_usage trims them.
    return prefix + text + "\n\n";
  }

  int width() const { return width_; }
  int max_help_position() const { return max_help_position_; }

 private:
  std::string prog_;
  int width_;
  int max_help_position_;
};

// Collapses runs of ASCII white space to one space and strips the ends.
std::string collapse_whitespace(std::string_view text) {
  std::string out;
  bool in_space = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      in_space = true;
      continue;
    }
    // A space is written only between two words, so none leads or trails.
    if (in_space && !out.empty()) out += ' ';
    in_space = false;
    out += c;
  }
  return std::string(base::py_strip(out));
}

// --- textwrap -----------------------------------------------------------------

using U32 = std::u32string;

// One code point per step, so the lengths below count characters, not bytes.
U32 to_u32(std::string_view s) {
  U32 out;
  std::size_t i = 0;
  while (i < s.size()) out.push_back(base::decode_utf8(s, i));
  return out;
}

std::string to_utf8(const U32& s) {
  std::string out;
  for (char32_t c : s) base::append_utf8(out, c);
  return out;
}

bool wrap_ws(char32_t c) { return c == U' '; }  // all white space is a space by now
bool word_char(char32_t c) {
  // Every code point from 0x80 up counts as a word character.
  return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') || c == U'_' || c >= 0x80;
}
bool letter_char(char32_t c) { return word_char(c) && !(c >= U'0' && c <= U'9'); }
bool word_punct(char32_t c) { return word_char(c) || c == U'!' || c == U'"' || c == U'\'' || c == U'&' || c == U'.' || c == U',' || c == U'?'; }

// The chunks of textwrap's word splitting: runs of spaces, words, and
// hyphenated words split after their hyphens.
std::vector<U32> split_chunks(const U32& t) {
  const std::size_t n = t.size();
  auto at = [&](std::size_t i) -> char32_t { return i < n ? t[i] : U'\0'; };
  // A run of two or more hyphens starting at i and followed by a word character.
  auto em_dash_at = [&](std::size_t i) {
    std::size_t j = i;
    while (j < n && t[j] == U'-') ++j;
    // Returns the index past the hyphens, or 0 when there is no such run; 0 cannot be a real end
    // because a run needs two hyphens after i.
    return j - i >= 2 && j < n && word_char(t[j]) ? j : std::size_t{0};
  };
  std::vector<U32> chunks;
  std::size_t i = 0;
  while (i < n) {
    // Runs of spaces are chunks of their own, so the wrapper can drop them at line breaks.
    if (wrap_ws(t[i])) {
      std::size_t j = i;
      while (j < n && wrap_ws(t[j])) ++j;
      chunks.push_back(t.substr(i, j - i));
      i = j;
      continue;
    }
    // A dash run right after a word or punctuation is a chunk of its own: "ab--cd" splits into
    // "ab", "--" and "cd".
    if (i > 0 && word_punct(t[i - 1])) {
      if (const std::size_t j = em_dash_at(i)) {
        chunks.push_back(t.substr(i, j - i));
        i = j;
        continue;
      }
    }
    std::size_t end = n;
    for (std::size_t p = i + 1; p <= n; ++p) {
      // t[i..p) is a run of non-space characters.
      if (at(p) == U'-') {
        // A hyphen splits a word only with two letters (or letter, hyphen, letter) on each side:
        // "well-known" becomes "well-" and "known", but "a-b" stays whole.
        const bool behind = (p >= 2 && letter_char(t[p - 2]) && letter_char(t[p - 1])) ||
                            (p >= 3 && letter_char(t[p - 3]) && t[p - 2] == U'-' && letter_char(t[p - 1]));
        const bool ahead = letter_char(at(p + 1)) &&
                           ((at(p + 2) == U'-' && letter_char(at(p + 3))) || letter_char(at(p + 2)));
        if (behind && ahead) {
          end = p + 1;
          break;
        }
      }
      if (p == n || wrap_ws(t[p])) {
        end = p;
        break;
      }
      if (word_punct(t[p - 1]) && em_dash_at(p)) {
        end = p;
        break;
      }
    }
    chunks.push_back(t.substr(i, end - i));
    i = end;
  }
  return chunks;
}

bool blank_chunk(const U32& c) { return base::is_blank(to_utf8(c)); }

}  // namespace

// Fills lines greedily from the chunks, each line at most width code points where possible, and
// returns them without line ends.
std::vector<std::string> wrap_text(std::string_view text, int width) {
  // Tabs expanded to 8 columns, every other white space character a space.
  U32 t;
  std::size_t column = 0;
  for (char32_t c : to_u32(text)) {
    if (c == U'\t') {
      // pad reaches the next multiple of 8: a tab at column 3 adds 5 spaces.
      const std::size_t pad = 8 - column % 8;
      t.append(pad, U' ');
      column += pad;
    } else if (c == U'\n' || c == U'\r' || c == U'\v' || c == U'\f') {
      t.push_back(U' ');
      // A line end turns into one space but still restarts the tab column.
      column = 0;
    } else {
      t.push_back(c);
      ++column;
    }
  }
  std::vector<U32> chunks = split_chunks(t);
  // The chunks are reversed so the next one is always at the back and can be popped.
  std::reverse(chunks.begin(), chunks.end());
  std::vector<std::string> lines;
  const long w = width;
  while (!chunks.empty()) {
    std::vector<U32> cur;
    long cur_len = 0;
    // Spaces at the start of every line but the first are dropped.
    if (blank_chunk(chunks.back()) && !lines.empty()) chunks.pop_back();
    while (!chunks.empty()) {
      const long l = static_cast<long>(chunks.back().size());
      // Chunks are taken while the line stays within w; the first one that does not fit ends the
      // line.
      if (cur_len + l <= w) {
        cur.push_back(chunks.back());
        chunks.pop_back();
        cur_len += l;
      } else {
        break;
      }
    }
    // Only a chunk that cannot fit even on an empty line is broken; a shorter one waits for the
    // next line.
    if (!chunks.empty() && static_cast<long>(chunks.back().size()) > w) {
      // A word longer than the line: break it, after a hyphen if there is one.
      const long space_left = w < 1 ? 1 : w - cur_len;
      U32& chunk = chunks.back();
      long end = space_left;
      if (static_cast<long>(chunk.size()) > space_left) {
        // The hyphen must lie within the space left and have a non-hyphen before it: "abc-defghij"
        // with 5 left breaks after "abc-" rather than at 5.
        const auto hyphen = chunk.rfind(U'-', static_cast<std::size_t>(std::max(space_left - 1, 0L)));
        if (space_left > 0 && hyphen != U32::npos && hyphen > 0 && static_cast<long>(hyphen) < space_left &&
            std::any_of(chunk.begin(), chunk.begin() + static_cast<long>(hyphen), [](char32_t c) { return c != U'-'; })) {
          end = static_cast<long>(hyphen) + 1;
        }
      }
      cur.push_back(chunk.substr(0, static_cast<std::size_t>(end)));
      chunk = chunk.substr(static_cast<std::size_t>(end));
      cur_len = 0;
      for (const auto& c : cur) cur_len += static_cast<long>(c.size());
    }
    // A trailing run of spaces is dropped from the line.
    if (!cur.empty() && blank_chunk(cur.back())) {
      cur_len -= static_cast<long>(cur.back().size());
      cur.pop_back();
    }
    // A line left with nothing in it is not emitted.
    if (!cur.empty()) {
      U32 line;
      for (const auto& c : cur) line += c;
      lines.push_back(to_utf8(line));
    }
  }
  return lines;
}

std::optional<std::int64_t> parse_int(std::string_view text) {
  // As Python does: white space becomes a space and every decimal digit its
  // ASCII form; any other character outside ASCII makes the text invalid.
  std::string ascii;
  for (std::size_t k = 0; k < text.size();) {
    const char32_t c = base::decode_utf8(text, k);
    if (c < 0x80 && !base::is_py_space(c)) {
      ascii += static_cast<char>(c);
    } else if (base::is_py_space(c)) {
      ascii += ' ';
    } else if (const int d = decimal_value(c); d >= 0) {
      ascii += static_cast<char>('0' + d);
    } else {
      return std::nullopt;
    }
  }
  // Surrounding spaces are stripped, so " 42 " is 42.
  const std::string_view s = base::py_strip(ascii);
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  if (i >= s.size()) return std::nullopt;
  // Accumulate as a negative number so that the 64-bit minimum fits.
  std::int64_t value = 0;
  bool prev_digit = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_') {
      // An underscore must sit between two digits: "1_000" is 1000, but "_1", "1_" and "1__0" are
      // rejected.
      if (!prev_digit || i + 1 >= s.size() || s[i + 1] < '0' || s[i + 1] > '9') return std::nullopt;
      prev_digit = false;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    const int d = c - '0';
    // This rejects a digit before multiplying when value*10 - d would fall below the minimum. The
    // bound divides toward zero, so at -922337203685477580 the digit 8 passes and 9 fails.
    if (value < (std::numeric_limits<std::int64_t>::min() + d) / 10) return std::nullopt;
    value = value * 10 - d;
    prev_digit = true;
  }
  if (negative) return value;
  // The minimum has no positive counterpart: "9223372036854775808" is rejected, while
  // "-9223372036854775808" is accepted.
  if (value == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
  return -value;
}

int help_width() {
  long columns = 0;
  if (const char* env = std::getenv("COLUMNS")) {
    // COLUMNS must parse as a positive integer below a million; anything else falls back to the
    // terminal's size.
    if (auto v = parse_int(env); v && *v > 0 && *v < 1'000'000) columns = static_cast<long>(*v);
  }
  if (columns <= 0) {
    struct winsize ws {};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) columns = ws.ws_col;
  }
  // With neither COLUMNS nor a terminal the width is 80, and two columns are kept free, giving 78.
  if (columns <= 0) columns = 80;
  return static_cast<int>(columns) - 2;
}

Sinks default_sinks() {
  // The help ends the command: it is out (or its failure known) before the
  // exit request leaves the parser.
  return Sinks{[](std::string_view s) {
                 write_stdout(s);
                 flush_output();
               },
               [](std::string_view s) { write_stderr(s); }};
}

const ArgValue& Namespace::get(const std::string& dest) const {
  // An unknown dest gets one shared default ArgValue, with no error and nothing inserted.
  static const ArgValue kNone;
  const auto it = values_.find(dest);
  return it == values_.end() ? kNone : it->second;
}

// ---------------------------------------------------------------------------

ArgumentParser::ArgumentParser(std::string prog, std::string description, Sinks sinks)
    : prog_(std::move(prog)), description_(std::move(description)), sinks_(std::move(sinks)) {
  // Every parser starts with -h/--help as its first action, so it leads the options in usage and
  // help.
  auto help = std::make_unique<Action>();
  help->kind = Action::Kind::kHelp;
  help->option_strings = {"-h", "--help"};
  help->nargs = Nargs::kZero;
  help->help = "show this help message and exit";
  for (const auto& os : help->option_strings) option_string_actions_.emplace_back(os, help.get());
  actions_.push_back(std::move(help));
}

void ArgumentParser::add_argument(ArgumentSpec def) {
  if (def.names.empty()) throw std::invalid_argument("add_argument: no name");
  auto action = std::make_unique<Action>();
  // A single name that is empty or does not start with "-" makes a positional; two or more names
  // are always taken as option strings.
  const bool positional = def.names.size() == 1 && (def.names[0].empty() || def.names[0][0] != '-');
  if (positional) {
    action->dest = def.dest.value_or(def.names[0]);
    // A positional is required unless its nargs is kOptional.
    action->required = def.nargs != Nargs::kOptional;
  } else {
    action->option_strings = def.names;
    if (def.dest) {
      action->dest = *def.dest;
    } else {
      // The dest comes from the first name starting with "--", else the first name, with leading
      // dashes removed and inner ones turned into underscores: "-o" and "--out-file" give
      // out_file.
      std::string chosen = def.names[0];
      for (const auto& n : def.names) {
        if (n.size() > 2 && n[0] == '-' && n[1] == '-') {
          chosen = n;
          break;
        }
      }
      while (!chosen.empty() && chosen[0] == '-') chosen.erase(0, 1);
      std::replace(chosen.begin(), chosen.end(), '-', '_');
      action->dest = chosen;
    }
    action->required = def.required;
  }
  // store_true forces nargs to zero and the default to false, whatever the spec gave.
  if (def.store_true) {
    action->kind = Action::Kind::kStoreTrue;
    action->nargs = Nargs::kZero;
    action->default_value = false;
  } else {
    action->nargs = def.nargs;
    action->default_value = def.default_value;
  }
  if (def.type == ValueType::kInt && def.nargs == Nargs::kOneOrMore) {
    throw std::invalid_argument("add_argument: integer lists are not supported");
  }
  action->type = def.type;
  action->choices = def.choices;
  action->help = def.help;
  action->metavar = def.metavar;
  for (const auto& os : action->option_strings) {
    // Option strings must be unique across the parser, -h and --help included.
    for (const auto& [existing, a] : option_string_actions_) {
      if (existing == os) throw std::invalid_argument("add_argument: conflicting option string " + os);
    }
    option_string_actions_.emplace_back(os, action.get());
    // Once any option looks like a negative number, such strings on the command line are read as
    // options, not values.
    if (looks_like_negative_number(os)) has_negative_number_optionals_ = true;
  }
  actions_.push_back(std::move(action));
}

SubParsers ArgumentParser::add_subparsers(const std::string& dest, bool required) {
  for (const auto& a : actions_) {
    if (a->kind == Action::Kind::kSubParsers) throw std::invalid_argument("cannot have multiple subparser arguments");
  }
  // The subcommands' program name: ours followed by the positionals before the slot.
  std::string prefix = prog_;
  Formatter f(prog_);
  for (const auto& a : actions_) {
    // Only positionals added before the slot count: a prog "tool" with a positional "src" gives a
    // subcommand "run" the prog "tool src run".
    if (a->option_strings.empty()) prefix += " " + f.format_args(*a, a->dest);
  }
  auto action = std::make_unique<Action>();
  action->kind = Action::Kind::kSubParsers;
  action->dest = dest;
  action->nargs = Nargs::kParser;
  action->required = required;
  // The reference stays valid after the move because actions_ owns the Action through a
  // unique_ptr; SubParsers keeps it to register parsers later.
  Action& ref = *action;
  actions_.push_back(std::move(action));
  return SubParsers(ref, prefix, sinks_);
}

ArgumentParser& SubParsers::add_parser(const std::string& name, const std::string& help) {
  for (const auto& [existing, p] : action_.parsers) {
    if (existing == name) throw std::invalid_argument("conflicting subparser: " + name);
  }
  // choice_help gives the help lines listed under the slot. Every subparser shares this parser's
  // sinks.
  action_.choice_help.push_back(Action::Choice{name, help});
  action_.parsers.emplace_back(name, std::make_unique<ArgumentParser>(prog_prefix_ + " " + name, "", sinks_));
  return *action_.parsers.back().second;
}

// --- parsing ------------------------------------------------------------------

std::optional<ArgumentParser::OptionTuple> ArgumentParser::parse_optional(const std::string& arg) const {
  // Returns nothing for a string that is to be read as an argument, a tuple with a null action for
  // an unknown option, and otherwise the action with any text after "=".
  if (arg.empty() || arg[0] != '-') return std::nullopt;
  for (const auto& [os, a] : option_string_actions_) {
    if (os == arg) return OptionTuple{a, arg, std::nullopt};
  }
  // A lone "-" is an argument.
  if (arg.size() == 1) return std::nullopt;
  if (const auto eq = arg.find('='); eq != std::string::npos) {
    const std::string opt = arg.substr(0, eq);
    for (const auto& [os, a] : option_string_actions_) {
      if (os == opt) return OptionTuple{a, opt, arg.substr(eq + 1)};
    }
  }
  // Otherwise prefixes are tried, so "--ver" can name "--verbose"; more than one candidate is an
  // error.
  const auto tuples = get_option_tuples(arg);
  if (tuples.size() > 1) {
    std::vector<std::string> names;
    for (const auto& t : tuples) names.push_back(t.option_string);
    error("ambiguous option: " + arg + " could match " + join(names, ", "));
  }
  if (tuples.size() == 1) return tuples[0];
  // A negative number is an argument unless the parser has options that look like one.
  if (looks_like_negative_number(arg) && !has_negative_number_optionals_) return std::nullopt;
  // A string holding a space, such as "-x y" passed as one string, is an argument.
  if (arg.find(' ') != std::string::npos) return std::nullopt;
  // Still unmatched: an unknown option, which parsing later passes to the extras.
  return OptionTuple{nullptr, arg, std::nullopt};
}

std::vector<ArgumentParser::OptionTuple> ArgumentParser::get_option_tuples(const std::string& arg) const {
  std::vector<OptionTuple> result;
  // In the long form, every option starting with the part before "=" matches, and each keeps the
  // text after "=".
  if (arg.size() >= 2 && arg[0] == '-' && arg[1] == '-') {
    std::string prefix = arg;
    std::optional<std::string> explicit_arg;
    if (const auto eq = arg.find('='); eq != std::string::npos) {
      prefix = arg.substr(0, eq);
      explicit_arg = arg.substr(eq + 1);
    }
    for (const auto& [os, a] : option_string_actions_) {
      if (base::starts_with(os, prefix)) result.push_back(OptionTuple{a, os, explicit_arg});
    }
  } else if (arg.size() >= 2 && arg[0] == '-') {
    // In the short form, "-ofile" matches "-o" with the explicit text "file", and any option whose
    // string starts with the whole argument matches without one.
    const std::string short_prefix = arg.substr(0, 2);
    const std::string short_explicit = arg.substr(2);
    for (const auto& [os, a] : option_string_actions_) {
      if (os == short_prefix) {
        result.push_back(OptionTuple{a, os, short_explicit});
      } else if (base::starts_with(os, arg)) {
        result.push_back(OptionTuple{a, os, std::nullopt});
      }
    }
  } else {
    error("unexpected option string: " + arg);
  }
  return result;
}

ArgValue ArgumentParser::get_value(const Action& action, const std::string& text) const {
  if (action.type == ValueType::kInt) {
    // Integers go through parse_int, so " 1_0 " is 10; text it rejects gives "invalid int value".
    if (auto v = parse_int(text)) return *v;
    throw argument_error(action, "invalid int value: " + base::quoted(text));
  }
  if (action.type == ValueType::kNonEmptyText && text.empty()) throw argument_error(action, "must not be empty");
  return text;
}

void ArgumentParser::check_value(const Action& action, const std::string& value) const {
  if (!has_choices(action)) return;
  const auto names = choice_names(action);
  if (std::find(names.begin(), names.end(), value) != names.end()) return;
  std::vector<std::string> shown;
  for (const auto& n : names) shown.push_back(base::quoted(n));
  throw argument_error(action, "invalid choice: " + base::quoted(value) + " (choose from " + join(shown, ", ") + ")");
}

ArgValue ArgumentParser::get_values(const Action& action, std::vector<std::string> strings) const {
  if (action.nargs != Nargs::kParser) {
    // Only the first "--" is removed; a subcommand's strings keep theirs for its own parser.
    if (auto it = std::find(strings.begin(), strings.end(), "--"); it != strings.end()) strings.erase(it);
  }
  if (strings.empty() && action.nargs == Nargs::kOptional) {
    // A positional that was not given keeps its default.
    const ArgValue& value = action.default_value;
    // A text default is converted and checked as if it had been given, so a kInt default of "3"
    // becomes 3.
    if (const auto* s = std::get_if<std::string>(&value)) {
      ArgValue converted = get_value(action, *s);
      check_value(action, *s);
      return converted;
    }
    return value;
  }
  // One string for a single-value nargs gives a single value, not a list.
  if (strings.size() == 1 && (action.nargs == Nargs::kOne || action.nargs == Nargs::kOptional)) {
    ArgValue v = get_value(action, strings[0]);
    check_value(action, strings[0]);
    return v;
  }
  if (action.nargs == Nargs::kParser) {
    // Only the subcommand name is checked against the choices; the rest pass on as a list.
    check_value(action, strings.at(0));
    return strings;
  }
  // Each item of a list is validated, but the list is stored as the original texts.
  for (const auto& s : strings) {
    (void)get_value(action, s);
    check_value(action, s);
  }
  return strings;
}

void ArgumentParser::take_action(const Action& action, std::vector<std::string> strings, Namespace& ns) const {
  ArgValue values = get_values(action, std::move(strings));
  switch (action.kind) {
    case Action::Kind::kStore:
      ns.set(action.dest, std::move(values));
      break;
    case Action::Kind::kStoreTrue:
      ns.set(action.dest, true);
      break;
    case Action::Kind::kHelp:
      sinks_.out(format_help());
      // exit throws, so help never falls through into the next case.
      exit(0);
    case Action::Kind::kSubParsers: {
      const auto& items = std::get<std::vector<std::string>>(values);
      const std::string& name = items.at(0);
      // The chosen name is stored under the slot's dest when it has one.
      if (!action.dest.empty()) ns.set(action.dest, name);
      const ArgumentParser* parser = nullptr;
      for (const auto& [n, p] : action.parsers) {
        if (n == name) parser = p.get();
      }
      if (!parser) throw argument_error(action, "unknown parser " + base::quoted(name));
      // The subcommand parses only the strings after its name. Its values are merged into ours,
      // replacing any with the same dest, and its leftovers are queued in unrecognized.
      auto [sub_ns, rest] = parser->parse_known_args(std::vector<std::string>(items.begin() + 1, items.end()));
      for (const auto& [k, v] : sub_ns.values()) ns.set(k, v);
      ns.unrecognized.insert(ns.unrecognized.end(), rest.begin(), rest.end());
      break;
    }
  }
}

Namespace& ArgumentParser::parse_known_into(std::vector<std::string> args, Namespace& ns,
                                            std::vector<std::string>& extras) const {
  // Classify every string: "O" an option, "A" an argument, "-" the "--".
  std::map<std::size_t, OptionTuple> option_indices;
  std::string pattern;
  // Everything after the first "--" is an argument: ["-v", "--", "-x"] gives the pattern "O-A".
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--") {
      pattern += '-';
      pattern.append(args.size() - i - 1, 'A');
      break;
    }
    if (auto t = parse_optional(args[i])) {
      option_indices.emplace(i, *t);
      pattern += 'O';
    } else {
      pattern += 'A';
    }
  }

  std::set<const Action*> seen;
  // seen records every action taken, for the required check at the end.
  auto take = [&](const Action& action, std::vector<std::string> strings) {
    seen.insert(&action);
    take_action(action, std::move(strings), ns);
  };

  auto lookup = [&](const std::string& os) -> const Action* {
    for (const auto& [s, a] : option_string_actions_) {
      if (s == os) return a;
    }
    return nullptr;
  };

  auto consume_optional = [&](std::size_t start) -> std::size_t {
    OptionTuple t = option_indices.at(start);
    const Action* action = t.action;
    std::string option_string = t.option_string;
    std::optional<std::string> explicit_arg = t.explicit_arg;
    struct Taken {
      const Action* action;
      std::vector<std::string> args;
    };
    std::vector<Taken> taken;
    std::size_t stop = start + 1;
    while (true) {
      // An unknown option goes to the extras alone; strings after it stay to be read as arguments.
      if (!action) {
        extras.push_back(args[start]);
        return start + 1;
      }
      if (explicit_arg) {
        const int count = match_argument(*action, "A");
        // A single-dash flag with text attached, as in "-vq", is read as several flags: "-v" is
        // taken with nothing, then "-q" is looked up with the rest.
        if (count == 0 && option_string.size() > 1 && option_string[1] != '-' && !explicit_arg->empty()) {
          // "-xyz": flags joined together.
          taken.push_back(Taken{action, {}});
          std::size_t k = 0;
          (void)base::decode_utf8(*explicit_arg, k);
          const std::string next = option_string.substr(0, 1) + explicit_arg->substr(0, k);
          std::optional<std::string> rest;
          if (k < explicit_arg->size()) rest = explicit_arg->substr(k);
          if (const Action* found = lookup(next)) {
            action = found;
            option_string = next;
            explicit_arg = rest;
          } else {
            throw argument_error(*action, "ignored explicit argument " + base::quoted(*explicit_arg));
          }
        } else if (count == 1) {
          stop = start + 1;
          taken.push_back(Taken{action, {*explicit_arg}});
          break;
        } else {
          // A flag given "=value", or an option that needs other than one value, rejects the
          // attached text.
          throw argument_error(*action, "ignored explicit argument " + base::quoted(*explicit_arg));
        }
      } else {
        const std::size_t s = start + 1;
        // With no attached text, the option's values are matched against the pattern after it. An
        // option's steps never take "O", so its values stop at the next option.
        const int count = match_argument(*action, std::string_view(pattern).substr(std::min(s, pattern.size())));
        stop = s + static_cast<std::size_t>(count);
        taken.push_back(Taken{action, std::vector<std::string>(args.begin() + static_cast<long>(s),
                                                               args.begin() + static_cast<long>(stop))});
        break;
      }
    }
    // The actions are taken only after the whole cluster is resolved, so a bad flag late in "-xyz"
    // raises before any earlier one is stored.
    for (auto& tk : taken) take(*tk.action, std::move(tk.args));
    return stop;
  };

  std::vector<const Action*> positionals;
  for (const auto& a : actions_) {
    if (a->option_strings.empty()) positionals.push_back(a.get());
  }

  auto consume_positionals = [&](std::size_t start) -> std::size_t {
    // Matches as many of the remaining positionals as possible from start; the matched ones are
    // removed so each is taken once.
    const auto counts = match_arguments_partial(positionals, std::string_view(pattern).substr(std::min(start, pattern.size())));
    for (std::size_t k = 0; k < counts.size(); ++k) {
      const auto n = static_cast<std::size_t>(counts[k]);
      take(*positionals[k], std::vector<std::string>(args.begin() + static_cast<long>(start),
                                                      args.begin() + static_cast<long>(start + n)));
      start += n;
    }
    positionals.erase(positionals.begin(), positionals.begin() + static_cast<long>(counts.size()));
    return start;
  };

  std::size_t start = 0;
  // Alternates between positionals and options up to the last option; with no options the index is
  // -1 and the loop is skipped.
  const long max_option_index = option_indices.empty() ? -1 : static_cast<long>(option_indices.rbegin()->first);
  while (static_cast<long>(start) <= max_option_index) {
    // lower_bound finds the next option at or after start, which exists because start does not
    // pass the last option.
    const std::size_t next_option = option_indices.lower_bound(start)->first;
    // Positionals are tried first on the strings before the next option, and they may take fewer
    // than all of them.
    if (start != next_option) {
      const std::size_t end = consume_positionals(start);
      if (end > start) {
        start = end;
        continue;
      }
      start = end;
    }
    // Strings before the option that no positional took become extras.
    if (!option_indices.count(start)) {
      extras.insert(extras.end(), args.begin() + static_cast<long>(start), args.begin() + static_cast<long>(next_option));
      start = next_option;
    }
    start = consume_optional(start);
  }
  // The strings after the last option go to the remaining positionals, and whatever they leave is
  // extra.
  const std::size_t stop = consume_positionals(start);
  extras.insert(extras.end(), args.begin() + static_cast<long>(std::min(stop, args.size())), args.end());

  std::vector<std::string> missing;
  for (const auto& a : actions_) {
    // Required actions not seen are named as in other errors, or "None" when they have no name at
    // all.
    if (a->required && !seen.count(a.get())) missing.push_back(action_name(*a).value_or("None"));
  }
  if (!missing.empty()) error("the following arguments are required: " + join(missing, ", "));
  return ns;
}

std::pair<Namespace, std::vector<std::string>> ArgumentParser::parse_known_args(
    const std::vector<std::string>& args) const {
  Namespace ns;
  for (const auto& a : actions_) {
    // Defaults are set first, so parsed values overwrite them; when two actions share a dest, the
    // first one's default is kept.
    if (!a->dest.empty() && !ns.has(a->dest)) ns.set(a->dest, a->default_value);
  }
  std::vector<std::string> extras;
  try {
    parse_known_into(args, ns, extras);
  } catch (const ArgumentError& e) {
    // An ArgumentError becomes the parser's error: usage and message are written, and an exit with
    // status 2 is thrown.
    error(e.text());
  }
  // Leftovers from subcommands come after this parser's own.
  extras.insert(extras.end(), ns.unrecognized.begin(), ns.unrecognized.end());
  ns.unrecognized.clear();
  return {std::move(ns), std::move(extras)};
}

Namespace ArgumentParser::parse_args(const std::vector<std::string>& args) const {
  auto [ns, rest] = parse_known_args(args);
  if (!rest.empty()) {
    // The arguments as given, each kept within the error's one line.
    std::vector<std::string> shown;
    for (const std::string& arg : rest) shown.push_back(base::on_one_line(arg));
    error("unrecognized arguments: " + join(shown, " "));
  }
  return std::move(ns);
}

// --- output -------------------------------------------------------------------

std::string ArgumentParser::format_usage() const {
  Formatter f(prog_);
  std::vector<const Action*> actions;
  for (const auto& a : actions_) actions.push_back(a.get());
  std::string text = f.usage(actions);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text + "\n";
}

std::string ArgumentParser::format_help() const {
  Formatter f(prog_);
  std::vector<const Action*> all;
  std::vector<const Action*> positionals;
  std::vector<const Action*> optionals;
  for (const auto& a : actions_) {
    all.push_back(a.get());
    (a->option_strings.empty() ? positionals : optionals).push_back(a.get());
  }

  // The widest invocation decides where the help texts start.
  const long section_indent = 2;
  long max_length = 0;
  for (const Action* a : all) {
    long len = static_cast<long>(text_len(f.invocation(*a)));
    // Choice names under a subcommand slot count too, since they share the column.
    for (const auto& c : a->choice_help) len = std::max(len, static_cast<long>(text_len(c.name)));
    max_length = std::max(max_length, len + section_indent);
  }
  // Help starts two columns past the widest entry but no further right than max_help_position: a
  // widest entry of 10 plus indent 2 puts it at 14.
  const long help_position = std::min(max_length + 2, static_cast<long>(f.max_help_position()));
  // The help text keeps at least 11 columns even on a very narrow terminal.
  const long help_width = std::max(static_cast<long>(f.width()) - help_position, 11L);

  auto format_entry = [&](const std::string& header, const std::optional<std::string>& help, long indent) {
    // action_width leaves two spaces between an entry and its help.
    const long action_width = help_position - indent - 2;
    std::string out;
    long indent_first = 0;
    if (!help || help->empty()) {
      out = spaces(indent) + header + "\n";
    } else if (static_cast<long>(text_len(header)) <= action_width) {
      out = spaces(indent) + header + spaces(action_width - static_cast<long>(text_len(header))) + "  ";
    } else {
      out = spaces(indent) + header + "\n";
      indent_first = help_position;
    }
    if (help && !base::is_blank(*help)) {
      // Help text is reflowed: runs of white space collapse and lines wrap at help_width.
      const auto lines = wrap_text(collapse_whitespace(*help), static_cast<int>(help_width));
      for (std::size_t i = 0; i < lines.size(); ++i) {
        out += spaces(i == 0 ? indent_first : help_position) + lines[i] + "\n";
      }
    } else if (out.back() != '\n') {
      out += "\n";
    }
    return out;
  };

  auto section = [&](const std::string& heading, const std::vector<const Action*>& actions) {
    std::string items;
    for (const Action* a : actions) {
      items += format_entry(f.invocation(*a), a->help, section_indent);
      for (const auto& c : a->choice_help) {
        // A slot's subcommands are listed under it, indented two more.
        items += format_entry(c.name, c.help, section_indent + 2);
      }
    }
    // A section with no entries is left out.
    if (items.empty()) return std::string();
    return "\n" + heading + ":\n" + items + "\n";
  };

  std::string text = f.usage(all);
  if (!description_.empty()) {
    std::size_t i = 0;
    // The description is copied as written, not rewrapped.
    while (i < description_.size()) {
      const auto nl = description_.find('\n', i);
      const auto end = nl == std::string::npos ? description_.size() : nl + 1;
      text += description_.substr(i, end - i);
      i = end;
    }
    text += "\n\n";
  }
  text += section("positional arguments", positionals);
  text += section("options", optionals);

  // Runs of three or more line ends become two; no line ends at either end
  // but one final one.
  std::string collapsed;
  std::size_t run = 0;
  for (char c : text) {
    if (c == '\n') {
      // Line ends past the second in a row are dropped.
      if (++run > 2) continue;
    } else {
      run = 0;
    }
    collapsed += c;
  }
  const auto first = collapsed.find_first_not_of('\n');
  // A text of nothing but line ends gives empty help.
  if (first == std::string::npos) return "";
  const auto last = collapsed.find_last_not_of('\n');
  return collapsed.substr(first, last - first + 1) + "\n";
}

void ArgumentParser::error(const std::string& message) const {
  // Usage goes to the error sink before the message, and the exit status is 2.
  sinks_.err(format_usage());
  exit(2, prog_ + ": error: " + message + "\n");
}

void ArgumentParser::exit(int status, const std::string& message) const {
  if (!message.empty()) sinks_.err(message);
  // Exiting is a thrown base::ExitRequest, so callers up the stack unwind instead of the process
  // ending here.
  throw base::ExitRequest{status};
}

}  // namespace zelvo::cli::argparse
