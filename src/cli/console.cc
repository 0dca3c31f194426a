#include "cli/console.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>

#include "base/controls.h"
#include "base/errors.h"
#include "base/fd.h"
#include "base/held_output.h"

namespace zelvo::cli {
namespace {

// The error names standard output where a file's error names the file: it
// is often the last line of a failing command, and "No space left on
// device" alone does not say which output filled up.
[[noreturn]] void throw_write_error(int err) {
  std::clearerr(stdout);
  if (err == 0) err = EIO;
  throw base::OSError("[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": standard output", err);
}

// Standard output held back inside a batch. A failed write drops what it
// held and keeps its errno until a caller is told.
class HeldStdout final : public base::HeldOutput {
 public:
  static HeldStdout& instance() {
    static HeldStdout* const held = [] {
      auto* h = new HeldStdout();  // lives until the process ends
      base::register_held_output(h);
      return h;
    }();
    return *held;
  }

  // Appends the text and then `end` (a line end, or nothing). A text that
  // would fill the buffer alone goes out at once after what is held, as it
  // is: a long line is never copied whole.
  void append(std::string_view text, std::string_view end = {}) {
    bool full;
    {
      std::lock_guard<std::mutex> g(lock_);
      throw_pending();
      if (text.size() >= base::kHeldOutputLimit) {
        write_out();
        write_piece(text);
        write_piece(end);
        throw_pending();
        return;
      }
      buffer_.append(text);
      buffer_.append(end);
      full = buffer_.size() >= base::kHeldOutputLimit;
    }
    if (full) flush_and_report();
  }

  void flush_held() noexcept override {
    std::lock_guard<std::mutex> g(lock_);
    write_out();
  }

  void flush_and_report() {
    std::lock_guard<std::mutex> g(lock_);
    write_out();
    throw_pending();
  }

  void raise_failure() override { flush_and_report(); }

 private:
  void write_out() {
    write_piece(buffer_);
    buffer_.clear();
  }
  void write_piece(std::string_view piece) {
    if (piece.empty()) return;
    std::fflush(stdout);  // anything written through stdio goes first
    const int err = base::write_all(STDOUT_FILENO, piece);
    if (err != 0 && pending_errno_ == 0) pending_errno_ = err;
  }
  void throw_pending() {
    if (pending_errno_ == 0) return;
    const int err = pending_errno_;
    pending_errno_ = 0;
    throw_write_error(err);
  }

  std::mutex lock_;
  std::string buffer_;
  int pending_errno_ = 0;
};

}  // namespace

void write_stdout(std::string_view text) {
  std::string shown;
  if (base::has_controls(text)) {
    shown = base::escape_controls(text);
    text = shown;
  }
  if (base::output_batched()) {
    HeldStdout::instance().append(text);
    return;
  }
  errno = 0;
  if (!text.empty() && std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) {
    throw_write_error(errno);
  }
  errno = 0;
  if (std::fflush(stdout) != 0) throw_write_error(errno);
}

void write_stdout_line(std::string_view text) {
  if (base::output_batched() && !base::has_controls(text)) {
    HeldStdout::instance().append(text, "\n");  // as it is, without a copy
    return;
  }
  std::string line;
  line.reserve(text.size() + 1);
  line += text;
  line += '\n';
  write_stdout(line);
}

void flush_output() {
  HeldStdout::instance();  // registered, so that its failure is raised
  base::flush_held_output_checked();
}

void write_stderr(std::string_view text) noexcept {
  base::flush_held_output();
  try {
    // A failed day-file write shows before the text: this may be the last
    // output of a command that is failing.
    base::announce_held_failures();
    base::flush_held_output();
  } catch (const std::exception&) {
    // Standard output failed too: that is reported where it is checked.
  }
  std::string shown;
  try {
    shown = base::escape_controls(text);
    text = shown;
  } catch (const std::exception&) {
    return;  // best effort: nothing is written raw
  }
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace zelvo::cli
