#include "core/diff_parser.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "base/diff_text.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/fnmatch.h"
#include "base/text.h"
#include "core/availability.h"

namespace zelvo_core::core::diff_parser {

using zelvo::base::starts_with;

void bind() { zelvo_core::bind(MODULE); }

std::string_view kind_name(ChangeKind kind) {
  switch (kind) {
    case ChangeKind::Added: return "added";
    case ChangeKind::Modified: return "modified";
    case ChangeKind::Deleted: return "deleted";
    case ChangeKind::Renamed: return "renamed";
    case ChangeKind::Copied: return "copied";
  }
  return "modified";
}

bool FileChange::is_mode_only() const {
  return hunks.empty() && !is_binary && !old_mode.empty() && !new_mode.empty() &&
         old_mode != new_mode && kind == ChangeKind::Modified;
}

namespace {

// No line number or count above this is taken from a hunk header, so that
// the running line numbers and the counts added up stay far from overflow.
constexpr std::int64_t kMaxHunkNumber = 1'000'000'000'009;

// "@@ -a[,b] +c[,d] @@..." -> the four numbers. False when malformed or a
// number is above kMaxHunkNumber.
bool parse_hunk_header(std::string_view line, Hunk& h) {
  const std::optional<zelvo::base::HunkRange> r = zelvo::base::parse_hunk_header(line);
  if (!r || std::max({r->old_start, r->old_count, r->new_start, r->new_count}) > kMaxHunkNumber) return false;
  h.old_start = r->old_start;
  h.old_count = r->old_count;
  h.new_start = r->new_start;
  h.new_count = r->new_count;
  h.header = std::string(line);
  return true;
}

class SectionParser {
 public:
  // With `collect_raw` false the caller supplies the section's text to
  // finish() instead of having it collected line by line.
  SectionParser(std::string_view header_line, bool collect_raw) : collect_raw_(collect_raw) {
    zelvo::base::HeaderPaths paths =
        zelvo::base::diff_header_paths(header_line.substr(std::string_view("diff --git ").size()));
    header_old_ = std::move(paths.old_path);
    header_new_ = std::move(paths.new_path);
    if (collect_raw_) {
      raw_ += header_line;
      raw_ += '\n';
    }
  }

  // `at` is where the line starts in the section's raw text; ignored when
  // the raw text is collected here.
  void feed(std::string_view line, std::size_t at) {
    if (collect_raw_) {
      at = raw_.size();
      raw_ += line;
      raw_ += '\n';
    }
    if (in_hunk_) {
      if (old_left_ > 0 || new_left_ > 0 || (!line.empty() && line.front() == '\\')) {
        if (hunk_line(line, at)) return;
      }
      in_hunk_ = false;
    }
    if (starts_with(line, "@@ ")) {
      Hunk h;
      if (parse_hunk_header(line, h)) {
        old_no_ = h.old_start;
        new_no_ = h.new_start;
        old_left_ = h.old_count;
        new_left_ = h.new_count;
        h.lines.reserve(static_cast<std::size_t>(std::min<std::int64_t>(h.old_count + h.new_count, 1 << 16)));
        change_.hunks.push_back(std::move(h));
        in_hunk_ = true;
      }
      return;
    }
    if (!change_.hunks.empty()) return;  // stray text after the hunks
    if (starts_with(line, "--- ")) {
      minus_ = zelvo::base::file_line_path(line.substr(4), "a/");
      saw_minus_ = true;
    } else if (starts_with(line, "+++ ")) {
      plus_ = zelvo::base::file_line_path(line.substr(4), "b/");
      saw_plus_ = true;
    } else if (starts_with(line, "new file mode ")) {
      added_ = true;
      change_.new_mode = std::string(zelvo::base::py_strip(line.substr(14)));
    } else if (starts_with(line, "deleted file mode ")) {
      deleted_ = true;
      change_.old_mode = std::string(zelvo::base::py_strip(line.substr(18)));
    } else if (starts_with(line, "old mode ")) {
      change_.old_mode = std::string(zelvo::base::py_strip(line.substr(9)));
    } else if (starts_with(line, "new mode ")) {
      change_.new_mode = std::string(zelvo::base::py_strip(line.substr(9)));
    } else if (starts_with(line, "rename from ")) {
      rename_from_ = zelvo::base::unquote_git_path(line.substr(12));
    } else if (starts_with(line, "rename to ")) {
      rename_to_ = zelvo::base::unquote_git_path(line.substr(10));
    } else if (starts_with(line, "copy from ")) {
      copy_from_ = zelvo::base::unquote_git_path(line.substr(10));
    } else if (starts_with(line, "copy to ")) {
      copy_to_ = zelvo::base::unquote_git_path(line.substr(8));
    } else if (starts_with(line, "Binary files ") || line == "GIT binary patch") {
      change_.is_binary = true;
    }
  }

