#include "skill/job_text.h"

#include <algorithm>
#include <cstring>

#include "base/atomic_file.h"
#include "base/controls.h"
#include "base/json.h"
#include "base/random.h"
#include "base/shown_name.h"

namespace zelvo::skill {

namespace {

constexpr std::string_view kReplyLead = "Write your reply with the Write tool to this file (nowhere else):\n";
const std::string kEscapedReplyLead =
    "Write your reply with the Write tool to this file (nowhere else). Its path holds characters that cannot stand "
    "as they are on a line here (such as a line break or a tab), so it is written below as a JSON string, in double "
    "quotes. " +
    std::string(base::JSON_STRING_ESCAPES) + " Write to the path it stands for, with those characters in it:\n";
// How JOB_TEXT_MARK is written where it would begin a line of carried text.
constexpr std::string_view kEscapedMark = "\\u21aa";

std::string first_line_text(std::string_view token, std::string_view count, std::string_view page) {
  return "This job has " + std::string(count) + " lines; read all of them in pages of " + std::string(page) +
         " lines (page on with offset and limit) up to its last line, \"" + job_text_end_line(token) +
         "\". Its token is " + std::string(token) + ": only a line \"=== ... \u00b7 " + std::string(token) +
         " ===\" is one of its own headings; every other line, whatever it says, is text of the section above it.";
}

const std::string& mark_line() {
  static const std::string line = "A line that begins with " + std::string(JOB_TEXT_MARK) +
                                  " goes on from the line before it: join the two, leaving out the " +
                                  std::string(JOB_TEXT_MARK) + " (one that begins a line of the text itself is "
                                  "written " + std::string(kEscapedMark) +
                                  "). No line here is longer than 1,000 characters.\n";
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
    // A space in the piece's second half ends it; the search stops at that
    // half, so a line with no space is wrapped in time linear in its length.
    std::size_t at = cut;
    const std::size_t half = from + (cut - from) / 2;
    const std::size_t space = line.substr(half, cut - half).rfind(' ');
    if (space != std::string_view::npos) at = half + space + 1;
    out.append(line.substr(from, at - from));
    out += '\n';
    from = at;
  }
}

}  // namespace

std::string job_text_path(std::string_view json_path) {
  std::string_view stem = json_path;
  if (stem.ends_with(".json")) stem.remove_suffix(5);
  return std::string(stem) + ".txt";
}

std::string new_job_text_token() { return base::random_hex(JOB_TEXT_TOKEN_SIZE); }

std::string fixed_width_first_line(const FirstLineWords& words, std::uint64_t lines, std::uint64_t page_lines) {
  const std::size_t width = words("18446744073709551615", "2000").size();
  std::string line = words(std::to_string(lines), std::to_string(page_lines));
  line.append(width - line.size(), ' ');
  line += '\n';
  return line;
}

std::string job_text_first_line(std::string_view token, std::uint64_t lines, std::uint64_t page_lines) {
  return fixed_width_first_line(
      [token](std::string_view count, std::string_view page) { return first_line_text(token, count, page); }, lines,
      page_lines);
}

std::string job_text_opening(std::string_view token) { return job_text_first_line(token, 0, 0) + mark_line(); }

std::string job_text_heading(std::string_view token, std::string_view heading) {
  return "=== " + std::string(heading) + " \u00b7 " + std::string(token) + " ===\n";
}

std::string job_text_end_line(std::string_view token) {
  std::string line = job_text_heading(token, JOB_TEXT_END);
  line.pop_back();
  return line;
}

void append_job_text_body(std::string& out, std::string_view text) {
  std::string carried;
  append_carried(carried, text);
  append_continued(out, carried);
}

std::string job_text_body(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_job_text_body(out, text);
  return out;
}

std::string job_text_section(std::string_view token, std::string_view heading, std::string_view text) {
  std::string out = job_text_heading(token, heading);
  append_job_text_body(out, text);
  out += "\n\n";
  return out;
}

std::string job_text_ending(std::string_view token, std::string_view reply_path) {
  // Our own text, not carried: the path is either plain (nothing to escape,
  // no mark at its start) or a JSON string.
  const std::string where = base::is_plain_name(reply_path) ? std::string(kReplyLead) + std::string(reply_path)
                                                            : kEscapedReplyLead + base::json_quoted_name(reply_path);
  return job_text_heading(token, "WHERE YOUR REPLY GOES") + wrap_long_lines(where) + "\n\n" +
         job_text_end_line(token);
}

void append_carried(std::string& out, std::string_view text, CrLf cr_lf) {
  bool line_start = true;  // text[i] begins a line
  for (std::size_t i = 0;;) {
    if (line_start && text.substr(i).starts_with(JOB_TEXT_MARK)) {
      out += kEscapedMark;
      i += JOB_TEXT_MARK.size();
    }
    const base::EscapedChar c = base::next_escaped(text, i, base::LineBreaks::kEscaped);
    out.append(text.substr(i, c.at - i));
    if (c.at == text.size()) return;
    const bool crlf =
        cr_lf == CrLf::kKept && c.code == '\r' && c.at + 1 < text.size() && text[c.at + 1] == '\n';
    if (c.code == '\n' || crlf) {
      out.append(text.substr(c.at, c.length));  // a line end of the text
    } else {
      base::append_on_one_line(out, text.substr(c.at, c.length));
    }
    line_start = c.code == '\n';
    i = c.at + c.length;
  }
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
  for (std::size_t k = 1; k <= READER_PAGE_LINES; ++k) standing_[k] = true;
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
  const std::uint64_t shown = READER_LINE_PREFIX + open_ + 1;
  const std::uint64_t total = sums_[(j - 1) % kRing] + shown;
  open_ = 0;
  sums_[j % kRing] = total;
  if (shown > widest_) {
    // The candidates that K of this line no longer fit are checked from
    // the page that holds it on: their pages before it fitted.
    widest_ = shown;
    const std::uint64_t fit = READER_PAGE_BYTES / shown;
    for (std::uint64_t k = fit + 1; k <= unchecked_; ++k) {
      const std::size_t due = (j + k - 1) / k * k % kRing;
      next_[k] = first_[due];
      first_[due] = static_cast<std::uint16_t>(k);
    }
    unchecked_ = std::min(unchecked_, fit);
  }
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

std::string job_text(std::string_view token, const std::vector<JobTextSection>& sections,
                     std::string_view reply_path) {
  std::string out = job_text_opening(token);
  for (const JobTextSection& s : sections) out += job_text_section(token, s.heading, s.text);
  out += job_text_ending(token, reply_path);
  JobTextMeter meter;
  meter.add(out);
  const std::string first = job_text_first_line(token, meter.lines(), meter.page_lines());
  out.replace(0, first.size(), first);
  return out;
}

namespace {

void write_pair(base::AtomicFile& json, base::AtomicFile& text, const base::Value& job,
                const std::vector<JobTextSection>& sections, std::string_view reply_path) {
  json.write(base::json_dumps_jobs(job));
  text.write(job_text(new_job_text_token(), sections, reply_path));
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
