// A command-line parser that speaks exactly like Python's argparse (3.11):
// the same usage and help layout, the same error lines, exit code 2 after a
// usage error and 0 after the help.
//
// It covers what the desk_review command line needs: long and short
// options that store a text or an integer (optionally limited to choices),
// flags, one-or-more value lists, an optional positional, the help option,
// and one required level of subcommands. Like argparse it accepts
// "--opt=value", unique prefixes of long options, "--" to end the options,
// negative numbers as values, and a repeated option replacing the earlier
// value.
//
// Output goes through the parser's sinks (standard output for the help,
// standard error for usage errors); after printing, the parser throws
// base::ExitRequest with the exit code.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zelvo::cli::argparse {

// A parsed value: absent (None), a flag, an integer, a text, or a list of texts.
using ArgValue = std::variant<std::monostate, bool, std::int64_t, std::string, std::vector<std::string>>;

// The parse result: one value per destination name.
class Namespace {
 public:
  bool has(const std::string& dest) const { return values_.count(dest) != 0; }
  const ArgValue& get(const std::string& dest) const;
  void set(const std::string& dest, ArgValue value) { values_[dest] = std::move(value); }
  const std::map<std::string, ArgValue>& values() const { return values_; }

  // Texts the parser could not place (kept for the top-level parser).
  std::vector<std::string> unrecognized;

 private:
  std::map<std::string, ArgValue> values_;
};

// How many command-line strings an argument takes.
enum class Nargs {
  kOne,        // exactly one (argparse's default)
  kOptional,   // zero or one ("?")
  kOneOrMore,  // one or more ("+")
  kZero,       // none (flags, the help option)
  kParser,     // a subcommand and everything after it
};

// kNonEmptyText: a text, refusing "" as a type function raising
// ArgumentTypeError would ("argument --x: must not be empty").
enum class ValueType { kText, kInt, kNonEmptyText };

// The parameters of one argument, as add_argument takes them.
struct ArgumentSpec {
  // Option strings ("-h", "--help"), or one name for a positional.
  std::vector<std::string> names;
  std::optional<std::string> dest;     // default: derived from the names
  Nargs nargs = Nargs::kOne;
  ValueType type = ValueType::kText;
  std::optional<std::vector<std::string>> choices;
  ArgValue default_value;              // absent unless given
  bool required = false;
  std::optional<std::string> help;     // absent: listed without a help text
  std::optional<std::string> metavar;
  bool store_true = false;             // a flag: nargs kZero, default false
};

class ArgumentParser;

// Where a parser prints. Each sink receives whole messages.
struct Sinks {
  std::function<void(std::string_view)> out;  // help
  std::function<void(std::string_view)> err;  // usage errors
};
// Standard output (a failed write throws) and standard error.
Sinks default_sinks();

struct Action {
  enum class Kind { kStore, kStoreTrue, kHelp, kSubParsers };
  Kind kind = Kind::kStore;
  std::vector<std::string> option_strings;  // empty for a positional
  std::string dest;                         // "" means not stored (the help option)
  Nargs nargs = Nargs::kOne;
  ValueType type = ValueType::kText;
  std::optional<std::vector<std::string>> choices;
  ArgValue default_value;
  bool required = false;
  std::optional<std::string> help;
  std::optional<std::string> metavar;

  // Subcommands (kind kSubParsers): name -> parser, in order of definition,
  // and the help lines listed under the subcommand slot.
  std::vector<std::pair<std::string, std::unique_ptr<ArgumentParser>>> parsers;
  struct Choice {
    std::string name;
    std::string help;
  };
  std::vector<Choice> choice_help;
};

class SubParsers {
 public:
  explicit SubParsers(Action& action, std::string prog_prefix, Sinks sinks)
      : action_(action), prog_prefix_(std::move(prog_prefix)), sinks_(std::move(sinks)) {}
  // Adds a subcommand with its help line; returns its parser.
  ArgumentParser& add_parser(const std::string& name, const std::string& help);

 private:
  Action& action_;
  std::string prog_prefix_;
  Sinks sinks_;
};

class ArgumentParser {
 public:
  // `description` is printed as written (line breaks and indentation kept)
  // between the usage and the argument listing of the help.
  explicit ArgumentParser(std::string prog, std::string description = "", Sinks sinks = default_sinks());
  ArgumentParser(const ArgumentParser&) = delete;
  ArgumentParser& operator=(const ArgumentParser&) = delete;

  const std::string& prog() const { return prog_; }

  void add_argument(ArgumentSpec def);
  // The one subcommand slot; its value is stored under `dest`.
  SubParsers add_subparsers(const std::string& dest, bool required);

  // Parses the arguments; surplus arguments are a usage error.
  Namespace parse_args(const std::vector<std::string>& args) const;
  // Parses what it knows and returns the rest.
  std::pair<Namespace, std::vector<std::string>> parse_known_args(const std::vector<std::string>& args) const;

  std::string format_usage() const;
  std::string format_help() const;

  // Prints the usage and "<prog>: error: <message>" on the error sink and
  // throws base::ExitRequest with code 2.
  [[noreturn]] void error(const std::string& message) const;
  // Prints the message (if any) on the error sink and throws
  // base::ExitRequest with the status.
  [[noreturn]] void exit(int status, const std::string& message = "") const;

 private:
  friend class SubParsers;
  struct OptionTuple {
    const Action* action;  // nullptr: looks like an option, but none of ours
    std::string option_string;
    std::optional<std::string> explicit_arg;
  };

  std::optional<OptionTuple> parse_optional(const std::string& arg) const;
  std::vector<OptionTuple> get_option_tuples(const std::string& arg) const;
  Namespace& parse_known_into(std::vector<std::string> args, Namespace& ns, std::vector<std::string>& extras) const;
  ArgValue get_values(const Action& action, std::vector<std::string> strings) const;
  ArgValue get_value(const Action& action, const std::string& text) const;
  void check_value(const Action& action, const std::string& value) const;
  void take_action(const Action& action, std::vector<std::string> strings, Namespace& ns) const;

  std::string prog_;
  std::string description_;
  Sinks sinks_;
  std::vector<std::unique_ptr<Action>> actions_;          // in order of definition
  std::vector<std::pair<std::string, const Action*>> option_string_actions_;  // in order
  bool has_negative_number_optionals_ = false;
};

// Python's int() of a text, in base 10: surrounding white space, a sign and
// single underscores between digits allowed. Nothing for anything else, or
// for a value outside 64 bits.
std::optional<std::int64_t> parse_int(std::string_view text);

// The width argparse formats for: the COLUMNS variable when it holds a
// positive integer, else the terminal's width on standard output, else 80;
// minus 2.
int help_width();

// The wrapping of Python's textwrap.wrap(text, width) with its defaults.
std::vector<std::string> wrap_text(std::string_view text, int width);

namespace detail {
// How many command-line strings each of the first `count` of `actions`
// takes, in turn, from the start of `pattern` (one letter per string: "A" an
// argument, "O" an option, "-" the "--" that ends the options): the first
// match of their patterns in argparse's order, or nothing when they do not
// match. The parser consumes positionals with it, trying fewer of them until
// they match.
std::optional<std::vector<int>> match_all(const std::vector<const Action*>& actions, std::size_t count,
                                          std::string_view pattern);
}  // namespace detail

}  // namespace zelvo::cli::argparse
