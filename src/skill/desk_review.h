// The desk_review pipeline: load-time values, the entry `main`, and the
// logging set-up that the commands share.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zelvo::skill {

// Values fixed once per process, on first use.
// The installed skill directory (holds _zelvo/agents), absolute, links resolved.
const std::string& module_assets_dir();
// Top of the git working tree holding the working directory at first use;
// the working directory itself when git cannot say.
const std::string& repo_root();
// repo_root() joined with "packaging/zelvo-ci/tests/fixtures/positioning".
const std::string& fixtures_dir();
inline constexpr std::int64_t DEFAULT_MAX_VEX_FORKS = 20;
// "github", "gitlab", "bitbucket".
const std::vector<std::string>& platforms();
bool is_review_agent(const std::string& name);  // leo, zara, kai, maya
inline constexpr const char* DRIFT_INTENT_FILE = "drift_intent.json";
inline constexpr const char* DRIFT_JOB_FILE = "drift_job.json";
inline constexpr const char* DRIFT_OUTPUT_FILE = "drift_output.json";

// Parses argv (the subcommand and its arguments) and runs the handler.
// Throws base::ExitRequest on a usage error (2) or help (0).
int main(const std::vector<std::string>& argv);

// Points the pipeline's log channels at standard output.
void setup_local_logging();

}  // namespace zelvo::skill
