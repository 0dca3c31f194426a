// Temporary names and temporary files that go with whatever ends their run.
//
// Every temporary name is listed in a registry of the process from the
// moment it exists until it is kept, renamed or removed: an exit, or a
// SIGINT, SIGTERM, SIGHUP or SIGQUIT, removes those still listed (the
// signal then takes its usual effect), so that none outlives its run short
// of SIGKILL. A signal that is ignored or handled otherwise keeps its
// handling. Each name is removed so only by the process that made it: a
// child made by fork leaves its parent's names alone. The programs list
// and unlist names on one thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/directory.h"
#include "base/fd.h"

namespace zelvo::base {

// A listed temporary name in an open directory; removed when dropped
// unless it was kept or renamed.
class TemporaryName {
 public:
  TemporaryName() = default;
  // Makes a new entry in the directory open as `dir` (which must stay open
  // while this lives) under a fresh name, random_name(prefix, suffix):
  // `make(name)` makes it relative to `dir` and says whether it did (errno
  // telling why not); another name is tried while one is taken. The name
  // is listed the moment it exists, with the signals above held back so
  // that none comes between. Errors name `shown`.
  TemporaryName(int dir, std::string_view prefix, std::string_view suffix,
                const std::function<bool(const std::string&)>& make, const std::string& shown);
  TemporaryName(TemporaryName&& other) noexcept;
  TemporaryName& operator=(TemporaryName&& other) noexcept;
  ~TemporaryName() { remove(); }

  // Whether there is a name (made, and not yet kept, renamed or removed).
  explicit operator bool() const { return !name_.empty(); }
  const std::string& name() const { return name_; }

  // Renames the entry over `target` in the same directory, replacing
  // whatever stands there; it is then no longer listed. Errors name
  // `shown`, and leave the name listed.
  void rename_to(const std::string& target, const std::string& shown);
  // Leaves the entry under its name, no longer listed.
  void keep();
  // Removes the entry now (one already gone is fine).
  void remove() noexcept;

 private:
  int dir_ = -1;
  std::string name_;
};

// A new file made exclusively under a fresh temporary name
// random_name(prefix, suffix) in the directory open as `dir` (which must
// stay open while the name lives): nothing that stands at a name, a link
// included, is ever opened. Readable and writable by the owner alone
// (0600), and open for both. Errors name `shown`.
struct NewTemporaryFile {
  TemporaryName name;
  Fd fd;
};
NewTemporaryFile create_temporary_file(int dir, std::string_view prefix, std::string_view suffix,
                                       const std::string& shown);

// A new file of its own in the directory `dir_path`, named `prefix`, six
// random letters and digits, and `suffix`; created exclusively and readable
// by the owner alone. Its name is a temporary name: removed when the file
// is dropped, at exit and on the signals above. Errors name
// "<dir_path>/<prefix>XXXXXX<suffix>" until the file exists, its path
// after.
class TemporaryFile {
 public:
  TemporaryFile(const std::string& dir_path, std::string_view prefix, std::string_view suffix);
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  void write(std::string_view piece) { file_.write(piece); }
  const std::string& path() const { return path_; }
  // Gives up the file's name at once, the file still open: from then on
  // path() is /proc/self/fd/<n>, by which this process alone reads it, and
  // nothing of the file outlives the process, however it ends (SIGKILL
  // included). Where the system shows no such path, the file keeps its
  // temporary name and its path.
  void drop_name();
  // Writes out what is gathered, the file still open.
  void flush() { file_.flush(); }

 private:
  struct Made;
  explicit TemporaryFile(Made made);

  Directory dir_;
  TemporaryName name_;
  std::string path_;
  FileWriter file_;
};

}  // namespace zelvo::base
