#include "core/diff_parser.h"

#include <algorithm>
#include <cstdlib>

#include "base/diff_text.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/fnmatch.h"
#include "base/text.h"
#include "core/availability.h"

namespace zelvo_core::core::diff_parser {

using zelvo::base::starts_with;

void bind() { zelvo_core::bind(MODULE); }

std::string_view kind_name(ChangeKind kind) {
  switch (kind) {
    case ChangeKind::Added: return "added";
    case ChangeKind::Modified: return "modified";
    case ChangeKind::Deleted: return "deleted";
    case ChangeKind::Renamed: return "renamed";
    case ChangeKind::Copied: return "copied";
  }
  return "modified";
}

bool FileChange::is_mode_only() const {
  return hunks.empty() && !is_binary && !old_mode.empty() && !new_mode.empty() &&
         old_mode != new_mode && kind == ChangeKind::Modified;
}

namespace {

// Git writes a path that holds unusual characters between double quotes with
// C-style escapes (octal bytes, \t, \n, \", \\). Undoes that; a path that
// does not start with a quote comes back unchanged.
std::string unquote_path(std::string_view p) {
  if (p.size() < 2 || p.front() != '"' || p.back() != '"') return std::string(p);
  std::string out;
  for (std::size_t i = 1; i + 1 < p.size(); ++i) {
    char c = p[i];
    if (c != '\\' || i + 2 >= p.size()) {
      out.push_back(c);
      continue;
    }
    char e = p[++i];
    switch (e) {
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'v': out.push_back('\v'); break;
      default:
        if (e >= '0' && e <= '7') {
          int v = 0;
          std::size_t k = 0;
          while (k < 3 && i < p.size() - 1 && p[i] >= '0' && p[i] <= '7') {
            v = v * 8 + (p[i] - '0');
            ++i;
            ++k;
          }
          --i;
          out.push_back(static_cast<char>(v & 0xFF));
        } else {
          out.push_back(e);
        }
    }
  }
  return out;
}

// A path of a "---"/"+++" line: drops git's trailing tab (written when the
// name holds a space), unquotes, and removes the side prefix. Nothing for
// /dev/null.
std::optional<std::string> side_path(std::string_view rest, std::string_view prefix) {
  if (!rest.empty() && rest.back() == '\t') rest.remove_suffix(1);
  if (rest == "/dev/null") return std::nullopt;
  std::string p = unquote_path(rest);
  if (starts_with(p, prefix)) p.erase(0, prefix.size());
  return p;
}

// The two paths of "diff --git a/OLD b/NEW". Quoted paths are read exactly;
// unquoted ones are split where the two sides are equal, else at " b/".
void header_paths(std::string_view rest, std::string& old_side, std::string& new_side) {
  auto take_quoted = [](std::string_view s, std::size_t& pos) -> std::string {
    std::size_t j = pos + 1;
    while (j < s.size() && s[j] != '"') j += (s[j] == '\\') ? 2 : 1;
    std::size_t end = std::min(j + 1, s.size());
    std::string q(s.substr(pos, end - pos));
    pos = end;
    return unquote_path(q);
  };
  auto strip = [](std::string p, std::string_view prefix) {
    if (starts_with(p, prefix)) p.erase(0, prefix.size());
    return p;
  };
  if (!rest.empty() && rest.front() == '"') {
    std::size_t pos = 0;
    old_side = strip(take_quoted(rest, pos), "a/");
    std::string_view tail = rest.substr(std::min(pos + 1, rest.size()));
    if (!tail.empty() && tail.front() == '"') {
      std::size_t p2 = 0;
      new_side = strip(take_quoted(tail, p2), "b/");
    } else {
      new_side = strip(std::string(tail), "b/");
    }
    return;
  }
  // Unquoted old side; the new side may still be quoted.
  std::size_t q = rest.find(" \"");
  if (q != std::string_view::npos && !rest.empty() && rest.back() == '"') {
    old_side = strip(std::string(rest.substr(0, q)), "a/");
    std::size_t p2 = 0;
    new_side = strip(take_quoted(rest.substr(q + 1), p2), "b/");
    return;
  }
  // "a/P b/P": both sides equal, the usual case (spaces allowed in P).
  if (rest.size() % 2 == 1 && starts_with(rest, "a/")) {
    std::size_t half = (rest.size() - 1) / 2;
    std::string_view left = rest.substr(0, half), right = rest.substr(half + 1);
    if (rest[half] == ' ' && starts_with(right, "b/") && left.substr(2) == right.substr(2)) {
      old_side = std::string(left.substr(2));
      new_side = std::string(right.substr(2));
      return;
    }
  }
  std::size_t b = rest.find(" b/");
  if (b == std::string_view::npos) {
    old_side = new_side = strip(std::string(rest), "a/");
    return;
  }
  old_side = strip(std::string(rest.substr(0, b)), "a/");
  new_side = std::string(rest.substr(b + 3));
}

// No line number or count above this is taken from a hunk header, so that
// the running line numbers and the counts added up stay far from overflow.
constexpr std::int64_t kMaxHunkNumber = 1'000'000'000'009;

// "@@ -a[,b] +c[,d] @@..." -> the four numbers. False when malformed or a
// number is above kMaxHunkNumber.
bool parse_hunk_header(std::string_view line, Hunk& h) {
  const std::optional<zelvo::base::HunkRange> r = zelvo::base::parse_hunk_header(line);
  if (!r || std::max({r->old_start, r->old_count, r->new_start, r->new_count}) > kMaxHunkNumber) return false;
  h.old_start = r->old_start;
  h.old_count = r->old_count;
  h.new_start = r->new_start;
  h.new_count = r->new_count;
  h.header = std::string(line);
  return true;
}

class SectionParser {
 public:
  // With `collect_raw` false the caller supplies the section's text to
  // finish() instead of having it collected line by line.
  SectionParser(std::string_view header_line, bool collect_raw) : collect_raw_(collect_raw) {
    std::string_view rest = header_line.substr(std::string_view("diff --git ").size());
    header_paths(rest, header_old_, header_new_);
    if (collect_raw_) {
      raw_ += header_line;
      raw_ += '\n';
    }
  }

