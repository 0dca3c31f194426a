#include "skill/job_text.h"

#include <algorithm>

#include "base/atomic_file.h"
#include "base/json.h"

namespace zelvo::skill {

namespace {

constexpr std::string_view kReplyLead = "Write your reply with the Write tool to this file (nowhere else):\n";

std::string first_line_text(std::string_view count) {
  return "This job has " + std::string(count) +
         " lines; read all of them (page on with offset and limit) up to its last line, \"" + JOB_TEXT_END +
         "\".";
}

// Where the line of `text` that starts at `start` must break: the position
// after its READER_LINE_LIMIT-th character, or npos when it ends before.
std::size_t limit_end(std::string_view text, std::size_t start) {
  std::size_t chars = 0;
  for (std::size_t i = start; i < text.size() && text[i] != '\n'; ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // within a character
    if (chars == READER_LINE_LIMIT) return i;
    ++chars;
  }
  return std::string_view::npos;
}

}  // namespace

std::string job_text_path(std::string_view json_path) {
  std::string_view stem = json_path;
  if (stem.ends_with(".json")) stem.remove_suffix(5);
  return std::string(stem) + ".txt";
}

std::string job_text_first_line(std::uint64_t lines) {
  static const std::size_t width = first_line_text("18446744073709551615").size();
  std::string line = first_line_text(std::to_string(lines));
  line.append(width - line.size(), ' ');
  line += '\n';
  return line;
}

std::string job_text_heading(std::string_view heading) { return "=== " + std::string(heading) + " ===\n"; }

std::string job_text_section(std::string_view heading, std::string_view text) {
  std::string out = job_text_heading(heading);
  out += text;
  out += "\n\n";
  return out;
}

std::string job_text_ending(std::string_view reply_path) {
  return job_text_section("WHERE YOUR REPLY GOES", std::string(kReplyLead) + std::string(reply_path)) + JOB_TEXT_END;
}

std::uint64_t count_line_breaks(std::string_view text) {
  return static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
}

std::string wrap_long_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;  // of the line in progress
  while (start < text.size()) {
    const std::size_t cut = limit_end(text, start);
    if (cut == std::string_view::npos) {  // the line fits: on to the next one
      const std::size_t lf = text.find('\n', start);
      const std::size_t next = lf == std::string_view::npos ? text.size() : lf + 1;
      out.append(text.substr(start, next - start));
      start = next;
      continue;
    }
    const std::size_t space = text.rfind(' ', cut);
    const std::size_t at = space != std::string_view::npos && space >= start ? space : cut;
    out.append(text.substr(start, at - start));
    out += '\n';
    start = at == space ? space + 1 : cut;
  }
  return out;
}

std::string job_text(const std::vector<JobTextSection>& sections, std::string_view reply_path) {
  std::string body;
  for (const JobTextSection& s : sections) body += job_text_section(s.heading, s.text);
  body += job_text_ending(reply_path);
  std::string out = job_text_first_line(count_line_breaks(body) + 2);
  out += body;
  return out;
}

void write_job_files(const std::string& json_path, const base::Value& job,
                     const std::vector<JobTextSection>& sections, std::string_view reply_path) {
  base::AtomicFile json(json_path);
  base::AtomicFile text(job_text_path(json_path));
  json.write(base::json_dumps_jobs(job));
  text.write(job_text(sections, reply_path));
  base::commit_together(json, text);
}

}  // namespace zelvo::skill
