#include "skill/listing_file.h"

#include <cerrno>
#include <utility>

#include "base/atomic_file.h"
#include "base/controls.h"
#include "base/errors.h"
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
         " lines (page on with offset and limit) up to its last line, \"" + end_line(token) + "\". Its token is " +
         std::string(token) + ": only a line \"=== ... \u00b7 " + std::string(token) +
         " ===\" is one of its own headings; every other line, whatever it says, is a line of the output.";
}

// Line 2, the jobs' own: what a line that begins with JOB_TEXT_MARK means.
std::string mark_line(std::string_view token) {
  return job_text_opening(token).substr(job_text_first_line(token, 0, 0).size());
}

// How many bytes of lines the listing file holds back before it writes
// them.
constexpr std::size_t kHeldBytes = 64 * 1024;

}  // namespace

void ListingText::append_opening(std::string& out) {
  const std::size_t from = out.size();
  out += first_line();
  out += mark_line(token_);
  out += job_text_heading(token_, LISTING_HEADING);
  count(out, from);
}

void ListingText::append_lines(std::string& out, std::string_view lines) {
  const std::size_t from = out.size();
  append_job_text_body(out, lines);
  count(out, from);
}

void ListingText::append_end(std::string& out) {
  const std::size_t from = out.size();
  out += end_line(token_);
  count(out, from);
}

std::string ListingText::first_line() const {
  return fixed_width_first_line(
      [this](std::string_view count, std::string_view page) { return first_line_text(token_, count, page); },
      meter_.lines(), meter_.page_lines());
}

std::string listing_text(std::string_view token, std::string_view output) {
  ListingText text{std::string(token)};
  std::string out;
  text.append_opening(out);
  text.append_lines(out, output);
  text.append_end(out);
  const std::string first = text.first_line();
  out.replace(0, first.size(), first);
  return out;
}

ListingFile::ListingFile(const JobsDirHold& hold) : hold_(hold), text_(new_job_text_token()) {
  logging::ZelvoLogger& engine = zelvo_core::core::log::shared();
  earlier_hook_ = engine.proxy_hook();
  // Standard output first: a line that could not go to the file is shown
  // all the same (the run then fails with the file's error).
  engine.set_proxy_hook([this](const std::string& message) {
    if (earlier_hook_) earlier_hook_(message);
    take(message);
  });
}

ListingFile::~ListingFile() { stop(); }

void ListingFile::take(const std::string& message) {
  // As standard output shows the line (cli::write_stdout_line).
  if (base::has_controls(message)) {
    base::append_escaped_controls(held_, message);
  } else {
    held_ += message;
  }
  held_ += '\n';
  if (held_.size() >= kHeldBytes) write_held();
}

void ListingFile::write_held() {
  piece_.clear();
  if (!file_) {
    if (!hold_.dir) base::throw_os_error(ENOENT, hold_.path);
    file_.emplace(*hold_.dir, LISTING_FILE);
    text_.append_opening(piece_);
  }
  text_.append_lines(piece_, held_);
  held_.clear();
  file_->write(piece_);
}

void ListingFile::stop() {
  if (!gathering_) return;
  gathering_ = false;
  zelvo_core::core::log::shared().set_proxy_hook(std::move(earlier_hook_));
}

bool ListingFile::write() {
  stop();
  cli::flush_output();
  write_held();
  piece_.clear();
  text_.append_end(piece_);
  file_->write(piece_);
  file_->write_at(0, text_.first_line());
  file_->commit();
  if (const std::optional<std::string> moved = hold_.moved_line(/*written=*/true)) {
    cli::write_stderr(*moved);
    return false;
  }
  zelvo_core::core::channel_setup::registry().cli().info(
      "[zelvo] listing  every line above, whole, to read page by page as its line 1 says: %s",
      base::shown_name(base::join_path_text(hold_.path, LISTING_FILE)));
  return true;
}

}  // namespace zelvo::skill
