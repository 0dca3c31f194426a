// zelvo: the thin outer command.
//
//   zelvo desk-review SUBCOMMAND [ARGS ...]   runs a desk_review subcommand
//   zelvo install-skill [--overwrite]         installs the skill
//   zelvo -h | --help                         prints the help
//
// The exit status is the subcommand's; usage errors exit with 2, the help
// with 0.
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/controls.h"
#include "base/errors.h"
#include "cli/argparse.h"
#include "cli/console.h"
#include "distribution/desk_review_dispatcher.h"
#include "distribution/install.h"
#include "skill/program.h"

namespace {

using zelvo::cli::argparse::ArgumentParser;
using zelvo::cli::argparse::ArgumentSpec;

const char* const kDescription =
    "zelvo: the command-line back end of the zelvo code-review skill.\n"
    "\n"
    "  zelvo desk-review SUBCOMMAND [ARGS ...]\n"
    "      Run a desk_review subcommand (position, prepare, consolidate,\n"
    "      classify-and-build-vex-jobs, apply-verdicts-and-finalize, run);\n"
    "      'zelvo desk-review SUBCOMMAND -h' shows its options.\n"
    "  zelvo install-skill [--overwrite]\n"
    "      Copy the skill into ~/.claude/skills/zelvo for the host assistant.\n";

// The outer command line. desk-review is listed here for the help and the
// choices, but its arguments never go through this parser: they belong to
// the pipeline's own parser, help option included.
std::unique_ptr<ArgumentParser> build_parser() {
  auto parser = std::make_unique<ArgumentParser>("zelvo", kDescription);
  auto sub = parser->add_subparsers("command", /*required=*/true);
  sub.add_parser("desk-review", "Run a desk_review subcommand");
  auto& install = sub.add_parser("install-skill", "Install the skill into ~/.claude/skills/zelvo");
  ArgumentSpec overwrite;
  overwrite.names = {"--overwrite"};
  overwrite.store_true = true;
  overwrite.help = "Replace an existing installation";
  install.add_argument(overwrite);
  return parser;
}

int install_skill(bool overwrite) {
  // Without --overwrite an existing installation is kept and reported.
  zelvo::distribution::InstallResult result;
  try {
    result = zelvo::distribution::install(zelvo::distribution::default_skills_dir(), {.overwrite = overwrite});
  } catch (const zelvo::base::Error& e) {
    zelvo::cli::write_stderr("error: " + zelvo::base::on_one_line(e.what()) + "\n");
    return 1;
  }
  zelvo::cli::write_stdout("Installed the zelvo skill to " + result.skill_dir + " (" +
                           std::to_string(result.files_written) + " files)\n");
  return 0;
}

int run(const std::vector<std::string>& args) {
  const auto parser = build_parser();
  if (!args.empty() && args[0] == "desk-review") {
    if (args.size() < 2) parser->error("the following arguments are required: SUBCOMMAND");
    return zelvo::distribution::dispatch_desk_review(args[1], std::vector<std::string>(args.begin() + 2, args.end()));
  }
  // Prints the help or a usage error and ends through an exit request.
  const auto ns = parser->parse_args(args);
  if (std::get<std::string>(ns.get("command")) == "desk-review") {
    // The dispatch above takes every desk-review with a subcommand; the
    // parser knows the name too, for the help and the choices.
    parser->error("the following arguments are required: SUBCOMMAND");
  }
  const auto* overwrite = std::get_if<bool>(&ns.get("overwrite"));
  return install_skill(overwrite != nullptr && *overwrite);
}

}  // namespace

int main(int argc, char** argv) {
  return zelvo::skill::run_program(
      [&] { return run(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc)); });
}
