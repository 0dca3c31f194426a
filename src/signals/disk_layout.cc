#include "signals/disk_layout.h"

#include <filesystem>

#include "base/atomic_file.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/json.h"
#include "base/path.h"

namespace zelvo::signals {

void atomic_json_write(const std::string& path, const base::Value& data, std::optional<mode_t> file_mode) {
  // Serialise first: a value without a JSON form fails before anything
  // touches the file system.
  const std::string text = base::json_dumps_line(data);
  base::AtomicFile file(base::normalize_path_text(path), file_mode.value_or(0600));
  file.write(text);
  file.commit();
}

namespace detail {

const std::string& default_cache_dir() {
  static const std::string dir = [] {
    std::optional<std::string> home = base::home_dir();
    if (!home || home->empty()) throw base::ModuleLoadError("cannot determine the home directory");
    return (std::filesystem::path(*home) / ".config" / "zelvo").string();
  }();
  return dir;
}

}  // namespace detail

}  // namespace zelvo::signals
