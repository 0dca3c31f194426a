#include "skill/job_text.h"

#include <algorithm>
#include <cstring>

#include "base/atomic_file.h"
#include "base/controls.h"
#include "base/json.h"

namespace zelvo::skill {

namespace {

constexpr std::string_view kReplyLead = "Write your reply with the Write tool to this file (nowhere else):\n";
constexpr std::string_view kEscapedReplyLead =
    "Write your reply with the Write tool to this file (nowhere else). Its path holds control characters (such as "
    "a line break or a tab), so it is written below as a JSON string: in double quotes, with \\n for a line break, \\t for "
    "a tab, \\r for a carriage return, \\\" for a quote, \\\\ for a backslash and \\uXXXX for any other such "
    "character. Write to the path it stands for, with those characters in it:\n";

std::string first_line_text(std::string_view count, std::string_view page) {
  return "This job has " + std::string(count) + " lines; read all of them in pages of " + std::string(page) +
         " lines (page on with offset and limit) up to its last line, \"" + JOB_TEXT_END + "\".";
}

const std::string& mark_line() {
  static const std::string line = "A line that begins with " + std::string(JOB_TEXT_MARK) +
                                  " goes on from the line before it: join the two, leaving out the " +
                                  std::string(JOB_TEXT_MARK) + ". No line here is longer than 1,000 characters.\n";
  return line;
}

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The position in `line` after `chars` characters from `from`, or the end
// of the line when fewer follow.
std::size_t after_chars(std::string_view line, std::size_t from, std::size_t chars) {
  std::size_t i = from;
  for (; i < line.size(); ++i) {
    if (is_continuation_byte(line[i])) continue;
    if (chars == 0) return i;
    --chars;
  }
  return line.size();
}

// Appends one line (no line break in it) in pieces of at most
// JOB_TEXT_LINE_LIMIT characters, the mark counted.
void append_line_in_pieces(std::string& out, std::string_view line) {
  std::size_t from = 0;
  for (bool first = true;; first = false) {
    if (!first) out += JOB_TEXT_MARK;
    const std::size_t cut = after_chars(line, from, first ? JOB_TEXT_LINE_LIMIT : JOB_TEXT_LINE_LIMIT - 1);
    if (cut == line.size()) {
      out.append(line.substr(from));
      return;
    }
    std::size_t at = cut;
    const std::size_t space = line.rfind(' ', cut - 1);
    if (space != std::string_view::npos && space >= from + (cut - from) / 2) at = space + 1;
    out.append(line.substr(from, at - from));
    out += '\n';
    from = at;
  }
}

// Whether a path must be shown escaped: it holds a character that the
// escaped form writes otherwise (the C0 controls, DEL, the C1 controls and
// the bidirectional controls).
bool needs_escaping(std::string_view path) {
  return base::has_controls(path) || path.find_first_of("\n\t") != std::string_view::npos;
}

// `path` as a JSON string whose every control character is escaped.
std::string escaped_path(std::string_view path) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto append_u = [&](std::string& out, unsigned code) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xF];
  };
  std::string out = "\"";
  for (std::size_t i = 0; i < path.size(); ++i) {
    const auto b = static_cast<unsigned char>(path[i]);
    if (b == '"' || b == '\\') {
      out += '\\';
      out += static_cast<char>(b);
    } else if (b == '\n') {
      out += "\\n";
    } else if (b == '\t') {
      out += "\\t";
    } else if (b == '\r') {
      out += "\\r";
    } else if (b < 0x20 || b == 0x7F) {
      append_u(out, b);
    } else if (b >= 0x80 && base::has_controls(path.substr(i, b >= 0xE0 ? 3 : 2))) {
      // A C1 or bidirectional control, whole at i (has_controls checks it).
      const std::size_t n = b >= 0xE0 ? 3 : 2;
      const unsigned code = n == 2 ? ((b & 0x1Fu) << 6) | (static_cast<unsigned char>(path[i + 1]) & 0x3Fu)
                                   : ((b & 0x0Fu) << 12) | ((static_cast<unsigned char>(path[i + 1]) & 0x3Fu) << 6) |
                                         (static_cast<unsigned char>(path[i + 2]) & 0x3Fu);
      append_u(out, code);
      i += n - 1;
    } else {
      out += static_cast<char>(b);
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string job_text_path(std::string_view json_path) {
  std::string_view stem = json_path;
  if (stem.ends_with(".json")) stem.remove_suffix(5);
  return std::string(stem) + ".txt";
}

std::string job_text_first_line(std::uint64_t lines, std::uint64_t page_lines) {
  static const std::size_t width = first_line_text("18446744073709551615", "2000").size();
  std::string line = first_line_text(std::to_string(lines), std::to_string(page_lines));
  line.append(width - line.size(), ' ');
  line += '\n';
  return line;
}

std::string job_text_opening() { return job_text_first_line(0, 0) + mark_line(); }

std::string job_text_heading(std::string_view heading) { return "=== " + std::string(heading) + " ===\n"; }

std::string job_text_section(std::string_view heading, std::string_view text) {
  std::string out = job_text_heading(heading);
  out += text;
  out += "\n\n";
  return out;
}

std::string job_text_ending(std::string_view reply_path) {
  const std::string where = needs_escaping(reply_path) ? std::string(kEscapedReplyLead) + escaped_path(reply_path)
                                                       : std::string(kReplyLead) + std::string(reply_path);
  return job_text_section("WHERE YOUR REPLY GOES", wrap_long_lines(where)) + JOB_TEXT_END;
}

void append_continued(std::string& out, std::string_view text) {
  std::size_t done = 0;   // of `text`, appended to `out`
  std::size_t start = 0;  // of the line in hand
  while (start <= text.size()) {
    const void* lf = std::memchr(text.data() + start, '\n', text.size() - start);
    const std::size_t end = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - text.data()) : text.size();
    // A line of no more bytes than the limit has no more characters.
    if (end - start > JOB_TEXT_LINE_LIMIT &&
        after_chars(text.substr(0, end), start, JOB_TEXT_LINE_LIMIT) < end) {
      out.append(text.substr(done, start - done));
      append_line_in_pieces(out, text.substr(start, end - start));
      done = end;
    }
    if (!lf) break;
    start = end + 1;
  }
  out.append(text.substr(done));
}

std::string wrap_long_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_continued(out, text);
  return out;
}