  FileChange finish(std::string raw) {
    raw_ = std::move(raw);
    return finish();
  }

  FileChange finish() {
    std::string new_path, old_path;
    if (saw_plus_ && plus_) new_path = *plus_;
    else if (rename_to_) new_path = *rename_to_;
    else if (copy_to_) new_path = *copy_to_;
    else new_path = header_new_;
    if (saw_minus_ && minus_) old_path = *minus_;
    else if (rename_from_) old_path = *rename_from_;
    else if (copy_from_) old_path = *copy_from_;
    else old_path = header_old_;

    bool added = added_ || (saw_minus_ && !minus_);
    bool deleted = deleted_ || (saw_plus_ && !plus_);
    if (deleted) {
      change_.kind = ChangeKind::Deleted;
      change_.file_path = old_path;
      change_.old_path = old_path;
    } else if (added) {
      change_.kind = ChangeKind::Added;
      change_.file_path = new_path;
      change_.old_path = "";
    } else {
      change_.file_path = new_path;
      change_.old_path = old_path;
      if (rename_from_ || rename_to_) change_.kind = ChangeKind::Renamed;
      else if (copy_from_ || copy_to_) change_.kind = ChangeKind::Copied;
      else if (old_path != new_path) change_.kind = ChangeKind::Renamed;
      else change_.kind = ChangeKind::Modified;
    }
    change_.raw = std::move(raw_);
    return std::move(change_);
  }

 private:
  // One line inside a hunk; false when it does not belong to the hunk.
  bool hunk_line(std::string_view line, std::size_t at) {
    Hunk& h = change_.hunks.back();
    DiffLine d;
    char sigil = line.empty() ? ' ' : line.front();
    if (!line.empty()) {
      d.text_offset = at + 1;
      d.text_size = line.size() - 1;
    }
    if (sigil == '+' && new_left_ > 0) {
      d.kind = '+';
      d.new_line = new_no_++;
      --new_left_;
      ++change_.additions;
    } else if (sigil == '-' && old_left_ > 0) {
      d.kind = '-';
      d.old_line = old_no_++;
      --old_left_;
      ++change_.deletions;
    } else if (sigil == ' ' && old_left_ > 0 && new_left_ > 0) {
      // An empty line counts as context: some tools strip the lone space.
      d.kind = ' ';
      d.old_line = old_no_++;
      d.new_line = new_no_++;
      --old_left_;
      --new_left_;
    } else if (sigil == '\\') {
      d.kind = '\\';
    } else {
      return false;
    }
    h.lines.push_back(std::move(d));
    return true;
  }

