// The legacy `run` subcommand: prepare into a fresh temporary jobs
// directory, then consolidate it at once. No agent runs in between, so the
// consolidation meets no replies.
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "base/errors.h"
#include "base/files.h"
#include "base/path.h"
#include "skill/commands.h"
#include "cli/console.h"

namespace zelvo::skill {
namespace {

// A new directory "zelvo_jobs_XXXXXX" in the temporary-files location,
// readable and writable by the user alone. Its absolute path.
std::string make_jobs_dir() {
  std::string templ = (std::filesystem::path(base::temp_dir()) / "zelvo_jobs_XXXXXX").string();
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) base::throw_os_error(errno, templ);
  return base::normalize_path_text(buf.data());
}

}  // namespace

int cmd_run(const ParsedOptions& args) {
  cli::write_stderr(
      "\u26a0  cmd_run is deprecated for /zelvo-local use.\n"
      "   The skill now uses 'prepare' + Task execution + 'consolidate'.\n"
      "   Running prepare \u2192 consolidate without AI agent calls (passthrough)...\n"
      "\n");

  const std::string jobs_dir = make_jobs_dir();

  ParsedOptions prepare_args;
  prepare_args.base = args.base ? args.base : std::optional<std::string>("main");
  prepare_args.platform = args.platform ? args.platform : std::optional<std::string>("github");
  prepare_args.files = args.files;
  prepare_args.jobs_dir = jobs_dir;
  const int rc = cmd_prepare(prepare_args);
  if (rc != 0) return rc;

  ParsedOptions consolidate_args;
  consolidate_args.jobs_dir = jobs_dir;
  consolidate_args.platform = prepare_args.platform;
  return cmd_consolidate(consolidate_args);
}

}  // namespace zelvo::skill
