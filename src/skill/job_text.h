// The text form of a job that a fork of the host reads: the same job as its
// JSON file, written beside it as "<name>.txt", in plain text with real
// line breaks. The host's reader cuts every line after 2,000 characters and
// gives at most 2,000 lines a call, so a job in JSON, whose prompts each
// sit on one line, is seen only in part. The text form:
//
//   This job has <N> lines; read all of them ... (padded with spaces)
//   === ROLE ===
//   <system prompt>
//   <empty line>
//   === <further sections: the change, the task> ===
//   ...
//   === WHERE YOUR REPLY GOES ===
//   Write your reply with the Write tool to this file (nowhere else):
//   <reply path>
//   <empty line>
//   === END OF JOB ===
//
// Line 1 tells how many lines the file has in all (LF-separated; no line
// break after the last line), so that a fork knows when it has read
// everything. Line 1 has a fixed width, so that a job streamed to its file
// can have its count filled in at the end. Our own prompt texts are kept
// within the reader's line limit by wrap_long_lines(); the repository's
// own text (diff lines, file content) is never cut or wrapped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/value.h"

namespace zelvo::skill {

// The most characters of a line that the host's reader shows.
inline constexpr std::size_t READER_LINE_LIMIT = 2000;

inline constexpr const char* JOB_TEXT_END = "=== END OF JOB ===";

// "kai.json" -> "kai.txt" (any path ending in ".json").
std::string job_text_path(std::string_view json_path);

// Line 1 of a text form of `lines` lines in all, line break included;
// always of the same length.
std::string job_text_first_line(std::uint64_t lines);

// One section: its heading line, the text, and an empty line after it.
std::string job_text_section(std::string_view heading, std::string_view text);
// The heading line of a section whose text follows separately.
std::string job_text_heading(std::string_view heading);
// What ends every text form: the section that tells where the reply goes,
// and the end line.
std::string job_text_ending(std::string_view reply_path);

// The number of lines of a text form: one more than its line breaks.
std::uint64_t count_line_breaks(std::string_view text);

// Breaks every line longer than READER_LINE_LIMIT characters at its last
// space within the limit (or at the limit when there is none). For our own
// prompt texts only.
std::string wrap_long_lines(std::string_view text);

struct JobTextSection {
  std::string heading;
  std::string text;
};

// A whole text form: line 1, the sections, the reply section and the end
// line.
std::string job_text(const std::vector<JobTextSection>& sections, std::string_view reply_path);

// Writes a job whose text is whole in memory: `job` in the jobs-directory
// JSON form at `json_path` and its text form beside it. Both are written
// in full before either takes its name (base::AtomicFile), so that a
// failed write leaves neither new.
void write_job_files(const std::string& json_path, const base::Value& job,
                     const std::vector<JobTextSection>& sections, std::string_view reply_path);

}  // namespace zelvo::skill