  void feed(std::string_view line) {
    if (collect_raw_) {
      raw_ += line;
      raw_ += '\n';
    }
    if (in_hunk_) {
      if (old_left_ > 0 || new_left_ > 0 || (!line.empty() && line.front() == '\\')) {
        if (hunk_line(line)) return;
      }
      in_hunk_ = false;
    }
    if (starts_with(line, "@@ ")) {
      Hunk h;
      if (parse_hunk_header(line, h)) {
        old_no_ = h.old_start;
        new_no_ = h.new_start;
        old_left_ = h.old_count;
        new_left_ = h.new_count;
        h.lines.reserve(static_cast<std::size_t>(std::min<std::int64_t>(h.old_count + h.new_count, 1 << 16)));
        change_.hunks.push_back(std::move(h));
        in_hunk_ = true;
      }
      return;
    }
    if (!change_.hunks.empty()) return;  // stray text after the hunks
    if (starts_with(line, "--- ")) {
      minus_ = side_path(line.substr(4), "a/");
      saw_minus_ = true;
    } else if (starts_with(line, "+++ ")) {
      plus_ = side_path(line.substr(4), "b/");
      saw_plus_ = true;
    } else if (starts_with(line, "new file mode ")) {
      added_ = true;
      change_.new_mode = std::string(zelvo::base::py_strip(line.substr(14)));
    } else if (starts_with(line, "deleted file mode ")) {
      deleted_ = true;
      change_.old_mode = std::string(zelvo::base::py_strip(line.substr(18)));
    } else if (starts_with(line, "old mode ")) {
      change_.old_mode = std::string(zelvo::base::py_strip(line.substr(9)));
    } else if (starts_with(line, "new mode ")) {
      change_.new_mode = std::string(zelvo::base::py_strip(line.substr(9)));
    } else if (starts_with(line, "rename from ")) {
      rename_from_ = unquote_path(line.substr(12));
    } else if (starts_with(line, "rename to ")) {
      rename_to_ = unquote_path(line.substr(10));
    } else if (starts_with(line, "copy from ")) {
      copy_from_ = unquote_path(line.substr(10));
    } else if (starts_with(line, "copy to ")) {
      copy_to_ = unquote_path(line.substr(8));
    } else if (starts_with(line, "Binary files ") || line == "GIT binary patch") {
      change_.is_binary = true;
    }
  }

  FileChange finish(std::string raw) {
    raw_ = std::move(raw);
    return finish();
  }

