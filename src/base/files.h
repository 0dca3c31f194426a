// Whole-file reads and writes, with Python's error kinds and texts.
#pragma once

#include <optional>
#include <string>

namespace zelvo::base {

// Reads the whole file. Throws FileNotFoundError, PermissionError,
// IsADirectoryError or OSError with texts like
// "[Errno 2] No such file or directory: 'path'".
std::string read_file(const std::string& path);
// Reads the whole file and checks it is UTF-8 (DecodeError otherwise).
std::string read_text_file(const std::string& path);
// Reads at most max_bytes; nothing when the file cannot be read.
std::optional<std::string> read_file_capped(const std::string& path, std::size_t max_bytes);
// Replaces the file's content (not atomically). Throws the OSError kinds.
void write_file(const std::string& path, const std::string& content);

bool is_regular_file(const std::string& path);
bool is_directory(const std::string& path);
bool path_exists(const std::string& path);

// The user's home directory: $HOME when set and not empty, else the password
// database; nothing when neither gives one.
std::optional<std::string> home_dir();
// The working directory; nothing when it cannot be determined.
std::optional<std::string> current_dir();

}  // namespace zelvo::base
