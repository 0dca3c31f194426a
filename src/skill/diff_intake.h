// Git's diff output taken in while git writes it.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/directory.h"
#include "base/tempfile.h"
#include "core/diff_parser.h"
#include "skill/diff_map_file.h"
#include "skill/diff_sections.h"
#include "skill/pattern_gate.h"

namespace zelvo::skill {

// Takes in git diff's output piece by piece as it arrives, so that most of
// the work on it is done while git still runs: every CR LF turned into LF
// (also when the pair is cut between two pieces; a lone CR stays), the
// text checked to be UTF-8 and to hold more than white space, copied on
// into a temporary diff file (created exclusively as
// "<tmp>/zelvo_prepare_XXXXXX.diff", owner-only, and read by finish()'s
// path /proc/self/fd/<n> once that name is gone), cut into the sections of
// the diff map (its file written under no name until it is due), and
// parsed into changes that go to `on_change` one by one. Only the text of
// the section in progress is kept in memory. The temporary diff file has no
// name from the moment it is made, so it goes with the intake however
// prepare ends; where the system shows no /proc/self/fd, it keeps its name
// until the intake ends (also at exit and on a signal that ends the
// process).
//
// With file patterns, a file's section is decoded only when a pattern
// chooses its file (the `file_path` the diff parser gives it, matched as
// the patterns of prepare's --files are) or when it is UTF-8 text: a
// section that no pattern chooses and that is not text is dropped whole,
// undecoded, and counted by left_out(). So a file left out may hold any
// bytes; a file chosen that is not text fails as without patterns.
class DiffIntake {
 public:
  using OnChange = std::function<void(zelvo_core::core::diff_parser::FileChange&&)>;

  // The diff map's file as `diff_map_name` in `dir`, written through it.
  DiffIntake(const base::Directory& dir, const std::string& diff_map_name, OnChange on_change,
             std::vector<std::string> patterns);
  DiffIntake(const DiffIntake&) = delete;
  DiffIntake& operator=(const DiffIntake&) = delete;

  void take(std::string_view chunk);
  // Once the output has ended: checks the rest of it; throws
  // base::DecodeError when the output is not UTF-8: Python's message, and
  // " (in the diff of <name>)" with the file's base::shown_name when the
  // fault lies in a file's section, its header (the name itself) included.
  void end_of_output();
  // Whether the output is empty or only white space.
  bool blank() const;
  // Ends the intake of a diff that is to be reviewed: the last section is
  // cut and the temporary diff file closed, there to be read until the
  // intake ends; its absolute path.
  std::string finish();
  // After finish(): whether every change went to `on_change` as the text
  // came; if not, what it was given is void and the temporary diff file
  // has to be parsed whole (diff_parser::parse_diff_file).
  bool parsed();
  // After finish(): the paths of the diff map, in its order.
  std::vector<std::string> paths() const { return diff_map_.keys(); }
  // After finish(): makes the diff map's file (replacing a file there).
  void write_diff_map() { diff_map_.write(); }
  // The sections dropped undecoded (see above): changes no pattern chose.
  std::size_t left_out() const { return left_out_; }

 private:
  void take_text(std::string_view chunk);
  std::size_t check_text(std::string_view chunk);
  void keep_after_fault(std::string_view raw);
  void pass_on_from(std::size_t old_size);
  void drop_done_text();
  base::TemporaryFile& diff_copy();

  std::string text_;               // the text still needed, CR LF turned into LF
  bool pending_cr_ = false;        // a CR at the end of the last chunk, not yet in text_
  std::size_t checked_bytes_ = 0;  // of git's raw output, checked to be UTF-8
  std::string open_sequence_;      // raw bytes of a UTF-8 sequence the next chunk may complete
  bool seen_text_ = false;         // more than white space
  std::optional<std::string> decode_error_;
  std::string after_fault_;  // git's raw output from the fault on, its start
  // The temporary copy of the raw diff that the core library's parser
  // reads (diff_copy()).
  std::optional<base::TemporaryFile> diff_copy_;
  DiffMapFile diff_map_;
  SectionSplitter splitter_;
  zelvo_core::core::diff_parser::LfDiffStream parser_;
  std::optional<PatternGate> gate_;  // with file patterns
  std::size_t left_out_ = 0;
};

}  // namespace zelvo::skill
