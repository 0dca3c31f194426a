// The command-line parser on any argument list (the input cut at every NUL
// byte), with a parser shaped like desk_review's: subcommands, an optional
// positional, flags, integer and choice options, a one-or-more list. Every
// outcome is a parse or an exit request with code 2 (or 0 after the help).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/errors.h"
#include "cli/argparse.h"
#include "fuzz_input.h"

namespace {

using namespace zelvo::cli::argparse;

ArgumentSpec option(const std::string& name, Nargs nargs = Nargs::kOne) {
  ArgumentSpec s;
  s.names = {name};
  s.nargs = nargs;
  s.help = "the " + name + " option";
  return s;
}

std::unique_ptr<ArgumentParser> build() {
  const Sinks quiet{[](std::string_view) {}, [](std::string_view) {}};
  auto parser = std::make_unique<ArgumentParser>("tool", "A tool.", quiet);
  auto sub = parser->add_subparsers("cmd", /*required=*/true);

  auto& show = sub.add_parser("show", "Show one thing");
  ArgumentSpec thing;
  thing.names = {"thing"};
  thing.nargs = Nargs::kOptional;
  show.add_argument(thing);
  ArgumentSpec all = option("--all", Nargs::kZero);
  all.store_true = true;
  show.add_argument(all);
  ArgumentSpec line = option("--line");
  line.type = ValueType::kInt;
  show.add_argument(line);
  ArgumentSpec platform = option("--platform");
  platform.choices = std::vector<std::string>{"github", "gitlab", "bitbucket"};
  show.add_argument(platform);

  auto& make = sub.add_parser("make", "Make things");
  ArgumentSpec files = option("--files", Nargs::kOneOrMore);
  files.metavar = "GLOB";
  make.add_argument(files);
  ArgumentSpec dir = option("--dir");
  dir.required = true;
  make.add_argument(dir);
  ArgumentSpec shorts;
  shorts.names = {"-n", "--count"};
  shorts.type = ValueType::kInt;
  make.add_argument(shorts);
  ArgumentSpec negative = option("-1", Nargs::kZero);
  negative.store_true = true;
  negative.dest = "one";
  make.add_argument(negative);
  return parser;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::unique_ptr<ArgumentParser> parser = build();
  const std::vector<std::string> args = zelvo::fuzz::split_at_nul(zelvo::fuzz::as_text(data, size));
  try {
    (void)parser->parse_args(args);
  } catch (const zelvo::base::ExitRequest& r) {
    const int* code = std::get_if<int>(&r.code);
    FUZZ_CHECK(code && (*code == 2 || *code == 0));
  }
  return 0;
}
