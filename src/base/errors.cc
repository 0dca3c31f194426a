/*
 * Gives each errno its OSError subclass and message, and tells the kind name and text a program
 * reports for any exception, std::bad_alloc included.
 */
#include "base/errors.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "base/text.h"

namespace zelvo::base {

KeyError::KeyError(const std::string& key) : LookupError(quoted(key)), key_(key) {}

namespace {

// "[Errno <err>] <the system's text for it>".
std::string errno_text(int err) {
  char buf[256];
  // GNU strerror_r returns the text (possibly not in buf).
  const char* msg = strerror_r(err, buf, sizeof buf);
  return "[Errno " + std::to_string(err) + "] " + msg;
}

}  // namespace

bool is_memory_failure(const std::exception& e) noexcept {
  if (dynamic_cast<const std::bad_alloc*>(&e)) return true;
  const auto* os_error = dynamic_cast<const OSError*>(&e);
  // An OSError counts only by its number: a message that merely reads like ENOMEM is not a memory
  // failure.
  return os_error != nullptr && os_error->error_number() == ENOMEM;
}

std::string os_error_text(int err, const std::string& path) { return errno_text(err) + ": " + quoted(path); }

void throw_os_error(int err, const std::string& path) { throw_os_error_text(err, os_error_text(err, path)); }

void throw_os_error_text(int err, const std::string& text) {
  switch (err) {
    case ENOENT: throw FileNotFoundError(text, err);
    case EEXIST: throw FileExistsError(text, err);
    case EACCES:
    // Both become PermissionError, but the errno passed is kept, so error_number still tells EPERM
    // from EACCES.
    case EPERM: throw PermissionError(text, err);
    case EISDIR: throw IsADirectoryError(text, err);
    case ENOTDIR: throw NotADirectoryError(text, err);
    default: throw OSError(text, err);
  }
}

const char* error_kind(const std::exception& e) noexcept {
  if (const auto* error = dynamic_cast<const Error*>(&e)) return error->kind();
  // std::bad_alloc has no kind of its own; it is reported as "OSError", matching the ENOMEM text
  // error_text gives it.
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "OSError";
  return "Error";
}

std::string error_text(const std::exception& e) {
  if (dynamic_cast<const std::bad_alloc*>(&e)) return errno_text(ENOMEM);
  return e.what();
}

}  // namespace zelvo::base
