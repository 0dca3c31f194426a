#include "skill/diff_intake.h"

#include <optional>

#include "base/errors.h"
#include "base/files.h"
#include "base/shown_name.h"
#include "base/text.h"
#include "base/utf8_decode.h"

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

}  // namespace

DiffIntake::DiffIntake(const base::Directory& dir, const std::string& diff_map_name, OnChange on_change,
                       std::vector<std::string> patterns)
    : diff_map_(dir.another_handle(dir.path_of(diff_map_name)), diff_map_name),
      splitter_([this](std::string key, std::string_view section) { diff_map_.add(std::move(key), section); }),
      parser_(std::move(on_change)) {
  if (!patterns.empty()) {
    gate_.emplace(
        std::move(patterns), [this](std::string_view raw) { take_text(raw); },
        [this](std::string_view raw) {
          // Not text, and no file to review: its bytes count in the
          // positions that later faults name, nothing else.
          ++left_out_;
          if (!decode_error_) {
            checked_bytes_ += raw.size();
            seen_text_ = true;
          }
        });
  }
}

void DiffIntake::take(std::string_view chunk) {
  if (gate_) gate_->take(chunk);
  else take_text(chunk);
}

void DiffIntake::end_of_output() {
  if (gate_) gate_->end();
  // A sequence still open at the end is cut short.
  std::size_t good = text_.size();  // where the fault begins in text_
  if (!decode_error_ && !open_sequence_.empty()) {
    decode_error_ = base::first_utf8_fault(open_sequence_, checked_bytes_).value().message;
    good -= open_sequence_.size();  // those bytes came last, as they are
  }
  if (!decode_error_) return;
  // The file whose diff holds the fault, so that it can be left out: also
  // when the fault lies in a header line, whose name may be the text that
  // is not UTF-8. The name in its shown form, which no name can end early
  // (base::shown_name).
  std::string text = text_.substr(0, good);
  text += normalize_line_ends(std::move(after_fault_));
  const std::optional<std::string> file = splitter_.key_at(text);
  if (file && !file->empty()) {
    throw base::DecodeError(*decode_error_ + " (in the diff of " + base::shown_name(*file) + ")");
  }
  throw base::DecodeError(*decode_error_);
}

bool DiffIntake::blank() const { return !seen_text_; }

std::string DiffIntake::finish() {
  if (pending_cr_) {  // the output ended in a lone CR
    pending_cr_ = false;
    const std::size_t old_size = text_.size();
    text_ += '\r';
    pass_on_from(old_size);
  }
  splitter_.advance(text_, true);
  diff_map_.check_size();  // before any job file is written
  base::TemporaryFile& copy = diff_copy();
  copy.flush();
  std::string path = copy.path();
  text_ = std::string();
  return path;
}

bool DiffIntake::parsed() { return parser_.finish().has_value(); }

void DiffIntake::take_text(std::string_view chunk) {
  if (decode_error_) {  // the output is lost: what comes after its fault only names the file
    keep_after_fault(chunk);
    return;
  }
  const std::size_t usable = check_text(chunk);
  const std::size_t old_size = text_.size();
  append_normalized(text_, chunk.substr(0, usable), pending_cr_);
  pass_on_from(old_size);
  if (decode_error_) keep_after_fault(chunk.substr(usable));
}

// Checks git's raw output as it comes (before line ends change, so that an
// error names the position in what git wrote), up to a sequence that the
// next chunk may still complete; that one is carried over. The bytes of
// `chunk` before its first fault (all of them when it has none).
std::size_t DiffIntake::check_text(std::string_view chunk) {
  if (chunk.empty()) return 0;
  std::string joined;
  std::string_view data = chunk;
  if (!open_sequence_.empty()) {
    joined = open_sequence_;
    joined.append(chunk);
    data = joined;
  }
  const std::string_view part = data.substr(0, complete_prefix(data));
  if (!base::is_valid_utf8(part)) {
    base::Utf8Fault fault = base::first_utf8_fault(part, checked_bytes_).value();
    decode_error_ = std::move(fault.message);
    return fault.at > open_sequence_.size() ? fault.at - open_sequence_.size() : 0;
  }
  if (!seen_text_ && !base::is_blank(part)) seen_text_ = true;
  checked_bytes_ += part.size();
  open_sequence_.assign(data.substr(part.size()));
  return chunk.size();
}

// Keeps the start of git's raw output from the fault on: enough of it for
// the header of the section that holds the fault.
void DiffIntake::keep_after_fault(std::string_view raw) {
  constexpr std::size_t kKept = std::size_t{64} << 10;
  if (after_fault_.size() < kKept) after_fault_.append(raw.substr(0, kKept - after_fault_.size()));
}

// Passes on the text that text_ gained past `old_size`: to the diff copy,
// the parser and the splitter.
void DiffIntake::pass_on_from(std::size_t old_size) {
  if (text_.size() == old_size) return;
  diff_copy().write(std::string_view(text_).substr(old_size));
  parser_.take(std::string_view(text_).substr(old_size));
  splitter_.advance(text_, false);
  drop_done_text();
}

// Lets go of the text that the splitter needs no more, once that is a good
// part of what is kept.
void DiffIntake::drop_done_text() {
  const std::size_t done = splitter_.needed_from();
  if (done < (std::size_t{1} << 20) || done < text_.size() / 2) return;
  text_.erase(0, done);
  splitter_.rebase(done);
}

// The temporary copy of the raw diff that the core library's parser reads,
// readable by the owner alone: a new file "<tmp>/zelvo_prepare_XXXXXX.diff",
// created exclusively, that gives up its name at once and is read through
// this process's own descriptor, so that no copy of the change stays behind
// however prepare ends (base::TemporaryFile::drop_name).
base::TemporaryFile& DiffIntake::diff_copy() {
  if (!diff_copy_) {
    diff_copy_.emplace(base::temp_dir(), "zelvo_prepare_", ".diff");
    diff_copy_->drop_name();
  }
  return *diff_copy_;
}

}  // namespace zelvo::skill
