/*
 * Builds and runs the desk_review command line. main loads the module-level values, then parses
 * argv into subparsers and copies the namespace into ParsedOptions. It then checks the position
 * options, calls the matching handler and flushes standard output. The load-time values are
 * function statics: the assets directory found from /proc/self/exe, the working directory at load
 * time, and the repository root and fixtures directory, which run git only when first asked. The
 * logging part either routes the core logger to standard output, or for one block sends it and the
 * "zelvo" logger to a stream and restores both afterwards.
 */
#include "skill/desk_review.h"

#include <filesystem>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/errors.h"
#include "base/files.h"
#include "base/json_file.h"
#include "base/path.h"
#include "base/process.h"
#include "base/text.h"
#include "core/channel_setup.h"
#include "logging/channel_setup.h"
#include "logging/diag.h"
#include "logging/log.h"
#include "skill/commands.h"
#include "skill/jobs_dir.h"
#include "cli/console.h"

namespace zelvo::skill {
namespace {

namespace fs = std::filesystem;
using cli::argparse::ArgumentSpec;
using cli::argparse::Nargs;
using cli::argparse::ValueType;

// Joined to the repository root in fixtures_dir.
constexpr const char* kFixturesSubdir = "packaging/zelvo-ci/tests/fixtures/positioning";

// Reads the running executable's path from /proc/self/exe, so it relies on Linux procfs. If that
// read fails, the module cannot load.
std::string locate_assets_dir() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    throw base::ModuleLoadError("cannot locate the running executable: " + ec.message());
  }
  // <prefix>/bin/<program> -> <prefix>/share/zelvo/skill
  fs::path dir = fs::weakly_canonical(exe.parent_path() / ".." / "share" / "zelvo" / "skill", ec);
  if (ec) dir = (exe.parent_path().parent_path() / "share" / "zelvo" / "skill").lexically_normal();
  return dir.string();
}

const char* const kDescription =
    "desk_review: local review runner; calls no hosting-platform API and no AI-service library.\n"
    "\n"
    "  desk_review position --all [--platform P]\n"
    "      Replay every positioning fixture (or those of one platform).\n"
    "  desk_review position FIXTURE\n"
    "      Replay one fixture file.\n"
    "  desk_review position --diff DIFF_FILE --file FILE_PATH --line N [--platform P]\n"
    "      Resolve one line of a unified diff to an inline-comment position.\n"
    "  desk_review run [--base BRANCH] [--platform P]\n"
    "      Legacy: prepare + passthrough consolidate; no agent runs.\n";

// Builds an option taking one value, with its flag, the metavar shown in help, and the help text.
ArgumentSpec option(std::string name, std::optional<std::string> metavar, std::string help) {
  ArgumentSpec def;
  def.names = {std::move(name)};
  def.metavar = std::move(metavar);
  def.help = std::move(help);
  return def;
}

// The choices are the platform keys. With no default the platform stays unset when not given, as
// for position.
ArgumentSpec platform_option(std::optional<std::string> default_value, std::string help) {
  ArgumentSpec def;
  def.names = {"--platform"};
  def.choices = platforms();
  if (default_value) def.default_value = *default_value;
  def.help = std::move(help);
  return def;
}

// Takes the spec by value and returns the changed copy, so these helpers can wrap option().
ArgumentSpec with_default(ArgumentSpec def, std::string value) {
  def.default_value = std::move(value);
  return def;
}

ArgumentSpec required(ArgumentSpec def) {
  def.required = true;
  return def;
}

// --jobs-dir: required, and never "" (that would put the jobs directory's
// files into the working directory, the user's repository).
ArgumentSpec jobs_dir_option(std::string help) {
  ArgumentSpec def = required(option("--jobs-dir", "DIR", std::move(help)));
  def.type = ValueType::kNonEmptyText;
  return def;
}

// One --files takes one or more patterns after it.
ArgumentSpec files_option() {
  ArgumentSpec def = option("--files", "PATTERN", "Glob patterns to limit which files are reviewed");
  def.nargs = Nargs::kOneOrMore;
  return def;
}

// Returns the value only when the namespace holds a string under dest; any other held type gives
// nullopt.
std::optional<std::string> text_field(const cli::argparse::Namespace& ns, const std::string& dest) {
  if (const auto* s = std::get_if<std::string>(&ns.get(dest))) return *s;
  return std::nullopt;
}

