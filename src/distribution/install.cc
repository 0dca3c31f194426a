#include "distribution/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/directory.h"
#include "base/errors.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/fnmatch.h"
#include "base/path.h"
#include "base/value.h"
#include "skill/desk_review.h"

namespace zelvo::distribution {

namespace {

// One entry that could not be copied: source, destination, reason.
using Failure = std::tuple<std::string, std::string, std::string>;

std::string child(const std::string& dir, const std::string& name) {
  return (!dir.empty() && dir.back() == '/') ? dir + name : dir + "/" + name;
}

bool is_compiled_module(const std::string& name) {
  static const std::string pattern = std::string("*") + COMPILED_MODULE_SUFFIX;
  return base::fnmatch(name, pattern);
}

// Something is at `path`, links followed: a dangling link counts as absent.
bool exists_following_links(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  const int err = errno;
  if (err == ENOENT || err == ENOTDIR || err == ELOOP || err == EBADF) return false;
  base::throw_os_error(err, path);
}

// Removes the directory tree at `path` without following links inside it.
// Refuses a link or a plain file at `path` itself, removing nothing.
void remove_tree(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) base::throw_os_error(errno, path);
  if (S_ISLNK(st.st_mode)) throw base::OSError("Cannot call rmtree on a symbolic link");
  if (!S_ISDIR(st.st_mode)) base::throw_os_error(ENOTDIR, path);
  // Through its parent, so that a link put there since is not followed.
  base::Directory::containing(path).remove_tree(std::string(base::base_name(path)));
}

std::vector<std::string> list_dir(const std::string& path) {
  std::vector<std::string> names = base::Directory(path).names();
  std::sort(names.begin(), names.end());
  return names;
}

// Permission bits and access/modification times of `src` (links followed)
// onto `dst`.
void copy_metadata(const std::string& src, const std::string& dst) {
  struct stat st;
  if (::stat(src.c_str(), &st) != 0) base::throw_os_error(errno, src);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::utimensat(AT_FDCWD, dst.c_str(), times, 0) != 0) base::throw_os_error(errno, dst);
  if (::chmod(dst.c_str(), st.st_mode & 07777) != 0) base::throw_os_error(errno, dst);
}

// A file's content and metadata; a link is followed, so the copy is a
// regular file with the target's content.
void copy_file(const std::string& src, const std::string& dst) {
  struct stat st;
  if (::stat(src.c_str(), &st) != 0) base::throw_os_error(errno, src);
  if (S_ISFIFO(st.st_mode)) throw base::OSError("`" + src + "` is a named pipe");
  base::Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (in.get() < 0) base::throw_os_error(errno, src);
  base::Fd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666));
  if (out.get() < 0) base::throw_os_error(errno, dst);
  char buf[1 << 16];
  while (true) {
    const ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      base::throw_os_error(errno, src);
    }
    if (n == 0) break;
    if (const int err = base::write_all(out.get(), std::string_view(buf, static_cast<std::size_t>(n)))) {
      base::throw_os_error(err, dst);
    }
  }
  if (out.close() != 0) base::throw_os_error(errno, dst);
  copy_metadata(src, dst);
}

// A directory by device and inode, links followed.
using DirId = std::pair<dev_t, ino_t>;

DirId dir_id(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) base::throw_os_error(errno, path);
  return {st.st_dev, st.st_ino};
}

// Copies the tree at `src` to `dst`, which must not exist. Failures of
// `src` itself (cannot be listed) or of creating `dst` are thrown; failures
// of entries below are collected and the copy goes on. `path` holds the
// directories from the top of the copy down to `src`: a link to one of them
// would copy the tree into itself again and again, so it is one failed entry.
void copy_tree(const std::string& src, const std::string& dst, std::vector<Failure>& failures,
               std::vector<DirId>& path) {
  const std::vector<std::string> names = list_dir(src);
  if (::mkdir(dst.c_str(), 0777) != 0) base::throw_os_error(errno, dst);
  for (const auto& name : names) {
    if (is_compiled_module(name)) continue;
    const std::string src_entry = child(src, name);
    const std::string dst_entry = child(dst, name);
    try {
      if (base::is_directory(src_entry)) {  // links followed
        const DirId id = dir_id(src_entry);
        if (std::find(path.begin(), path.end(), id) != path.end()) base::throw_os_error(ELOOP, src_entry);
        path.push_back(id);
        struct Pop {
          std::vector<DirId>& path;
          ~Pop() { path.pop_back(); }
        } pop{path};
        copy_tree(src_entry, dst_entry, failures, path);
      } else {
        copy_file(src_entry, dst_entry);
      }
    } catch (const base::OSError& e) {
      failures.emplace_back(src_entry, dst_entry, e.what());
    }
  }
  try {
    copy_metadata(src, dst);
  } catch (const base::OSError& e) {
    failures.emplace_back(src, dst, e.what());
  }
}

std::string failures_text(const std::vector<Failure>& failures) {
  std::string out = "[";
  for (std::size_t i = 0; i < failures.size(); ++i) {
    if (i > 0) out += ", ";
    const auto& [src, dst, reason] = failures[i];
    out += base::tuple_repr({base::Value(src), base::Value(dst), base::Value(reason)});
  }
  return out + "]";
}

// The regular files at every depth under `dir`; a link is not one, and a
// link to a directory is not walked into.
std::int64_t count_regular_files(const base::Directory& dir) {
  std::int64_t count = 0;
  for (const std::string& name : dir.names()) {
    switch (dir.kind_of(name, /*follow_links=*/false)) {
      case base::Directory::Kind::kRegular: ++count; break;
      case base::Directory::Kind::kDirectory: count += count_regular_files(dir.open_subdirectory(name)); break;
      default: break;
    }
  }
  return count;
}

}  // namespace

const std::string& default_skills_dir() {
  static const std::string dir = [] {
    const auto home = base::home_dir();
    if (!home) throw base::ModuleLoadError("cannot determine the home directory");
    return base::join_path_text(base::join_path_text(*home, ".claude"), "skills");
  }();
  return dir;
}

std::string packaged_skill_root() { return skill::module_assets_dir(); }

InstallResult install(const std::string& target_dir, InstallOptions options) {
  const std::string source = packaged_skill_root();
  return detail::install_from(source, target_dir, options.overwrite);
}

namespace detail {

InstallResult install_from(const std::string& source, const std::string& target_dir, bool overwrite) {
  const std::string target = base::normalize_path_text(target_dir);
  const std::string dst = base::join_path_text(target, SKILL_NAME);
  if (exists_following_links(dst)) {
    if (!overwrite) {
      throw base::FileExistsError(dst + " already exists \u2014 re-run with --overwrite to replace it");
    }
    remove_tree(dst);
  }
  base::make_dirs(target);
  std::vector<Failure> failures;
  std::vector<DirId> path = {dir_id(source)};
  copy_tree(source, dst, failures, path);
  if (!failures.empty()) throw base::OSError(failures_text(failures));
  return InstallResult{dst, count_regular_files(base::Directory(dst))};
}

}  // namespace detail

}  // namespace zelvo::distribution
