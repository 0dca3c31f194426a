// zelvo: the thin outer command.
//
//   zelvo desk-review SUBCOMMAND [ARGS ...]   runs a desk_review subcommand
//   zelvo install-skill [--overwrite]         installs the skill
//
// The exit status is the subcommand's; usage errors exit with 2.
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/text.h"
#include "distribution/desk_review_dispatcher.h"
#include "distribution/install.h"
#include "cli/console.h"
#include "skill/program.h"

namespace {

constexpr const char* kUsage =
    "usage: zelvo desk-review SUBCOMMAND [ARGS ...]\n"
    "       zelvo install-skill [--overwrite]\n";

int usage_error(const std::string& message) {
  zelvo::cli::write_stderr(std::string(kUsage) + "zelvo: error: " + message + "\n");
  return 2;
}

int install_skill(const std::vector<std::string>& args) {
  std::vector<std::string> unknown;
  for (const auto& a : args) {
    if (a != "--overwrite") unknown.push_back(a);
  }
  if (!unknown.empty()) {
    std::string joined;
    for (const auto& a : unknown) joined += (joined.empty() ? "" : " ") + a;
    return usage_error("unrecognized arguments: " + joined);
  }
  // Only --overwrite is left at this point; without it an existing
  // installation is kept and reported.
  const bool overwrite = !args.empty();
  zelvo::distribution::InstallResult result;
  try {
    result = zelvo::distribution::install(zelvo::distribution::default_skills_dir(), {.overwrite = overwrite});
  } catch (const zelvo::base::Error& e) {
    zelvo::cli::write_stderr(std::string("error: ") + e.what() + "\n");
    return 1;
  }
  zelvo::cli::write_stdout("Installed the zelvo skill to " + result.skill_dir + " (" +
                             std::to_string(result.files_written) + " files)\n");
  return 0;
}

int run(const std::vector<std::string>& args) {
  if (args.empty()) return usage_error("the following arguments are required: command");
  const std::string& command = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (command == "desk-review") {
    if (rest.empty()) return usage_error("the following arguments are required: SUBCOMMAND");
    return zelvo::distribution::dispatch_desk_review(rest[0], std::vector<std::string>(rest.begin() + 1, rest.end()));
  }
  if (command == "install-skill") return install_skill(rest);
  return usage_error("invalid command: " + zelvo::base::quoted(command) +
                     " (choose from 'desk-review', 'install-skill')");
}

}  // namespace

int main(int argc, char** argv) {
  return zelvo::skill::run_program(
      [&] { return run(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc)); });
}
