// What desk_review's parser prints for help and usage errors at 80 columns,
// shared by the tests that reach the parser in-process, through the zelvo
// bridge and as the built program.
#pragma once

#include <string>

namespace zelvo::skill::testing {

inline constexpr const char* kTopUsage =
    "usage: desk_review [-h]\n"
    "                   {position,prepare,consolidate,classify-and-build-vex-jobs,apply-verdicts-and-finalize,run}\n"
    "                   ...\n";
inline constexpr const char* kPositionUsage =
    "usage: desk_review position [-h] [--all]\n"
    "                            [--platform {github,gitlab,bitbucket}]\n"
    "                            [--diff DIFF_FILE] [--file FILE_PATH] [--line N]\n"
    "                            [fixture]\n";
inline constexpr const char* kPrepareUsage =
    "usage: desk_review prepare [-h] [--base BRANCH]\n"
    "                           [--platform {github,gitlab,bitbucket}]\n"
    "                           [--files PATTERN [PATTERN ...]] --jobs-dir DIR\n"
    "                           [--intent-file FILE]\n";
inline constexpr const char* kConsolidateUsage =
    "usage: desk_review consolidate [-h] --jobs-dir DIR\n"
    "                               [--platform {github,gitlab,bitbucket}]\n"
    "                               [--nova-output FILE]\n";
inline constexpr const char* kClassifyUsage =
    "usage: desk_review classify-and-build-vex-jobs [-h] --jobs-dir DIR\n"
    "                                               [--nova-output FILE]\n"
    "                                               [--max-vex-forks N]\n";

// A usage error of the top-level parser on standard error: the usage
// lines, then the message.
inline std::string top_error(const std::string& message) {
  return std::string(kTopUsage) + "desk_review: error: " + message + "\n";
}

}  // namespace zelvo::skill::testing
