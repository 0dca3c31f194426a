#include "cli/console.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "base/controls.h"
#include "base/errors.h"

namespace zelvo::cli {
namespace {

[[noreturn]] void throw_write_error(int err) {
  std::clearerr(stdout);
  if (err == 0) err = EIO;
  throw base::OSError("[Errno " + std::to_string(err) + "] " + std::strerror(err));
}

}  // namespace

void write_stdout(std::string_view text) {
  const std::string shown = base::escape_controls(text);
  text = shown;
  errno = 0;
  if (!text.empty() && std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) {
    throw_write_error(errno);
  }
  errno = 0;
  if (std::fflush(stdout) != 0) throw_write_error(errno);
}

void write_stderr(std::string_view text) noexcept {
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
