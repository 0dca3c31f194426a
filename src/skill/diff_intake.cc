#include "skill/diff_intake.h"

#include <exception>
#include <optional>

#include "base/errors.h"
#include "base/shown_name.h"
#include "base/files.h"
#include "base/hex.h"
#include "base/tempfile.h"
#include "base/text.h"
#include "skill/diff_map.h"
#include "skill/diff_sections.h"
#include "skill/pattern_gate.h"

namespace zelvo::skill {
namespace {

// Appends `chunk` to `out` with every CR LF turned into LF; a lone CR is
// text and stays. A chunk may end in a CR whose LF may come with the next
// chunk: that CR is held back in `pending_cr` until the next chunk (or the
// end of the output) tells.
void append_normalized(std::string& out, std::string_view chunk, bool& pending_cr) {
  if (chunk.empty()) return;
  if (pending_cr) {
    pending_cr = false;
    if (chunk.front() != '\n') out += '\r';
  }
  while (!chunk.empty()) {
    const std::size_t cr = chunk.find('\r');
    if (cr == std::string_view::npos) {
      out.append(chunk);
      return;
    }
    out.append(chunk.substr(0, cr));
    if (cr + 1 == chunk.size()) {
      pending_cr = true;
      return;
    }
    if (chunk[cr + 1] != '\n') out += '\r';
    chunk.remove_prefix(cr + 1);
  }
}

// Where output that is not UTF-8 goes wrong: Python's message for the
// first bad sequence of `data`, which begins at byte `offset` of git's raw
// output (positions count the bytes git wrote, before line ends are turned
// into LF), and why it is bad; and where in `data` that sequence begins.
// A sequence cut short by the end of `data` is "unexpected end of data".
struct DecodeFault {
  std::string text;
  std::size_t at;
};

DecodeFault decode_fault(std::string_view data, std::size_t offset) {
  const auto message = [&](std::size_t start, std::size_t end, const char* reason) -> DecodeFault {
    std::string text = "'utf-8' codec can't decode ";
    if (end == start + 1) {
      text += "byte 0x";
      base::append_hex(text, static_cast<unsigned char>(data[start]), 2);
      text += " in position " + std::to_string(offset + start);
    } else {
      text += "bytes in position " + std::to_string(offset + start) + "-" + std::to_string(offset + end - 1);
    }
    return {text + ": " + reason, start};
  };
  std::size_t i = 0;
  while (i < data.size()) {
    const auto b = static_cast<unsigned char>(data[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the range of the first continuation byte
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return message(i, i + 1, "invalid start byte");
    }
    for (std::size_t k = 1; k <= need; ++k) {
      if (i + k >= data.size()) return message(i, data.size(), "unexpected end of data");
      const auto c = static_cast<unsigned char>(data[i + k]);
      const bool ok = k == 1 ? (c >= lo && c <= hi) : (c & 0xC0) == 0x80;
      if (!ok) return message(i, i + k, "invalid continuation byte");
    }
    i += need + 1;
  }
  return {"'utf-8' codec can't decode the output of git diff", 0};
}

// The length of the longest start of `s` that does not end inside a UTF-8
// sequence whose remaining bytes may still come.
std::size_t complete_prefix(std::string_view s) {
  for (std::size_t back = 1; back <= 3 && back <= s.size(); ++back) {
    const auto b = static_cast<unsigned char>(s[s.size() - back]);
    if (b < 0x80) return s.size();        // ASCII: nothing is open
    if (b < 0xC0) continue;               // a continuation byte: look further back
    const std::size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    return need > back ? s.size() - back : s.size();
  }
  return s.size();
}

// What detail::DiffIntake does (see there).
class Intake {
 public:
  Intake(base::Directory dir, std::string diff_by_file_name, detail::DiffIntake::OnChange on_change,
         std::vector<std::string> patterns)
      : sections_(std::move(dir), std::move(diff_by_file_name)),
        splitter_([this](std::string key, std::string_view section) { sections_.add(std::move(key), section); }),
        parser_(std::move(on_change)) {
    if (!patterns.empty()) {
      gate_.emplace(
          std::move(patterns), [this](std::string_view raw) { take_text(raw); },
          [this](std::string_view raw) {
            // Not text, and no file to review: its bytes count in the
            // positions that later faults name, nothing else.
            ++left_out_;
            if (!decode_error_) {
              checked_ += raw.size();
              seen_text_ = true;
            }
          });
    }
  }

  void take(std::string_view chunk) {
    if (gate_) gate_->take(chunk);
    else take_text(chunk);
  }

  void take_text(std::string_view chunk) {
    if (decode_error_) {  // the output is lost: what comes after its fault only names the file
      keep_after_fault(chunk);
      return;
    }
    const std::size_t usable = check_text(chunk);
    const std::size_t old_size = buf_.size();
    append_normalized(buf_, chunk.substr(0, usable), pending_cr_);
    took(old_size);
    if (decode_error_) keep_after_fault(chunk.substr(usable));
  }

  // Once git has ended: the rest of the text checked. Throws
  // base::DecodeError when the output is not UTF-8.
  void end_of_output() {
    if (gate_) gate_->end();
    // A sequence still open at the end is cut short.
    std::size_t good = buf_.size();  // where the fault begins in buf_
    if (!decode_error_ && !carry_.empty()) {
      decode_error_ = decode_fault(carry_, checked_).text;
      good -= carry_.size();  // those bytes came last, as they are
    }
    if (!decode_error_) return;
    // The file whose diff holds the fault, so that it can be left out:
    // also when the fault lies in a header line, whose name may be the
    // text that is not UTF-8. The name in its shown form, which no name
    // can end early (base::shown_name).
    std::string text = buf_.substr(0, good);
    text += normalize_line_ends(std::move(after_fault_));
    const std::optional<std::string> file = splitter_.key_at(text);
    if (file && !file->empty()) {
      throw base::DecodeError(*decode_error_ + " (in the diff of " + base::shown_name(*file) + ")");
    }
    throw base::DecodeError(*decode_error_);
  }
  // Whether the output is empty or only white space.
  bool blank() const { return !seen_text_; }

  // Ends the intake of a diff that is to be reviewed: the last section is
  // cut and the temporary diff file closed, there until the intake ends;
  // its path.
  std::string finish() {
    if (pending_cr_) {  // the output ended in a lone CR
      pending_cr_ = false;
      const std::size_t old_size = buf_.size();
      buf_ += '\r';
      took(old_size);
    }
    splitter_.advance(buf_, true);
    sections_.check_size();  // before any job file is written
    base::TemporaryFile& copy = diff_copy();
    copy.flush();
    std::string path = copy.path();
    buf_ = std::string();
    return path;
  }

  // diff_by_file.json, once finished.
  SectionsFile& sections() { return sections_; }
  const SectionsFile& sections() const { return sections_; }

  // After finish(): whether every change was parsed while the text came;
  // if not, what `on_change` was given is void, and the temporary diff file
  // has to be parsed whole.
  bool parsed() { return parser_.finish().has_value(); }

 private:
  // Checks git's raw output as it comes (before line ends change, so that
  // an error names the position in what git wrote), up to a sequence that
  // the next chunk may still complete; that one is carried over. The bytes
  // of `chunk` before its first fault (all of them when it has none).
  std::size_t check_text(std::string_view chunk) {
    if (chunk.empty()) return 0;
    std::string joined;
    std::string_view data = chunk;
    if (!carry_.empty()) {
      joined = carry_;
      joined.append(chunk);
      data = joined;
    }
    const std::string_view part = data.substr(0, complete_prefix(data));
    if (!base::is_valid_utf8(part)) {
      DecodeFault fault = decode_fault(part, checked_);
      decode_error_ = std::move(fault.text);
      return fault.at > carry_.size() ? fault.at - carry_.size() : 0;
    }
    if (!seen_text_ && !base::is_blank(part)) seen_text_ = true;
    checked_ += part.size();
    carry_.assign(data.substr(part.size()));
    return chunk.size();
  }

  // Keeps the start of git's raw output from the fault on: enough of it for
  // the header of the section that holds the fault.
  void keep_after_fault(std::string_view raw) {
    constexpr std::size_t kKept = std::size_t{64} << 10;
    if (after_fault_.size() < kKept) after_fault_.append(raw.substr(0, kKept - after_fault_.size()));
  }

  // Passes on the text that buf_ gained past `old_size`.
  void took(std::size_t old_size) {
    if (buf_.size() == old_size) return;
    diff_copy().write(std::string_view(buf_).substr(old_size));
    parser_.take(std::string_view(buf_).substr(old_size));
    splitter_.advance(buf_, false);
    drop_done_text();
  }

  // Lets go of the text that the splitter needs no more, once that is a
  // good part of what is kept.
  void drop_done_text() {
    const std::size_t done = splitter_.needed_from();
    if (done < (std::size_t{1} << 20) || done < buf_.size() / 2) return;
    buf_.erase(0, done);
    splitter_.rebase(done);
  }

  std::string buf_;          // the text still needed, CR LF turned into LF
  std::size_t checked_ = 0;  // bytes of git's raw output checked
  std::string carry_;        // raw bytes of a sequence the next chunk may complete
  bool seen_text_ = false;
  std::optional<std::string> decode_error_;
  std::string after_fault_;  // git's raw output from the fault on, its start
  bool pending_cr_ = false;  // a CR at the end of the last chunk, not yet in buf_
  // The temporary copy of the raw diff that the core library's parser reads,
  // readable by the owner alone: a new file "<tmp>/zelvo_prepare_XXXXXX.diff",
  // created exclusively, that gives up its name at once and is read through
  // this process's own descriptor, so that no copy of the change stays behind
  // however prepare ends (base::TemporaryFile::drop_name).
  base::TemporaryFile& diff_copy() {
    if (!temp_) {
      temp_.emplace(base::temp_dir(), "zelvo_prepare_", ".diff");
      temp_->drop_name();
    }
    return *temp_;
  }
  std::optional<base::TemporaryFile> temp_;
  SectionsFile sections_;
  SectionSplitter splitter_;
  zelvo_core::core::diff_parser::LfDiffStream parser_;
  std::optional<PatternGate> gate_;  // with file patterns
  std::size_t left_out_ = 0;

 public:
  std::size_t left_out() const { return left_out_; }
};

}  // namespace

namespace detail {

class DiffIntake::Impl : public Intake {
 public:
  using Intake::Intake;
};

DiffIntake::DiffIntake(const std::string& diff_by_file_path, OnChange on_change, std::vector<std::string> patterns)
    : impl_(std::make_unique<Impl>(base::Directory::containing(diff_by_file_path),
                                   diff_by_file_path.substr(diff_by_file_path.rfind('/') + 1), std::move(on_change),
                                   std::move(patterns))) {}
DiffIntake::DiffIntake(const base::Directory& dir, const std::string& diff_by_file_name, OnChange on_change,
                       std::vector<std::string> patterns)
    : impl_(std::make_unique<Impl>(dir.another_handle(dir.path_of(diff_by_file_name)), diff_by_file_name,
                                   std::move(on_change), std::move(patterns))) {}
DiffIntake::~DiffIntake() = default;
void DiffIntake::take(std::string_view chunk) { impl_->take(chunk); }
void DiffIntake::end_of_output() { impl_->end_of_output(); }
bool DiffIntake::blank() const { return impl_->blank(); }
std::string DiffIntake::finish() { return impl_->finish(); }
bool DiffIntake::parsed() { return impl_->parsed(); }
std::vector<std::string> DiffIntake::paths() const { return impl_->sections().keys(); }
void DiffIntake::write_diff_by_file() { impl_->sections().write(); }
std::size_t DiffIntake::left_out() const { return impl_->left_out(); }

}  // namespace detail
}  // namespace zelvo::skill