std::optional<std::int64_t> int_field(const cli::argparse::Namespace& ns, const std::string& dest) {
  if (const auto* i = std::get_if<std::int64_t>(&ns.get(dest))) return *i;
  return std::nullopt;
}

}  // namespace

// --- load-time values -------------------------------------------------------------

const std::string& module_assets_dir() {
  // Found on first call and kept for the life of the process. If the lookup throws, the next call
  // tries again, since a static whose initialiser throws is not yet initialised.
  static const std::string dir = locate_assets_dir();
  return dir;
}

namespace {

// Throws FileNotFoundError with the errno 2 text when the current directory cannot be read.
std::string working_dir() {
  if (auto cwd = base::current_dir()) return *cwd;
  throw base::FileNotFoundError("[Errno 2] No such file or directory");
}

// The working directory when the pipeline was bound: the repository root
// is the one that holds it, whenever git is asked.
const std::string& load_dir() {
  static const std::string dir = working_dir();
  return dir;
}

}  // namespace

namespace detail {

// Asks git for the top level of the work tree holding dir. Its output is used only when the
// process started, exited 0 and printed valid UTF-8, and is then stripped and normalised. Anything
// else, such as dir lying outside a repository, returns dir itself.
std::string compute_repo_root(const std::string& dir) {
  base::ProcessOptions options;
  // Asked from where the process stands whenever that is still `dir`.
  if (base::current_dir() != dir) options.cwd = dir;
  const base::ProcessResult r = base::run_process({"git", "rev-parse", "--show-toplevel"}, options);
  if (r.started && r.exit_code == 0 && base::is_valid_utf8(r.out)) {
    return base::normalize_path_text(base::py_strip(r.out));
  }
  return dir;
}

// This overload starts from the current directory at call time, not from the load directory.
std::string compute_repo_root() { return compute_repo_root(working_dir()); }

}  // namespace detail

const std::string& repo_root() {
  // Only the commands that work in the repository pay for running git.
  static const std::string root = detail::compute_repo_root(load_dir());
  return root;
}

const std::string& fixtures_dir() {
  static const std::string dir = [] {
    const std::string& root = repo_root();
    // Avoids a doubled slash: a root of "/" gives "/packaging/...", and any other root gets one
    // "/" added.
    return (!root.empty() && root.back() == '/') ? root + kFixturesSubdir : root + "/" + kFixturesSubdir;
  }();
  return dir;
}

// Also the --platform choices, in this order.
const std::vector<std::string>& platforms() {
  static const std::vector<std::string> keys = {"github", "gitlab", "bitbucket"};
  return keys;
}

// Exact, case-sensitive membership among the four fixed names.
bool is_review_agent(const std::string& name) {
  static const std::set<std::string> agents = {"leo", "zara", "kai", "maya"};
  return agents.count(name) != 0;
}

// Forces each cached value now, so an assets error surfaces at load and load_dir records the
// directory the module was loaded in.
void load_module() {
  module_assets_dir();
  // Fixes where repo_root() and fixtures_dir() will look from; git itself
  // runs when a command first needs them.
  load_dir();
  // The position calculator's module registers the system's log channels
  // when it loads.
  logging::channels();
  platforms();
}

// --- command line -------------------------------------------------------------------

