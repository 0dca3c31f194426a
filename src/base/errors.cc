#include "base/errors.h"

#include <cerrno>
#include <cstring>

#include "base/text.h"

namespace zelvo::base {

KeyError::KeyError(const std::string& key) : LookupError(quoted(key)), key_(key) {}

std::string os_error_text(int err, const std::string& path) {
  char buf[256];
  // GNU strerror_r returns the text (possibly not in buf).
  const char* msg = strerror_r(err, buf, sizeof buf);
  return "[Errno " + std::to_string(err) + "] " + msg + ": " + quoted(path);
}

void throw_os_error(int err, const std::string& path) { throw_os_error_text(err, os_error_text(err, path)); }

void throw_os_error_text(int err, const std::string& text) {
  switch (err) {
    case ENOENT: throw FileNotFoundError(text);
    case EEXIST: throw FileExistsError(text);
    case EACCES:
    case EPERM: throw PermissionError(text);
    case EISDIR: throw IsADirectoryError(text);
    case ENOTDIR: throw NotADirectoryError(text);
    default: throw OSError(text);
  }
}

}  // namespace zelvo::base
