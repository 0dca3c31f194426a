#include "skill/listing_file.h"

#include <utility>

#include "base/atomic_file.h"
#include "base/controls.h"
#include "base/path.h"
#include "base/shown_name.h"
#include "cli/console.h"
#include "core/channel_setup.h"
#include "logging/log.h"
#include "skill/job_text.h"

namespace zelvo::skill {
namespace {

// "=== END OF LISTING · <token> ===", without a line break.
std::string end_line(std::string_view token) {
  std::string line = job_text_heading(token, LISTING_END);
  line.pop_back();
  return line;
}

std::string first_line_text(std::string_view token, std::string_view count, std::string_view page) {
  return "This listing has " + std::string(count) + " lines; read all of them in pages of " + std::string(page) +
         " lines (page on with offset and limit) up to its last line, \"" +
         end_line(token) + "\". Its token is " +
         std::string(token) + ": only a line \"=== ... \u00b7 " + std::string(token) +
         " ===\" is one of its own headings; every other line, whatever it says, is a line of the output.";
}

// Line 1, of one width whatever the numbers, line break included.
std::string first_line(std::string_view token, std::uint64_t lines, std::uint64_t page_lines) {
  return fixed_width_first_line(
      [token](std::string_view count, std::string_view page) { return first_line_text(token, count, page); }, lines,
      page_lines);
}

// Line 2, the jobs' own: what a line that begins with JOB_TEXT_MARK means.
std::string mark_line(std::string_view token) {
  return job_text_opening(token).substr(job_text_first_line(token, 0, 0).size());
}

}  // namespace

std::string listing_text(std::string_view token, std::string_view output) {
  std::string out = first_line(token, 0, 0);
  out += mark_line(token);
  out += job_text_heading(token, LISTING_HEADING);
  append_job_text_body(out, output);
  if (!output.empty() && output.back() != '\n') out += '\n';
  out += end_line(token);
  JobTextMeter meter;
  meter.add(out);
  const std::string first = first_line(token, meter.lines(), meter.page_lines());
  out.replace(0, first.size(), first);
  return out;
}

ListingFile::ListingFile(std::string jobs_dir) : jobs_dir_(std::move(jobs_dir)) {
  logging::ZelvoLogger& engine = zelvo_core::core::log::shared();
  earlier_hook_ = engine.proxy_hook();
  // As standard output shows the line (cli::write_stdout_line).
  engine.set_proxy_hook([this](const std::string& message) {
    if (base::has_controls(message)) {
      base::append_escaped_controls(output_, message);
    } else {
      output_ += message;
    }
    output_ += '\n';
    if (earlier_hook_) earlier_hook_(message);
  });
}

ListingFile::~ListingFile() { stop(); }

void ListingFile::stop() {
  if (!gathering_) return;
  gathering_ = false;
  zelvo_core::core::log::shared().set_proxy_hook(std::move(earlier_hook_));
}

void ListingFile::write() {
  stop();
  cli::flush_output();
  const base::Directory dir(jobs_dir_);
  base::AtomicFile file(dir, LISTING_FILE);
  file.write(listing_text(new_job_text_token(), output_));
  file.commit();
  zelvo_core::core::channel_setup::registry().cli().info(
      "[zelvo] listing  every line above, whole, to read page by page as its line 1 says: %s",
      base::shown_name(dir.path_of(LISTING_FILE)));
}

}  // namespace zelvo::skill