  FileChange finish() {
    std::string new_path, old_path;
    if (saw_plus_ && plus_) new_path = *plus_;
    else if (rename_to_) new_path = *rename_to_;
    else if (copy_to_) new_path = *copy_to_;
    else new_path = header_new_;
    if (saw_minus_ && minus_) old_path = *minus_;
    else if (rename_from_) old_path = *rename_from_;
    else if (copy_from_) old_path = *copy_from_;
    else old_path = header_old_;

    bool added = added_ || (saw_minus_ && !minus_);
    bool deleted = deleted_ || (saw_plus_ && !plus_);
    if (deleted) {
      change_.kind = ChangeKind::Deleted;
      change_.file_path = old_path;
      change_.old_path = old_path;
    } else if (added) {
      change_.kind = ChangeKind::Added;
      change_.file_path = new_path;
      change_.old_path = "";
    } else {
      change_.file_path = new_path;
      change_.old_path = old_path;
      if (rename_from_ || rename_to_) change_.kind = ChangeKind::Renamed;
      else if (copy_from_ || copy_to_) change_.kind = ChangeKind::Copied;
      else if (old_path != new_path) change_.kind = ChangeKind::Renamed;
      else change_.kind = ChangeKind::Modified;
    }
    change_.raw = std::move(raw_);
    return std::move(change_);
  }

 private:
  // One line inside a hunk; false when it does not belong to the hunk.
  bool hunk_line(std::string_view line) {
    Hunk& h = change_.hunks.back();
    DiffLine d;
    char sigil = line.empty() ? ' ' : line.front();
    d.text = line.empty() ? std::string() : std::string(line.substr(1));
    if (sigil == '+' && new_left_ > 0) {
      d.kind = '+';
      d.new_line = new_no_++;
      --new_left_;
      ++change_.additions;
    } else if (sigil == '-' && old_left_ > 0) {
      d.kind = '-';
      d.old_line = old_no_++;
      --old_left_;
      ++change_.deletions;
    } else if (sigil == ' ' && old_left_ > 0 && new_left_ > 0) {
      // An empty line counts as context: some tools strip the lone space.
      d.kind = ' ';
      d.old_line = old_no_++;
      d.new_line = new_no_++;
      --old_left_;
      --new_left_;
    } else if (sigil == '\\') {
      d.kind = '\\';
    } else {
      return false;
    }
    h.lines.push_back(std::move(d));
    return true;
  }

  FileChange change_;
  bool collect_raw_ = true;
  std::string raw_;
  std::string header_old_, header_new_;
  std::optional<std::string> minus_, plus_;
  bool saw_minus_ = false, saw_plus_ = false;
  bool added_ = false, deleted_ = false;
  std::optional<std::string> rename_from_, rename_to_, copy_from_, copy_to_;
  bool in_hunk_ = false;
  std::int64_t old_no_ = 0, new_no_ = 0, old_left_ = 0, new_left_ = 0;
};

}  // namespace

std::vector<FileChange> parse_diff(std::string_view text) {
  std::vector<FileChange> out;
  std::optional<SectionParser> current;
  // Text whose lines all end in LF already is each section's raw text:
  // take it in one piece instead of line by line.
  const bool lf_only = text.find('\r') == std::string_view::npos;
  std::size_t section_start = 0;
  auto finish = [&](std::size_t end) {
    if (!lf_only) {
      out.push_back(current->finish());
      return;
    }
    std::string raw(text.substr(section_start, end - section_start));
    if (!raw.empty() && raw.back() != '\n') raw += '\n';
    out.push_back(current->finish(std::move(raw)));
  };
  zelvo::base::for_each_line(text, [&](std::string_view line) {
    if (starts_with(line, "diff --git ")) {
      const auto at = static_cast<std::size_t>(line.data() - text.data());
      if (current) finish(at);
      current.emplace(line, !lf_only);
      section_start = at;
      return;
    }
    if (current) current->feed(line);
  });
  if (current) finish(text.size());
  return out;
}

std::vector<FileChange> parse_diff_file(const std::string& path) {
  zelvo_core::bind(MODULE);
  return parse_diff(zelvo::base::read_text_file(path));
}

FilterResult filter_changes(const std::vector<FileChange>& changes,
                            const std::vector<std::string>& ignore_patterns) {
  return filter_changes(std::vector<FileChange>(changes), ignore_patterns);
}

FilterResult filter_changes(std::vector<FileChange>&& changes,
                            const std::vector<std::string>& ignore_patterns) {
  zelvo_core::bind(MODULE);
  FilterResult result;
  for (FileChange& c : changes) {
    bool exclude = c.is_binary || c.is_mode_only();
    for (std::size_t i = 0; !exclude && i < ignore_patterns.size(); ++i)
      exclude = zelvo::base::fnmatch(c.file_path, ignore_patterns[i]);
    (exclude ? result.excluded : result.kept).push_back(std::move(c));
  }
  changes.clear();
  return result;
}

}  // namespace zelvo_core::core::diff_parser
