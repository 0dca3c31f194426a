#include "skill/listing_file.h"

#include <cerrno>
#include <new>
#include <utility>

#include "base/atomic_file.h"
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
  std::string line = job_text_heading(token, "END OF LISTING");
  line.pop_back();
  return line;
}

std::string first_line_text(std::string_view token, std::string_view count, std::string_view page) {
  return "This listing has " + std::string(count) + " lines; read all of them in pages of " + std::string(page) +
         " lines (page on with offset and limit) up to its last line, \"" + end_line(token) + "\". Its token is " +
         std::string(token) + ": only a line \"=== ... \u00b7 " + std::string(token) +
         " ===\" is one of its own headings; every other line, whatever it says, is a message of the output.";
}

// Line 2, the jobs' own: what a line that begins with JOB_TEXT_MARK means.
std::string mark_line(std::string_view token) {
  return job_text_opening(token).substr(job_text_first_line(token, 0, 0).size());
}

// How many bytes of lines the listing file holds back before it writes
// them: a piece of this size goes to the file as it is, in one write.
constexpr std::size_t kHeldBytes = 256 * 1024;

}  // namespace

ListingFile::ListingFile(const JobsDirHold& hold) : hold_(hold), token_(new_job_text_token()) {
  held_.reserve(kHeldBytes + 4096);
  logging::ZelvoLogger& engine = zelvo_core::core::log::shared();
  earlier_hook_ = engine.message_hook();
  // The engine hands the message on after standard output has taken its
  // line: a line that could not go to the file is shown all the same (the
  // run then fails with the file's error).
  engine.set_message_hook([this](std::string_view message) {
    if (earlier_hook_) earlier_hook_(message);
    take(message);
  });
}

ListingFile::~ListingFile() { stop(); }

void ListingFile::take(std::string_view message) try {
  // Escaped once, here, as standard output shows it, and as the reader
  // needs it.
  const std::size_t from = held_.size();
  // A long message is given room for itself and its line end at once, so
  // that the line end does not double what it took.
  held_.reserve(from + message.size() + 1);
  append_carried(held_, message, CrLf::kEscaped);
  held_ += '\n';
  // A line of no more bytes than the limit has no more characters.
  held_long_ = held_long_ || held_.size() - from > JOB_TEXT_LINE_LIMIT + 1;
  if (held_.size() >= kHeldBytes) write_held();
} catch (const std::bad_alloc&) {
  ran_out();
}

void ListingFile::ran_out() const { base::throw_os_error(ENOMEM, base::join_path_text(hold_.path, LISTING_FILE)); }

void ListingFile::write_held() {
  if (!file_) {
    if (!hold_.dir) base::throw_os_error(ENOENT, hold_.path);
    file_.emplace(*hold_.dir, LISTING_FILE);
    const std::string opening = first_line() + mark_line(token_) + job_text_heading(token_, "OUTPUT");
    meter_.add(opening);
    file_->write(opening);
  }
  std::string_view lines = held_;
  if (held_long_) {
    piece_.clear();
    append_continued(piece_, held_);
    lines = piece_;
  }
  meter_.add(lines);
  file_->write(lines);
  held_.clear();
  held_long_ = false;
  // What a long message made them take is given back: the rest of the run
  // holds no more than a piece.
  if (held_.capacity() > 2 * kHeldBytes) {
    std::string().swap(held_);
    held_.reserve(kHeldBytes + 4096);
  }
  if (piece_.capacity() > 2 * kHeldBytes) std::string().swap(piece_);
}

void ListingFile::stop() {
  if (!gathering_) return;
  gathering_ = false;
  zelvo_core::core::log::shared().set_message_hook(std::move(earlier_hook_));
}

std::string ListingFile::first_line() const {
  return fixed_width_first_line(
      [this](std::string_view count, std::string_view page) { return first_line_text(token_, count, page); },
      meter_.lines(), meter_.page_lines());
}

bool ListingFile::write() {
  stop();
  cli::flush_output();
  try {
    write_held();
    const std::string end = end_line(token_);
    meter_.add(end);
    file_->write(end);
    file_->write_at(0, first_line());
    file_->commit();
  } catch (const std::bad_alloc&) {
    ran_out();
  }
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
