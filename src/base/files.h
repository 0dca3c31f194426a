// Whole-file reads and writes, with Python's error kinds and texts.
//
// Every file read or written here is opened without waiting and used only
// when it is a regular file: a FIFO, a device or a socket at the path is
// refused with an OSError naming it ("Not a regular file: 'path'") instead
// of a read that never ends or never stops growing. A path holding a NUL
// byte is refused as a whole, never cut short at the NUL. A path longer
// than the system takes whole (PATH_MAX), such as a file deep in a jobs
// directory whose own path fits, is read, written and looked up all the
// same when each of its parts fits.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace zelvo::base {

// Opens the path with `flags` (and `mode` for O_CREAT) plus O_NONBLOCK,
// O_CLOEXEC and O_NOCTTY, and returns the descriptor, which the caller
// closes. Throws the OSError kinds, IsADirectoryError for a directory and
// OSError for anything else that is not a regular file.
int open_regular_file(const std::string& path, int flags, mode_t mode = 0);

// Reads the whole file. Throws FileNotFoundError, PermissionError,
// IsADirectoryError or OSError with texts like
// "[Errno 2] No such file or directory: 'path'"; memory that runs out
// while it is read is "[Errno 12] Cannot allocate memory: 'path'".
std::string read_file(const std::string& path);
// Reads the whole file and checks it is UTF-8 (DecodeError otherwise).
std::string read_text_file(const std::string& path);
// As read_file and read_text_file, for a file that may hold more than is
// ever worth reading: one larger than `max_bytes`, or one that grows past
// it while it is read, is refused as soon as that shows, never read
// further: "[Errno 27] File too large: 'path' (more than 64 MiB, the most
// that is read)", the bound in MiB when it is a whole number of them, else
// in bytes.
std::string read_file_within(const std::string& path, std::uint64_t max_bytes);
std::string read_text_file_within(const std::string& path, std::uint64_t max_bytes);
// That error, for a file larger than `max_bytes`: also for a writer that
// refuses to make a file larger than its readers read.
[[noreturn]] void throw_file_too_large(const std::string& path, std::uint64_t max_bytes);
// Reads at most max_bytes; nothing when the file cannot be read.
std::optional<std::string> read_file_capped(const std::string& path, std::size_t max_bytes);
// Replaces the file's content (not atomically; files of the jobs directory
// go through atomic_file.h instead). Throws the OSError kinds.
void write_file(const std::string& path, const std::string& content);

// Each is false for a path holding a NUL byte.
bool is_regular_file(const std::string& path);
bool is_directory(const std::string& path);
bool path_exists(const std::string& path);

// Creates the directory `path` and every missing parent (mkdir -p). An
// existing directory is fine, also one that another process makes at the
// same time; anything else standing there is an error. An error names the
// directory whose creation failed ("ro/a" for "ro/a/b" under a read-only
// "ro"), not the whole path as given.
void make_dirs(const std::string& path);

// Throws the system's OSError for a name too long ("[Errno 36] File name
// too long: 'path'") when the system refuses `path` as too long, whole or
// in one of its parts, whether or not it exists; nothing otherwise. For a
// directory that a command is given to work in: one the system cannot
// take is reported as what it is, never as missing.
void require_name_fits(const std::string& path);

// The user's home directory: $HOME when set and not empty, else the password
// database; nothing when neither gives one.
std::optional<std::string> home_dir();
// The working directory; nothing when it cannot be determined.
std::optional<std::string> current_dir();
// The directory of temporary files (TMPDIR and the like, else /tmp), made
// absolute.
std::string temp_dir();

}  // namespace zelvo::base