std::unique_ptr<cli::argparse::ArgumentParser> build_parser() {
  auto parser = std::make_unique<cli::argparse::ArgumentParser>("desk_review", kDescription);
  // The subcommand name lands in "cmd", which to_options copies and run_handler dispatches on.
  auto sub = parser->add_subparsers("cmd", /*required=*/true);

  auto& position = sub.add_parser("position", "Test position calculator");
  {
    ArgumentSpec fixture;
    fixture.names = {"fixture"};
    // The fixture path is positional and optional, so --all or --diff can stand in for it.
    fixture.nargs = Nargs::kOptional;
    fixture.help = "Path to a single fixture JSON file";
    position.add_argument(fixture);
    ArgumentSpec all;
    all.names = {"--all"};
    all.store_true = true;
    all.help = "Run all fixtures";
    position.add_argument(all);
    position.add_argument(platform_option(std::nullopt, "Platform filter (--all) or target platform (--diff)"));
    position.add_argument(option("--diff", "DIFF_FILE", "Path to a unified diff file"));
    position.add_argument(option("--file", "FILE_PATH", "File path within the diff to test"));
    ArgumentSpec line = option("--line", "N", "Line number to resolve");
    // Parsed as an integer; run_handler treats 0 like an absent --line.
    line.type = ValueType::kInt;
    position.add_argument(line);
  }

  auto& prepare = sub.add_parser("prepare", "Build agent job files for in-session Task execution (no AI calls)");
  prepare.add_argument(with_default(option("--base", "BRANCH", "Base branch to diff against (default: main)"), "main"));
  prepare.add_argument(platform_option("github", "Target platform (default: github)"));
  prepare.add_argument(files_option());
  prepare.add_argument(jobs_dir_option("Directory to write job JSON files and manifest"));
  prepare.add_argument(option(
      "--intent-file", "FILE",
      "Optional spec file whose acceptance criteria are checked for intent-drift (ZELVO-498). Parsed via "
      "PRDescription.parse; when omitted, drift is not run (mirrors CI with no PR description)."));

  auto& consolidate = sub.add_parser("consolidate", "Parse agent Task outputs, group, synthesise, and display findings");
  consolidate.add_argument(
      jobs_dir_option("Directory containing manifest.json and <agent>_output.json files"));
  consolidate.add_argument(platform_option("github", "Target platform for position params (default: github)"));
  consolidate.add_argument(
      option("--nova-output", "FILE", "Path to Nova Task output JSON (optional; passthrough if omitted)"));

  auto& classify = sub.add_parser("classify-and-build-vex-jobs",
                                  "Phase 3a: classify agent outputs + consolidate + emit Vex job files (no AI calls; "
                                  "orchestrator runs Vex in Phase 3b)");
  classify.add_argument(
      jobs_dir_option("Directory containing manifest.json and <agent>_output.json files"));
  classify.add_argument(
      option("--nova-output", "FILE", "Path to Nova Task output JSON (optional; passthrough if omitted)"));
  {
    ArgumentSpec forks = option("--max-vex-forks", "N",
                                "Cap on Vex Agent forks per run (default: " + std::to_string(DEFAULT_MAX_VEX_FORKS) +
                                    "). Findings beyond the cap pass through unmodified with a stderr warning.");
    forks.type = ValueType::kInt;
    // Stored as the default, so this option always has a value for this subcommand.
    forks.default_value = DEFAULT_MAX_VEX_FORKS;
    classify.add_argument(forks);
  }

  auto& apply = sub.add_parser("apply-verdicts-and-finalize",
                               "Phase 3c: read Vex verdicts written by Phase-3b forks, apply via "
                               "VexVerifyPostProcessor._apply_verdict, run OrphanLineGuard, render output");
  apply.add_argument(
      jobs_dir_option("Directory containing the Phase-3a snapshot and Vex job verdicts"));
  apply.add_argument(platform_option("github", "Target platform for position params (default: github)"));

  auto& run = sub.add_parser("run", "Legacy: prepare + passthrough consolidate (no agents run)");
  run.add_argument(with_default(option("--base", "BRANCH", "Base branch to diff against (default: main)"), "main"));
  run.add_argument(platform_option("github", "Target platform for position params (default: github)"));
  // Accepted and defaulted to "haiku", but not used.
  run.add_argument(with_default(option("--model", "MODEL", "Unused (kept for backwards compat)"), "haiku"));
  run.add_argument(files_option());

  return parser;
}

