// The parsed options of one desk_review subcommand: one field per option,
// named after the option with dashes turned into underscores. Fields that
// the subcommand does not have stay absent (or false); the fields it has
// hold the typed value or the parser's default.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zelvo::skill {

struct ParsedOptions {
  std::string cmd;  // the subcommand, exactly as listed by the parser

  // position
  std::optional<std::string> fixture;
  bool all = false;
  std::optional<std::string> diff;
  std::optional<std::string> file;
  std::optional<std::int64_t> line;

  // shared by several subcommands
  std::optional<std::string> platform;            // position: absent by default; others "github"
  std::optional<std::string> base;                // prepare, run: "main"
  std::optional<std::vector<std::string>> files;  // prepare, run: absent unless given
  std::optional<std::string> jobs_dir;            // prepare, consolidate, classify, apply (required)
  std::optional<std::string> intent_file;         // prepare
  std::optional<std::string> nova_output;         // consolidate, classify
  std::optional<std::int64_t> max_vex_forks;      // classify: DEFAULT_MAX_VEX_FORKS
  std::optional<std::string> model;               // run: "haiku", never read
};

}  // namespace zelvo::skill