JobTextMeter::JobTextMeter() {
  for (std::size_t k = 1; k <= READER_PAGE_LINES; ++k) {
    first_[k] = static_cast<std::uint16_t>(k);  // due at line k
    standing_[k] = true;
  }
}

void JobTextMeter::add(std::string_view text) {
  while (!text.empty()) {
    const void* lf = std::memchr(text.data(), '\n', text.size());
    if (!lf) {
      open_ += text.size();
      return;
    }
    const auto n = static_cast<std::size_t>(static_cast<const char*>(lf) - text.data());
    open_ += n;
    end_line();
    text.remove_prefix(n + 1);
  }
}

void JobTextMeter::end_line() {
  const std::uint64_t j = ++complete_;
  const std::uint64_t total = sums_[(j - 1) % kRing] + READER_LINE_PREFIX + open_ + 1;
  open_ = 0;
  sums_[j % kRing] = total;
  // Every candidate with a page ending here: a page too large rules it out,
  // the others are due again one page on.
  std::uint16_t k = first_[j % kRing];
  first_[j % kRing] = 0;
  while (k != 0) {
    const std::uint16_t after = next_[k];
    if (total - sums_[(j - k) % kRing] <= READER_PAGE_BYTES) {
      const std::size_t due = (j + k) % kRing;
      next_[k] = first_[due];
      first_[due] = k;
    } else {
      standing_[k] = false;
    }
    k = after;
  }
}

std::uint64_t JobTextMeter::page_lines() const {
  const std::uint64_t n = lines();
  const std::uint64_t total = sums_[complete_ % kRing] + READER_LINE_PREFIX + open_ + 1;
  for (std::uint64_t k = READER_PAGE_LINES; k > 0; --k) {
    if (!standing_[k]) continue;
    // Its pages up to the last one were checked as they ended; the last
    // one ends with the line in progress.
    const std::uint64_t start = (n - 1) / k * k;
    if (total - sums_[start % kRing] <= READER_PAGE_BYTES) return k;
  }
  return 1;  // a page of one line, however long, is the least there is
}

std::string job_text(const std::vector<JobTextSection>& sections, std::string_view reply_path) {
  std::string out = job_text_opening();
  for (const JobTextSection& s : sections) {
    out += job_text_heading(s.heading);
    append_continued(out, s.text);
    out += "\n\n";
  }
  out += job_text_ending(reply_path);
  JobTextMeter meter;
  meter.add(out);
  const std::string first = job_text_first_line(meter.lines(), meter.page_lines());
  out.replace(0, first.size(), first);
  return out;
}

namespace {

void write_pair(base::AtomicFile& json, base::AtomicFile& text, const base::Value& job,
                const std::vector<JobTextSection>& sections, std::string_view reply_path) {
  json.write(base::json_dumps_jobs(job));
  text.write(job_text(sections, reply_path));
  base::commit_together(json, text);
}

}  // namespace

void write_job_files(const std::string& json_path, const base::Value& job,
                     const std::vector<JobTextSection>& sections, std::string_view reply_path) {
  base::AtomicFile json(json_path);
  base::AtomicFile text(job_text_path(json_path));
  write_pair(json, text, job, sections, reply_path);
}

void write_job_files(const base::Directory& dir, const std::string& json_name, const base::Value& job,
                     const std::vector<JobTextSection>& sections, std::string_view reply_path) {
  base::AtomicFile json(dir, json_name);
  base::AtomicFile text(dir, job_text_path(json_name));
  write_pair(json, text, job, sections, reply_path);
}

}  // namespace zelvo::skill
