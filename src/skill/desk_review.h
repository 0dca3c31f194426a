// The desk_review pipeline: load-time values, the command line, the entry
// `main`, and the logging set-up that the commands share.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "cli/argparse.h"
#include "skill/options.h"

namespace zelvo::skill {

// --- Values fixed once per process ------------------------------------------
//
// Each is computed on first use and kept; a failed computation throws and is
// tried again on the next use. load_module() is what binding the pipeline
// means: both ways in (the program and the bridge) call it before anything
// else. It fixes the values that cost nothing and the working directory
// that repo_root() starts from, so a later change of the working directory
// does not move them; the repository root itself (a run of git) is worked
// out when a command first needs it.

// The installed skill directory (holds SKILL.md and _zelvo/agents):
// <prefix>/share/zelvo/skill for an executable in <prefix>/bin (or any
// other directory beside share/), absolute, links resolved.
const std::string& module_assets_dir();
// Top of the git working tree holding the working directory of
// load_module() (or of the first use, before any load); that directory
// itself when git cannot say. Throws base::FileNotFoundError when the
// working directory is gone at load.
const std::string& repo_root();
// repo_root() joined with "packaging/zelvo-ci/tests/fixtures/positioning".
const std::string& fixtures_dir();
inline constexpr std::int64_t DEFAULT_MAX_VEX_FORKS = 20;
// "github", "gitlab", "bitbucket".
const std::vector<std::string>& platforms();
// leo, zara, kai, maya: the agents that get a review job.
bool is_review_agent(const std::string& name);

// Fixes the load-time values above and registers the log channels. Cheap
// after the first successful call; starts no program.
void load_module();

// --- Command line -------------------------------------------------------------

// A new parser for the whole command (program name "desk_review").
std::unique_ptr<cli::argparse::ArgumentParser> build_parser();

// Parses argv (the subcommand and its arguments), checks the position
// options and returns the handler's exit code once everything held for
// standard output and the day file is written. Throws base::ExitRequest on a
// usage error (2) or after the help (0); a handler's errors pass through.
int main(const std::vector<std::string>& argv);

// The whole text of a file that the host's tasks wrote (a reply, the Nova
// file, a verdict): base::read_json_text with the bound MAX_REPLY_BYTES
// (jobs_dir.h), so that every error, text that is not UTF-8 and memory that
// runs out included, names the file.
std::string read_host_text(const std::string& path);

// --- Logging --------------------------------------------------------------------

// Points the pipeline's log channels at standard output: every channel line
// that passes its level is written there with a line end (cli::write_stdout:
// flushed, or held back inside an output batch). A failed write to standard
// output throws base::OSError from the logging call, or inside a batch from
// the next flush point.
void setup_local_logging();

// Runs `block` with the log output redirected into `log_fh`: the "zelvo"
// diagnostic logger's records (message text alone) and every channel line,
// each followed by a line end and a flush. Everything is put back as it was
// when the block ends, also when it throws. `log_fh` is not closed.
void capture_zelvo_logs(std::ostream& log_fh, const std::function<void()>& block);

namespace detail {

// The handlers `main` dispatches to, replaceable for tests.
struct Handlers {
  std::function<int(const ParsedOptions&)> position;
  std::function<int(const ParsedOptions&)> prepare;
  std::function<int(const ParsedOptions&)> consolidate;
  std::function<int(const ParsedOptions&)> classify_and_build_vex_jobs;
  std::function<int(const ParsedOptions&)> apply_verdicts_and_finalize;
  std::function<int(const ParsedOptions&)> run;
};
// The real cmd_ handlers.
Handlers default_handlers();
int main(const std::vector<std::string>& argv, const Handlers& handlers);

// The parse result as the handlers see it.
ParsedOptions to_options(const cli::argparse::Namespace& ns);

// Works out the repository root for `dir` now (what repo_root() does once
// for the load directory): git's answer there, else `dir` itself.
std::string compute_repo_root(const std::string& dir);
// The same for the current working directory; base::FileNotFoundError when
// it is gone.
std::string compute_repo_root();

// The stdout hook: the message and a line end on standard output.
void to_stdout(const std::string& message);

}  // namespace detail

}  // namespace zelvo::skill