  FileChange change_;
  bool collect_raw_ = true;
  std::string raw_;
  std::string header_old_, header_new_;
  std::optional<std::string> minus_, plus_;
  bool saw_minus_ = false, saw_plus_ = false;
  bool added_ = false, deleted_ = false;
  std::optional<std::string> rename_from_, rename_to_, copy_from_, copy_to_;
  bool in_hunk_ = false;
  std::int64_t old_no_ = 0, new_no_ = 0, old_left_ = 0, new_left_ = 0;
};

}  // namespace

std::vector<FileChange> parse_diff(std::string_view text) {
  std::vector<FileChange> out;
  std::optional<SectionParser> current;
  // Text without a CR LF is each section's raw text already (a lone CR is
  // text, kept as it is): take it in one piece instead of line by line.
  const bool lf_only = text.find("\r\n") == std::string_view::npos;
  std::size_t section_start = 0;
  auto finish = [&](std::size_t end) {
    if (!lf_only) {
      out.push_back(current->finish());
      return;
    }
    std::string raw(text.substr(section_start, end - section_start));
    if (!raw.empty() && raw.back() != '\n') raw += '\n';
    out.push_back(current->finish(std::move(raw)));
  };
  zelvo::base::for_each_line(text, [&](std::string_view line) {
    if (starts_with(line, "diff --git ")) {
      const auto at = static_cast<std::size_t>(line.data() - text.data());
      if (current) finish(at);
      current.emplace(line, !lf_only);
      section_start = at;
      return;
    }
    if (current) current->feed(line, static_cast<std::size_t>(line.data() - text.data()) - section_start);
  });
  if (current) finish(text.size());
  return out;
}

class LfDiffStream::Impl {
 public:
  explicit Impl(Sink sink) : sink_(std::move(sink)) {}

  void take(std::string_view piece) {
    if (failed_ || piece.empty()) return;
    const std::size_t old_size = buf_.size();
    buf_.append(piece);
    // From one character back: a CR LF may be cut between two pieces.
    if (std::string_view(buf_).substr(old_size == 0 ? 0 : old_size - 1).find("\r\n") != std::string_view::npos) {
      fail();
      return;
    }
    // Up to the last line end; a piece cut after a LF cuts no UTF-8 sequence.
    // Every line end before this piece has been parsed: only the piece is
    // searched, so that a line of any length costs time in step with it.
    const std::size_t lf = std::string_view(buf_).substr(old_size).rfind('\n');
    if (lf == std::string_view::npos) return;
    parse_up_to(old_size + lf + 1);
  }

  std::optional<std::vector<FileChange>> finish() {
    if (!failed_) parse_up_to(buf_.size());
    if (failed_) return std::nullopt;
    if (current_) finish_section(buf_.size());
    buf_ = std::string();
    return std::move(out_);
  }

 private:
  void fail() {
    failed_ = true;
    buf_ = std::string();
    out_.clear();
    current_.reset();
  }

  void finish_section(std::size_t end) {
    std::string raw(std::string_view(buf_).substr(section_start_, end - section_start_));
    if (!raw.empty() && raw.back() != '\n') raw += '\n';
    if (sink_) sink_(current_->finish(std::move(raw)));
    else out_.push_back(current_->finish(std::move(raw)));
  }

  // Parses buf_[scanned_, end): whole lines, checked to be UTF-8; then lets
  // go of the text no longer needed once it is the larger part of buf_.
  void parse_up_to(std::size_t end) {
    const std::string_view text(buf_);
    if (!zelvo::base::is_valid_utf8(text.substr(scanned_, end - scanned_))) {
      fail();
      return;
    }
    zelvo::base::for_each_line(text.substr(scanned_, end - scanned_), [&](std::string_view line) {
      const auto at = static_cast<std::size_t>(line.data() - text.data());
      if (starts_with(line, "diff --git ")) {
        if (current_) finish_section(at);
        current_.emplace(line, false);
        section_start_ = at;
        return;
      }
      if (current_) current_->feed(line, at - section_start_);
    });
    scanned_ = end;
    const std::size_t keep = current_ ? section_start_ : scanned_;
    if (keep > buf_.size() / 2) {
      buf_.erase(0, keep);
      scanned_ -= keep;
      section_start_ -= std::min(section_start_, keep);
    }
  }

