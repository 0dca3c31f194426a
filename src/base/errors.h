// The project's error kinds. Each kind a caller may need to tell apart has a
// class of its own; all derive from Error, which carries the message text.
#pragma once

#include <cerrno>
#include <exception>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

namespace zelvo::base {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
  // Name of the kind, as a Python programmer would know it ("ValueError").
  virtual const char* kind() const noexcept { return "Error"; }
};

#define ZELVO_ERROR_KIND(Name, Base)                                  \
  class Name : public Base {                                          \
   public:                                                            \
    explicit Name(const std::string& message) : Base(message) {}     \
    const char* kind() const noexcept override { return #Name; }      \
  }

ZELVO_ERROR_KIND(LookupError, Error);
ZELVO_ERROR_KIND(ValueError, Error);
ZELVO_ERROR_KIND(TypeError, Error);
ZELVO_ERROR_KIND(AttributeError, Error);
ZELVO_ERROR_KIND(RuntimeError, Error);
ZELVO_ERROR_KIND(NotImplementedError, RuntimeError);
ZELVO_ERROR_KIND(AssertionError, Error);
ZELVO_ERROR_KIND(ModuleLoadError, Error);
// Text that is not valid UTF-8, or JSON that does not parse.
ZELVO_ERROR_KIND(DecodeError, ValueError);

#undef ZELVO_ERROR_KIND

// Operating-system errors (file system, processes), with the error number
// (errno) they stand for: 0 when none does, as for a path that holds a NUL.
class OSError : public Error {
 public:
  explicit OSError(const std::string& message, int error_number = 0)
      : Error(message), error_number_(error_number) {}
  const char* kind() const noexcept override { return "OSError"; }
  int error_number() const noexcept { return error_number_; }

 private:
  int error_number_;
};

// A kind of OSError, its error number by default the one it is named for.
#define ZELVO_OS_ERROR_KIND(Name, Number)                                            \
  class Name : public OSError {                                                     \
   public:                                                                          \
    explicit Name(const std::string& message, int error_number = Number)            \
        : OSError(message, error_number) {}                                         \
    const char* kind() const noexcept override { return #Name; }                    \
  }

ZELVO_OS_ERROR_KIND(FileNotFoundError, ENOENT);
ZELVO_OS_ERROR_KIND(FileExistsError, EEXIST);
ZELVO_OS_ERROR_KIND(PermissionError, EACCES);
ZELVO_OS_ERROR_KIND(IsADirectoryError, EISDIR);
ZELVO_OS_ERROR_KIND(NotADirectoryError, ENOTDIR);

#undef ZELVO_OS_ERROR_KIND

// A key that is missing from a mapping. Its text is the key in quoted form.
class KeyError : public LookupError {
 public:
  explicit KeyError(const std::string& key);
  const char* kind() const noexcept override { return "KeyError"; }
  const std::string& key() const noexcept { return key_; }

 private:
  std::string key_;
};

// Builds the OSError subclass that matches errno `err`, with the message in
// the familiar form "[Errno 2] No such file or directory: 'path'".
[[noreturn]] void throw_os_error(int err, const std::string& path);
// The same choice of subclass by errno, with a message already made.
[[noreturn]] void throw_os_error_text(int err, const std::string& text);
std::string os_error_text(int err, const std::string& path);

// Runs `body` and gives what it gives; memory that runs out in it
// (std::bad_alloc) is thrown as the OSError "[Errno 12] Cannot allocate
// memory: 'path'" instead, naming the file that was being read, written or
// handled.
template <class Body>
decltype(auto) naming_memory_failure(const std::string& path, Body&& body) {
  try {
    return std::forward<Body>(body)();
  } catch (const std::bad_alloc&) {
    throw_os_error(ENOMEM, path);
  }
}

// Whether `e` is memory that ran out: std::bad_alloc, or an OSError whose
// error number is ENOMEM (as naming_memory_failure makes it). A reader that takes a failure to read
// for "unreadable" passes these on: they are the run's, not the file's.
bool is_memory_failure(const std::exception& e) noexcept;

// The kind and the text of an error as a program's last line gives them:
// a base::Error's own; for memory that ran out where no file was at hand
// (std::bad_alloc), "OSError" and "[Errno 12] Cannot allocate memory", as
// the named failures begin; for any other exception, "Error" and its text.
const char* error_kind(const std::exception& e) noexcept;
std::string error_text(const std::exception& e);

// A request to end the process, as a command-line parser or handler makes
// it. Deliberately not a std::exception: only the program boundaries and the
// bridge map it to an exit code.
struct ExitRequest {
  // No code (exit 0), an integer code, or a text (printed, then exit 1).
  std::variant<std::monostate, int, std::string> code;
};

}  // namespace zelvo::base