namespace detail {

// Every destination is read whatever the subcommand. Those the subcommand does not define, or that
// hold another type, stay nullopt or keep ParsedOptions' defaults.
ParsedOptions to_options(const cli::argparse::Namespace& ns) {
  ParsedOptions o;
  o.cmd = text_field(ns, "cmd").value_or("");
  o.fixture = text_field(ns, "fixture");
  if (const auto* b = std::get_if<bool>(&ns.get("all"))) o.all = *b;
  o.diff = text_field(ns, "diff");
  o.file = text_field(ns, "file");
  o.line = int_field(ns, "line");
  o.platform = text_field(ns, "platform");
  o.base = text_field(ns, "base");
  if (const auto* l = std::get_if<std::vector<std::string>>(&ns.get("files"))) o.files = *l;
  o.jobs_dir = text_field(ns, "jobs_dir");
  o.intent_file = text_field(ns, "intent_file");
  o.nova_output = text_field(ns, "nova_output");
  o.max_vex_forks = int_field(ns, "max_vex_forks");
  o.model = text_field(ns, "model");
  return o;
}

// Handlers is filled by position, so this order must match its field order.
Handlers default_handlers() {
  return Handlers{cmd_position, cmd_prepare, cmd_consolidate, cmd_classify_and_build_vex_jobs,
                  cmd_apply_verdicts_and_finalize, cmd_run};
}

namespace {

// The handler of the parsed subcommand, after the position options' checks.
int run_handler(cli::argparse::ArgumentParser& parser, const ParsedOptions& args, const Handlers& handlers) {
  if (args.cmd == "position") {
    const bool diff = args.diff && !args.diff->empty();
    const bool file = args.file && !args.file->empty();
    const bool line = args.line && *args.line != 0;
    if (diff && (!file || !line)) parser.error("--diff requires --file and --line");
    if (!diff && !(args.all || (args.fixture && !args.fixture->empty()))) {
      parser.error("position requires --all, a fixture path, or --diff/--file/--line");
    }
    return handlers.position(args);
  }
  if (args.cmd == "prepare") return handlers.prepare(args);
  if (args.cmd == "consolidate") return handlers.consolidate(args);
  if (args.cmd == "classify-and-build-vex-jobs") return handlers.classify_and_build_vex_jobs(args);
  if (args.cmd == "apply-verdicts-and-finalize") return handlers.apply_verdicts_and_finalize(args);
  if (args.cmd == "run") return handlers.run(args);
  // The parser admits no other name.
  throw base::AssertionError("no handler for subcommand " + base::quoted(args.cmd));
}

}  // namespace

// load_module runs first, so the load directory is taken before parsing or any handler runs.
int main(const std::vector<std::string>& argv, const Handlers& handlers) {
  load_module();
  const auto parser = build_parser();
  const ParsedOptions args = to_options(parser->parse_args(argv));
  const int code = run_handler(*parser, args, handlers);
  // Every line is out before the command returns; a failed write to
  // standard output fails the command here, as it would have at its line.
  cli::flush_output();
  return code;
}

// Writes one message as a line of standard output; it is the sink setup_local_logging gives the
// core logger.
void to_stdout(const std::string& message) { cli::write_stdout_line(message); }

}  // namespace detail

int main(const std::vector<std::string>& argv) { return detail::main(argv, detail::default_handlers()); }

// --- logging --------------------------------------------------------------------------

std::string read_host_text(const std::string& path) { return base::read_json_text(path, MAX_REPLY_BYTES); }

void setup_local_logging() {
  // Binding the core library's logging modules registers its channels.
  zelvo_core::core::channel_setup::bind();
  // Every line the shared core logger emits goes to standard output through to_stdout.
  zelvo_core::core::log::shared().setup(detail::to_stdout);
}

// Sends the "zelvo" logger's records and the shared core logger's lines to log_fh while block
// runs. Both are restored afterwards, including when block throws.
void capture_zelvo_logs(std::ostream& log_fh, const std::function<void()>& block) {
  logging::ZelvoLogger& engine = zelvo_core::core::log::shared();
  logging::diag::Logger& logger = logging::diag::get_logger("zelvo");

  // Each line is flushed at once, so the stream holds everything written before a failure.
  auto write_line = [&log_fh](const std::string& message) {
    log_fh << message << '\n';
    log_fh.flush();
  };

  // Puts everything back in the documented order when the block ends.
  struct Restore {
    logging::diag::Logger& logger;
    logging::ZelvoLogger& engine;
    int handler_id = 0;
    bool propagate = true;
    int level = 0;
    logging::ZelvoLogger::Hook hook;
    ~Restore() {
      logger.remove_handler(handler_id);
      logger.set_propagate(propagate);
      logger.set_level(level);
      engine.set_proxy_hook(std::move(hook));
    }
  };

  const int handler_id = logger.add_handler([write_line](const logging::diag::Record& r) { write_line(r.message); });
  // The previous propagation, level and proxy hook are saved before any of them is changed below.
  Restore restore{logger, engine, handler_id, logger.propagate(), logger.level(), engine.proxy_hook()};
  // Propagation is turned off, so the records go only to log_fh and not also to parent handlers.
  logger.set_propagate(false);
  logger.set_level(logging::INFO);
  // The core logger's lines also go to log_fh; the proxy hook saved above is put back when the
  // block ends.
  engine.setup(write_line);
  block();
}

}  // namespace zelvo::skill