  Sink sink_;
  std::vector<FileChange> out_;
  std::optional<SectionParser> current_;
  std::string buf_;                // text from the current section's start on
  std::size_t section_start_ = 0;  // in buf_
  std::size_t scanned_ = 0;        // buf_ up to here has been parsed
  bool failed_ = false;
};

LfDiffStream::LfDiffStream() : impl_(std::make_unique<Impl>(Sink())) {}
LfDiffStream::LfDiffStream(Sink sink) : impl_(std::make_unique<Impl>(std::move(sink))) {}
LfDiffStream::~LfDiffStream() = default;
void LfDiffStream::take(std::string_view piece) { impl_->take(piece); }
std::optional<std::vector<FileChange>> LfDiffStream::finish() { return impl_->finish(); }

namespace {

// An open file descriptor, closed on the way out.
class ReadFd {
 public:
  explicit ReadFd(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ReadFd(const ReadFd&) = delete;
  ReadFd& operator=(const ReadFd&) = delete;
  ~ReadFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads a diff file a piece at a time into an LfDiffStream, so that only
// the section being parsed is held besides the result. Nothing when the file
// cannot be read this way (not a regular file, a read error) or the stream
// gives nothing; the caller then reads it whole, which reports any error.
std::optional<std::vector<FileChange>> parse_lf_diff_file(const std::string& path) {
  ReadFd fd(path);
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;

  constexpr std::size_t kChunk = std::size_t{1} << 20;
  std::string piece(kChunk, '\0');
  LfDiffStream stream;
  for (;;) {
    ssize_t n;
    do {
      n = ::read(fd.get(), piece.data(), kChunk);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    stream.take(std::string_view(piece).substr(0, static_cast<std::size_t>(n)));
  }
  return stream.finish();
}

}  // namespace

std::vector<FileChange> parse_diff_file(const std::string& path) {
  zelvo_core::bind(MODULE);
  if (std::optional<std::vector<FileChange>> changes = parse_lf_diff_file(path)) return std::move(*changes);
  return parse_diff(zelvo::base::read_text_file(path));
}

bool is_excluded(const FileChange& change, const std::vector<std::string>& ignore_patterns) {
  if (change.is_binary || change.is_mode_only()) return true;
  for (const std::string& pattern : ignore_patterns)
    if (zelvo::base::fnmatch(change.file_path, pattern)) return true;
  return false;
}

FilterResult filter_changes(const std::vector<FileChange>& changes,
                            const std::vector<std::string>& ignore_patterns) {
  return filter_changes(std::vector<FileChange>(changes), ignore_patterns);
}

FilterResult filter_changes(std::vector<FileChange>&& changes,
                            const std::vector<std::string>& ignore_patterns) {
  zelvo_core::bind(MODULE);
  FilterResult result;
  for (FileChange& c : changes) (is_excluded(c, ignore_patterns) ? result.excluded : result.kept).push_back(std::move(c));
  changes.clear();
  return result;
}

NewSideLines::NewSideLines(std::string_view section) : changes_(parse_diff(section)) {
  for (const FileChange& change : changes_)
    for (const Hunk& h : change.hunks)
      for (const DiffLine& l : h.lines)
        if (l.new_line) by_line_.emplace_back(*l.new_line, change.text(l));
  const auto by_number = [](const auto& a, const auto& b) { return a.first < b.first; };
  // The numbers rise within a hunk and from hunk to hunk in what git
  // writes; only an unusual section needs sorting. Of the lines that carry
  // one number, the first stays.
  if (!std::is_sorted(by_line_.begin(), by_line_.end(), by_number))
    std::stable_sort(by_line_.begin(), by_line_.end(), by_number);
  by_line_.erase(std::unique(by_line_.begin(), by_line_.end(),
                             [](const auto& a, const auto& b) { return a.first == b.first; }),
                 by_line_.end());
}

std::optional<std::string_view> NewSideLines::at(std::int64_t line) const {
  auto it = std::lower_bound(by_line_.begin(), by_line_.end(), line,
                             [](const auto& entry, std::int64_t n) { return entry.first < n; });
  if (it == by_line_.end() || it->first != line) return std::nullopt;
  return it->second;
}

}  // namespace zelvo_core::core::diff_parser
