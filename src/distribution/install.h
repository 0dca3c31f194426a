// The skill installer: copies the packaged skill directory into the host
// assistant's per-user skills directory (~/.claude/skills/zelvo).
#pragma once

#include <cstdint>
#include <string>

namespace zelvo::distribution {

// The installed skill's directory name inside a skills directory.
inline constexpr const char* SKILL_NAME = "zelvo";
// File-name suffix of compiled modules (shared libraries) on this
// platform; entries whose name ends in it are never installed.
inline constexpr const char* COMPILED_MODULE_SUFFIX = ".so";

// Where the skill was installed and how many files were written.
struct InstallResult {
  std::string skill_dir;          // target directory joined with SKILL_NAME, as composed
  std::int64_t files_written = 0; // regular files at every depth under skill_dir
  bool operator==(const InstallResult&) const = default;
};

// ~/.claude/skills, from the home directory as known at first use; later
// changes of HOME do not move it. Throws base::ModuleLoadError when the
// home directory cannot be determined.
const std::string& default_skills_dir();

// The packaged skill directory, <prefix>/share/zelvo/skill beside the
// running executable's bin/. Not checked for existence.
std::string packaged_skill_root();

struct InstallOptions {
  // Replace an earlier installation wholesale; when false, an existing
  // installation is an error.
  bool overwrite = true;
};

// Copies the packaged skill directory, compiled modules left out, to
// `target_dir`/zelvo and returns where it went and how many files it holds.
// Errors (all base::Error kinds) reach the caller; nothing is cleaned up:
// - something already at the destination without overwrite:
//   base::FileExistsError "<dst> already exists — re-run with --overwrite to
//   replace it", with nothing changed;
// - a destination that is a plain file or a link, with overwrite: an
//   OSError from the removal, with nothing removed;
// - entries that could not be copied: after the rest is copied, one
//   base::OSError listing each as ('source', 'destination', 'reason').
InstallResult install(const std::string& target_dir = default_skills_dir(), InstallOptions options = {});

namespace detail {
// install() with the skill directory given.
InstallResult install_from(const std::string& source, const std::string& target_dir, bool overwrite);
}  // namespace detail

}  // namespace zelvo::distribution
