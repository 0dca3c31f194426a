// Git's diff output held back section by section, so that prepare with
// file patterns decodes only the sections of the files they choose.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::skill {

// With file patterns: git's raw output held back section by section until
// the section's file is known (its header is over), then a section whose
// file a pattern chooses passed on as it comes, and one that no pattern
// chooses passed on only once it has ended and proved UTF-8 text; else
// dropped undecoded. The file is the `file_path` the diff parser gives
// the section, so the choice is the one the review text makes of the
// changes later. Text before the first section passes.
class PatternGate {
 public:
  using Pass = std::function<void(std::string_view raw)>;
  // `drop` hears of each section dropped (its raw bytes).
  PatternGate(std::vector<std::string> patterns, Pass pass, Pass drop)
      : patterns_(std::move(patterns)), pass_(std::move(pass)), drop_(std::move(drop)) {}

  void take(std::string_view chunk);

  // Once the output has ended.
  void end();

 private:
  enum class State { kPassing, kHead, kLeftOut };

  // Whole lines (the last one's end may be the output's end).
  void lines(std::string_view text);

  // Whether the held head names its file: once a hunk has begun, or when
  // the section has ended. Then passes the head on (chosen) or goes on
  // holding the section (left out).
  bool decide(bool ended);

  void close_section();

  std::vector<std::string> patterns_;
  Pass pass_;
  Pass drop_;
  State state_ = State::kPassing;
  std::string held_section_;  // the section held back
  std::string partial_;  // a line whose end has not come yet
};

}  // namespace zelvo::skill
