#include "logging/log.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <typeinfo>

#include <yaml-cpp/yaml.h>

#include "base/controls.h"
#include "base/directory.h"
#include "base/errors.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/format.h"
#include "base/path.h"
#include "base/text.h"
#include "logging/diag.h"
#include "logging/yaml_data.h"

namespace zelvo::logging {
namespace {

// What loading this module fixes: the name of the VERBOSE level in the
// diagnostic facility's table. Every channel passes here when it is built,
// so no line can be written before it.
void ensure_module_loaded() {
  static const bool loaded = [] {
    diag::add_level_name(VERBOSE, "VERBOSE");
    return true;
  }();
  (void)loaded;
}

constexpr std::string_view kEmDash = "\u2014";

// "[Errno N] text", the way the platform reports an error that names no path.
std::string errno_text(int err) {
  char buf[256];
  const char* msg = strerror_r(err, buf, sizeof buf);
  return "[Errno " + std::to_string(err) + "] " + msg;
}

// An operating-system failure inside the file logger, carried to its guard.
struct OsFailure {
  std::string text;
  int error_number = 0;
};

OsFailure os_failure(int err) { return OsFailure{errno_text(err), err}; }

std::string join_dir(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// ---------------------------------------------------------------------------
// Home directory seam.

std::mutex& home_lookup_lock() {
  static std::mutex m;
  return m;
}
detail::HomeLookup& home_lookup_slot() {
  static detail::HomeLookup lookup;
  return lookup;
}

// ---------------------------------------------------------------------------
// Function names.

bool is_ident_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// Removes a trailing " [with T = ...]" (template arguments of the signature).
std::string_view strip_template_note(std::string_view s) {
  if (!s.empty() && s.back() == ']') {
    const std::size_t at = s.rfind(" [with ");
    if (at != std::string_view::npos) return s.substr(0, at);
  }
  return s;
}

// The position of `word` as a whole identifier in s, at or after `from`.
std::size_t find_word(std::string_view s, std::string_view word, std::size_t from = 0) {
  for (std::size_t at = s.find(word, from); at != std::string_view::npos; at = s.find(word, at + 1)) {
    const bool start_ok = at == 0 || !is_ident_char(s[at - 1]);
    const std::size_t end = at + word.size();
    const bool end_ok = end >= s.size() || !is_ident_char(s[end]);
    if (start_ok && end_ok) return at;
  }
  return std::string_view::npos;
}

}  // namespace

// ===========================================================================
// Level words

std::optional<int> file_level_word(std::string_view value) {
  const std::string w = base::to_lower_ascii(value);
  if (w == "verbose") return VERBOSE;
  if (w == "debug") return DEBUG;
  if (w == "info") return INFO;
  if (w == "warning") return WARNING;
  if (w == "error") return ERROR;
  return std::nullopt;
}

std::optional<int> env_level_word(std::string_view value) {
  if (base::to_lower_ascii(value) == "off") return OFF;
  return file_level_word(value);
}

// ===========================================================================
// Call site

std::string bare_function_name(std::string_view signature) {
  std::string_view s = strip_template_note(signature);
  if (s.empty()) return "<unknown>";

  // A lambda's body: "outer()::<lambda(int)>".
  {
    const std::size_t at = s.rfind("::<lambda");
    if (at != std::string_view::npos && s.back() == '>') return "<lambda>";
    if (s.rfind("<lambda", 0) == 0) return "<lambda>";
  }

  // Operators: the name runs from "operator" up to the parameter list.
  const std::size_t op = find_word(s, "operator");
  if (op != std::string_view::npos) {
    std::size_t i = op + std::string_view("operator").size();
    std::size_t sym_end;
    if (s.substr(i, 2) == "()") {
      sym_end = i + 2;
    } else {
      sym_end = s.find('(', i);
      if (sym_end == std::string_view::npos) sym_end = s.size();
    }
    std::string name(s.substr(op, sym_end - op));
    while (!name.empty() && name.back() == ' ') name.pop_back();
    return name;
  }

  // Anything else: the identifier right before the first parameter list
  // outside template arguments.
  int angle = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '<') ++angle;
    else if (c == '>' && angle > 0) --angle;
    else if (c == '(' && angle == 0 && i > 0 && is_ident_char(s[i - 1])) {
      std::size_t b = i;
      while (b > 0 && is_ident_char(s[b - 1])) --b;
      if (b > 0 && s[b - 1] == '~') --b;  // destructor
      return std::string(s.substr(b, i - b));
    }
  }
  // No parameter list at all: the last name component.
  std::size_t b = s.size();
  while (b > 0 && (is_ident_char(s[b - 1]) || s[b - 1] == '~')) --b;
  if (b == s.size()) return std::string(s);
  return std::string(s.substr(b));
}

CallSite call_site(const std::source_location& where) {
  const char* file = where.file_name();
  if (file == nullptr || *file == '\0') return {"<unknown>", "<unknown>", 0};
  const char* func = where.function_name();
  return {std::string(base::base_name(file)),
          (func == nullptr || *func == '\0') ? std::string("<unknown>") : bare_function_name(func),
          static_cast<unsigned>(where.line())};
}

namespace {

// The call site's part of a line, "file:function:line", worked out once per
// call site (and thread): a location's texts are constants of the program,
// so the addresses of its file and function name together with its line
// tell one call site from another.
const std::string& shown_call_site(const std::source_location& where) {
  struct Entry {
    const char* file = nullptr;
    const char* function = nullptr;
    unsigned line = 0;
    std::string shown;
  };
  static thread_local std::array<Entry, 64> entries;
  const char* file = where.file_name();
  const char* function = where.function_name();
  const std::size_t hash = std::hash<const void*>()(file) ^ (std::hash<const void*>()(function) >> 3) ^
                           (std::size_t{where.line()} * 0x9E3779B97F4A7C15ULL);
  Entry& e = entries[(hash ^ (hash >> 29)) % entries.size()];
  if (e.file == nullptr || e.file != file || e.function != function || e.line != where.line()) {
    const CallSite site = call_site(where);
    e.shown = site.file + ':' + site.function + ':' + std::to_string(site.line);
    e.file = file;
    e.function = function;
    e.line = where.line();
  }
  return e.shown;
}

}  // namespace

std::string current_exception_trace() {
  const std::exception_ptr ep = std::current_exception();
  if (!ep) return "";
  std::string kind;
  std::string what;
  // Inspecting the exception that the caller is handling: every kind has to
  // be looked at, and none is swallowed (the caller's handler goes on).
  try {
    std::rethrow_exception(ep);
  } catch (const base::Error& e) {
    kind = e.kind();
    what = e.what();
  } catch (const std::exception& e) {
    int status = 0;
    char* dm = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
    kind = (status == 0 && dm) ? dm : typeid(e).name();
    std::free(dm);
    what = e.what();
  } catch (...) {  // NOLINT: inspection only, see above
    const std::type_info* t = abi::__cxa_current_exception_type();
    if (t) {
      int status = 0;
      char* dm = abi::__cxa_demangle(t->name(), nullptr, nullptr, &status);
      kind = (status == 0 && dm) ? dm : t->name();
      std::free(dm);
    } else {
      kind = "unknown exception";
    }
  }
  return what.empty() ? kind + "\n" : kind + ": " + what + "\n";
}

// ===========================================================================
// Channel

Channel::Channel(std::string name, std::string emoji, int level)
    : name_(std::move(name)), emoji_(std::move(emoji)), level_(level) {
  ensure_module_loaded();
  env_var_ = "ZELVO_LOG_" + base::to_upper_ascii(name_);
  resolve_env_var();
}

void Channel::resolve_env_var() {
  const char* raw = std::getenv(env_var_.c_str());
  if (raw == nullptr || *raw == '\0') return;
  if (auto lvl = env_level_word(raw)) level_ = *lvl;
}

void Channel::set_level(int level) {
  level_ = level;
  if (logger_ != nullptr) logger_->update_library_loggers(is_any_verbose());
}

bool Channel::is_any_verbose() const {
  for (const auto& ch : Log::instance().channels_in_order()) {
    if (ch->level() <= VERBOSE) return true;
  }
  return false;
}

void Channel::log(int level, const Template& t, const base::ValueList& args) {
  log(level, t.text, t.where, args);
}

namespace {

// `line`, the head (its first `head` bytes) and a message of several
// lines, with the head before each of them: no line of the terminal or
// the day file goes without it.
std::string headed_lines(const std::string& line, std::size_t head) {
  const std::string_view prefix(line.data(), head);
  std::string lines;
  lines.reserve(line.size() + head * 4);
  lines.append(prefix);
  for (std::size_t start = head;;) {
    const std::size_t lf = line.find('\n', start);
    if (lf == std::string::npos) {
      lines.append(line, start, std::string::npos);
      return lines;
    }
    lines.append(line, start, lf + 1 - start);
    lines.append(prefix);
    start = lf + 1;
  }
}

}  // namespace

void Channel::log(int level, std::string_view tmpl, const std::source_location& where,
                  const base::ValueList& args) {
  if (level < level_) return;
  std::size_t head = 0;
  const std::string line = head_and_message(level, tmpl, where, args, head);
  if (logger_ == nullptr) return;
  const std::string_view message = std::string_view(line).substr(head);
  if (message.find('\n') == std::string_view::npos) {
    logger_->dispatch(line, message);
  } else {
    logger_->dispatch(headed_lines(line, head), message);
  }
}

std::string Channel::head_and_message(int level, std::string_view tmpl, const std::source_location& where,
                                      const base::ValueList& args, std::size_t& head) const {
  const std::string& site = shown_call_site(where);
  std::string line;
  line.reserve(emoji_.size() + name_.size() + site.size() + tmpl.size() + 64);
  line += emoji_;
  line += " [";
  line += name_;
  line += "] ";
  line += diag::level_name(level);
  line += " (";
  line += site;
  line += ") ";
  head = line.size();
  base::append_message(line, tmpl, args);
  return line;
}

void Channel::log_exception(const Template& t, const base::ValueList& args) {
  const std::string trace = current_exception_trace();
  const std::string_view trimmed = base::py_strip(trace);
  if (!trace.empty() && trimmed != "NoneType: None" && trimmed != "None") {
    std::string composed(t.text);
    composed += '\n';
    composed += trace;
    log(ERROR, composed, t.where, args);
  } else {
    log(ERROR, t.text, t.where, args);
  }
}

// ===========================================================================
// FileLogger

namespace {

// mkdir -p (base::make_dirs); the error text, or nothing on success.
std::optional<std::string> make_dirs(const std::string& path) {
  try {
    base::make_dirs(path);
    return std::nullopt;
  } catch (const base::OSError& e) {
    return std::string(e.what());
  }
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
long long days_from_civil(long long y, unsigned m, unsigned d) {
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The date at the start of a day-file name, "YYYY-MM-DD", as a day number;
// nothing when the first ten characters are no such date.
std::optional<long long> leading_date(std::string_view name) {
  if (name.size() < 10) return std::nullopt;
  auto digits = [&](std::size_t from, std::size_t n) -> std::optional<int> {
    int v = 0;
    for (std::size_t i = from; i < from + n; ++i) {
      if (name[i] < '0' || name[i] > '9') return std::nullopt;
      v = v * 10 + (name[i] - '0');
    }
    return v;
  };
  if (name[4] != '-' || name[7] != '-') return std::nullopt;
  const auto y = digits(0, 4), m = digits(5, 2), d = digits(8, 2);
  if (!y || !m || !d || *y < 1 || *m < 1 || *m > 12 || *d < 1) return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int max_day = (*m == 2 && is_leap(*y)) ? 29 : kDays[*m - 1];
  if (*d > max_day) return std::nullopt;
  return days_from_civil(*y, static_cast<unsigned>(*m), static_cast<unsigned>(*d));
}

struct LocalTime {
  std::tm tm{};
  long long micros = 0;  // within the second
};

LocalTime local_time(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(now);
  LocalTime out;
  out.micros = duration_cast<microseconds>(now - secs).count();
  const std::time_t t = static_cast<std::time_t>(secs.time_since_epoch().count());
  if (::localtime_r(&t, &out.tm) == nullptr) throw os_failure(errno ? errno : EOVERFLOW);
  return out;
}

}  // namespace

FileLogger::FileLogger(std::optional<std::string> log_dir, Clock clock) : clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
  bool no_home = false;
  if (log_dir) {
    log_dir_ = *log_dir;
  } else if (auto home = detail::lookup_home()) {
    log_dir_ = join_dir(*home, ".config/zelvo/logs");
  } else {
    // Without a home directory there is nowhere to keep the logs; a "~"
    // taken literally would land in the working directory.
    log_dir_ = "~/.config/zelvo/logs";
    no_home = true;
  }
  if (no_home) {
    disabled_ = true;
    startup_warning_ = "FileLogger: log directory " + base::quoted(log_dir_) + " is unwritable " +
                       std::string(kEmDash) +
                       " file logging disabled: no home directory could be resolved";
  } else {
    ensure_dir_exists();
  }
  base::register_held_output(this);
}

FileLogger::~FileLogger() {
  base::unregister_held_output(this);
  flush_held();
  close_handle();
}

void FileLogger::close_handle() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void FileLogger::ensure_dir_exists() {
  if (auto err = make_dirs(log_dir_)) {
    disabled_ = true;
    startup_warning_ = "FileLogger: log directory " + base::quoted(log_dir_) + " is unwritable " +
                       std::string(kEmDash) + " file logging disabled: " + *err;
  }
}

std::string FileLogger::startup_warning() const {
  std::lock_guard<std::mutex> g(lock_);
  return startup_warning_;
}

std::string FileLogger::current_file() const {
  std::lock_guard<std::mutex> g(lock_);
  return current_file_;
}

std::string FileLogger::dated_filename() const { return dated_filename_at(clock_()); }

std::string FileLogger::dated_filename_at(std::chrono::system_clock::time_point now) const {
  try {
    const LocalTime lt = local_time(now);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d.log", lt.tm.tm_year + 1900, lt.tm.tm_mon + 1,
                  lt.tm.tm_mday);
    return join_dir(log_dir_, buf);
  } catch (const OsFailure& f) {
    throw base::OSError(f.text, f.error_number);
  }
}

void FileLogger::write(const std::string& message) {
  if (disabled_) {
    try_emit_startup_warning();
    return;
  }
  std::lock_guard<std::mutex> g(lock_);
  if (disabled_) return;  // another thread switched it off meanwhile
  try {
    // The day file is looked up once a second of the clock: within a
    // second the local date cannot change.
    const std::chrono::system_clock::time_point now = clock_();
    const auto second = std::chrono::floor<std::chrono::seconds>(now);
    if (current_second_ != second) {
      std::string path;
      try {
        path = dated_filename_at(now);
      } catch (const base::OSError& e) {
        throw OsFailure{e.what(), e.error_number()};
      }
      if (path != current_file_) {
        write_held();  // the lines of the day before belong to its file
        close_handle();
        current_file_ = path;
        try {
          fd_ = base::open_regular_file(path, O_WRONLY | O_APPEND | O_CREAT, 0666);
          tail_unchecked_ = true;
        } catch (const base::OSError& e) {
          throw OsFailure{e.what(), e.error_number()};
        }
        cleanup();
      }
      current_second_ = second;
    }
    // Outside text in a line (a reply's words, a file name) must not act
    // on the terminal of whoever reads the file.
    base::append_escaped_controls(held_, message);
    held_ += '\n';
    if (!base::output_batched() || held_.size() >= base::kHeldOutputLimit) write_held();
  } catch (const OsFailure& f) {
    switch_off(f.text);
  }
}

void FileLogger::flush_held() noexcept {
  std::lock_guard<std::mutex> g(lock_);
  try {
    write_held();
  } catch (const OsFailure& f) {
    switch_off(f.text);
  }
}

void FileLogger::announce_failure() {
  if (disabled_) try_emit_startup_warning();
}

// Under lock_.
void FileLogger::write_held() {
  if (held_.empty() || fd_ < 0) return;
  if (tail_unchecked_) {
    tail_unchecked_ = false;
    if (!ends_on_line_break()) held_.insert(0, 1, '\n');
  }
  std::size_t landed = 0;
  int err = 0;
  while (landed < held_.size()) {
    const ssize_t n = ::write(fd_, held_.data() + landed, held_.size() - landed);
    if (n > 0) {
      landed += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      err = n < 0 ? errno : EIO;
      break;
    }
  }
  held_.clear();
  if (err != 0) throw os_failure(err);
}

// Under lock_. Whether the open day file is empty or ends with a line
// break. An earlier process may have left the start of a line at its end:
// killed during an append, or stopped by a full disk part-way through one.
// The first append of this process then starts with a line break, so that
// its first line is not glued onto the torn one.
//
// The look is taken once per opened file, before its first append, not
// before every append: a file that another process tears while this one
// appends to it is rare enough to leave. Closing that gap would need a
// lock that every writer takes around every append, which costs calls on
// each one and lets a stopped process hold the others up. Nothing is ever
// cut off the file either: another process may have appended after the
// torn part, and a size check followed by a cut cannot tell.
//
// The append descriptor is write-only, so the file is read through a
// descriptor of its own; when that is refused, or the path no longer leads
// to the same file, the look is skipped.
bool FileLogger::ends_on_line_break() {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) throw os_failure(errno);
  if (st.st_size == 0) return true;
  base::Fd reader(::open(current_file_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  struct stat seen {};
  if (reader.get() < 0 || ::fstat(reader.get(), &seen) != 0 || seen.st_dev != st.st_dev ||
      seen.st_ino != st.st_ino) {
    return true;
  }
  char last = 0;
  ssize_t n;
  do {
    n = ::pread(reader.get(), &last, 1, st.st_size - 1);
  } while (n < 0 && errno == EINTR);
  return n != 1 || last == '\n';  // unreadable, or cut short meanwhile: nothing to glue onto
}

// Under lock_.
void FileLogger::switch_off(const std::string& reason) {
  held_.clear();
  close_handle();
  disabled_ = true;
  startup_warning_ = "FileLogger: write to " + base::quoted(log_dir_) + " failed " + std::string(kEmDash) +
                     " file logging disabled: " + reason;
}

void FileLogger::cleanup() {
  if (disabled_) return;
  LocalTime now;
  try {
    now = local_time(clock_());
  } catch (const OsFailure&) {
    return;
  }
  // The cut-off is this moment, five days back, on the local calendar: a
  // day file goes when the midnight that starts its date lies before it.
  const long long today = days_from_civil(now.tm.tm_year + 1900, static_cast<unsigned>(now.tm.tm_mon + 1),
                                          static_cast<unsigned>(now.tm.tm_mday));
  const long long cutoff_day = today - 5;
  const bool at_midnight = now.tm.tm_hour == 0 && now.tm.tm_min == 0 && now.tm.tm_sec == 0 && now.micros == 0;

  std::optional<base::Directory> dir;
  std::vector<std::string> names;
  try {
    dir.emplace(log_dir_);
    names = dir->names();
  } catch (const base::OSError&) {
    return;
  }
  for (const std::string& name : names) {
    if (!base::ends_with(name, ".log")) continue;
    const auto day = leading_date(name);
    if (!day) continue;
    const bool doomed = *day < cutoff_day || (*day == cutoff_day && !at_midnight);
    if (!doomed) continue;
    try {
      dir->remove(name);
    } catch (const base::OSError&) {
      // a directory or a refused entry stays
    }
  }
}

void FileLogger::try_emit_startup_warning() {
  {
    std::lock_guard<std::mutex> g(lock_);
    if (startup_warning_.empty()) return;
  }
  Channel* cli = Log::instance().find("cli");
  if (cli == nullptr) return;  // stays pending until cli registers
  std::string text;
  {
    std::lock_guard<std::mutex> g(lock_);
    text.swap(startup_warning_);
  }
  if (text.empty()) return;
  // The text is the whole message, not a template; written outside the
  // lock, since its dispatch comes back to write().
  cli->warning(text);
}

// ===========================================================================
// ZelvoLogger

namespace {

using yaml_data::ScalarKind;
using yaml_data::scalar_kind;

bool yaml_bool_true(const std::string& v) {
  const std::string l = base::to_lower_ascii(v);
  return l == "yes" || l == "true" || l == "on";
}

// Whether a top-level value counts as empty (and so as no mapping at all).
bool yaml_is_empty(const YAML::Node& n) {
  if (!n.IsDefined() || n.IsNull()) return true;
  if (n.IsMap() || n.IsSequence()) return n.size() == 0;
  switch (scalar_kind(n)) {
    case ScalarKind::Str: return n.Scalar().empty();
    case ScalarKind::Bool: return !yaml_bool_true(n.Scalar());
    case ScalarKind::Int:
    case ScalarKind::Float: {
      // Zero when no digit but 0 appears before any exponent.
      for (char c : n.Scalar()) {
        if (c >= '1' && c <= '9') return false;
        if (c == 'e' || c == 'E') break;
        if (c == 'x' || c == 'b') continue;
        if (std::isalpha(static_cast<unsigned char>(c))) return false;  // inf, nan
      }
      return true;
    }
    default: return false;
  }
}

const char* yaml_type_name(const YAML::Node& n) {
  if (n.IsSequence()) return "list";
  switch (scalar_kind(n)) {
    case ScalarKind::Str: return "str";
    case ScalarKind::Bool: return "bool";
    case ScalarKind::Int: return "int";
    case ScalarKind::Float: return "float";
    case ScalarKind::Timestamp: return "datetime.date";
    default: return "object";
  }
}

// A value's text form, for comparison with the level words. Only a text can
// name a level; other values get a form that never matches one.
std::string yaml_value_text(const YAML::Node& n) {
  if (!n.IsDefined() || n.IsNull()) return "None";
  if (n.IsScalar()) {
    switch (scalar_kind(n)) {
      case ScalarKind::Null: return "None";
      case ScalarKind::Bool: return yaml_bool_true(n.Scalar()) ? "True" : "False";
      default: return n.Scalar();
    }
  }
  return n.IsSequence() ? "[...]" : "{...}";
}

}  // namespace

ZelvoLogger& ZelvoLogger::shared() {
  // Created and initialised once, under the guard of the function-local
  // static: no caller sees the engine before its initialisation is complete.
  // It lives until the process ends.
  static ZelvoLogger* const instance = [] {
    ensure_module_loaded();
    auto* engine = new ZelvoLogger();
    engine->initialize();
    return engine;
  }();
  return *instance;
}

void ZelvoLogger::initialize() {
  proxy_hook_ = nullptr;
  message_hook_ = nullptr;
  file_logger_ = std::make_unique<FileLogger>();
  yaml_config_.clear();
  yaml_parse_error_.clear();
  load_yaml_config();
}

std::optional<std::string> ZelvoLogger::config_path() {
  auto home = detail::lookup_home();
  if (!home) return std::nullopt;
  return join_dir(*home, ".config/zelvo/log_channels.yaml");
}

void ZelvoLogger::load_yaml_config() {
  const auto path = config_path();
  if (!path) return;  // no home directory: the file counts as absent
  struct stat st{};
  if (::stat(path->c_str(), &st) != 0) return;  // absent: no level, no error
  try {
    const std::string text = base::read_file(*path);
    yaml_data::check_text(text);
    const std::vector<YAML::Node> docs = YAML::LoadAll(text);
    if (docs.size() > 1) throw base::ValueError("expected a single document in the stream");
    YAML::Node root = docs.empty() ? YAML::Node() : docs.front();
    yaml_data::check_plain_data(root);
    std::vector<std::pair<std::string, std::string>> kept;
    if (!yaml_is_empty(root)) {
      if (!root.IsMap()) {
        throw base::AttributeError(std::string("'") + yaml_type_name(root) + "' object has no attribute 'items'");
      }
      for (const auto& kv : root) {
        if (scalar_kind(kv.first) != ScalarKind::Str) continue;
        const std::string key = kv.first.Scalar();
        std::string value = yaml_value_text(kv.second);
        bool replaced = false;
        for (auto& [k, v] : kept) {
          if (k == key) {  // a repeated key: the last value wins, the first place stays
            v = value;
            replaced = true;
          }
        }
        if (!replaced) kept.emplace_back(key, std::move(value));
      }
    }
    yaml_config_ = std::move(kept);
  } catch (const YAML::Exception& e) {
    yaml_parse_error_ = e.what();
  } catch (const std::exception& e) {
    yaml_parse_error_ = e.what();
  }
}

void ZelvoLogger::apply_yaml_to_channel(Channel& channel) {
  std::string word;
  for (const auto& [k, v] : yaml_config_) {
    if (k == channel.name()) word = base::to_lower_ascii(v);
  }
  if (word.empty()) return;
  const char* env = std::getenv(channel.env_var().c_str());
  if (env != nullptr && *env != '\0') return;  // the environment wins, even unrecognised
  if (auto lvl = file_level_word(word)) channel.set_level(*lvl);
}

void ZelvoLogger::update_library_loggers(bool verbose_active) {
  const int target = verbose_active ? DEBUG : WARNING;
  for (const char* name : LIBRARY_LOGGERS) diag::get_logger(name).set_level(target);
}

void ZelvoLogger::dispatch(const std::string& line, std::string_view message) {
  // A line written from inside a hook (the hook itself logging) must not
  // call the hooks again: that would recurse without end.
  static thread_local bool in_hook = false;
  if ((proxy_hook_ || message_hook_) && !in_hook) {
    in_hook = true;
    struct Reset {
      ~Reset() { in_hook = false; }
    } reset;
    if (proxy_hook_) {
      const Hook hook = proxy_hook_;  // the hook may replace itself while it runs
      hook(line);
    }
    if (message_hook_) {
      const MessageHook hook = message_hook_;
      hook(message);
    }
  }
  file_logger_->write(line);
}

// ===========================================================================
// Log

Log& Log::instance() {
  static Log* const log = new Log();  // lives until the process ends
  return *log;
}

Channel& Log::register_channel(const std::string& name, const std::string& emoji, int level) {
  auto channel = std::make_unique<Channel>(name, emoji, level);
  ZelvoLogger& engine = ZelvoLogger::shared();
  channel->bind(&engine);
  Channel& ref = *channel;
  bool stored = false;
  for (auto& slot : channels_) {
    if (slot->name() == name) {
      replaced_.push_back(std::move(slot));
      slot = std::move(channel);
      stored = true;
      break;
    }
  }
  if (!stored) channels_.push_back(std::move(channel));

  engine.apply_yaml_to_channel(ref);
  if (name == "cli") {
    std::string& err = engine.yaml_parse_error();
    if (!err.empty()) {
      const std::string text = err;
      ref.warning("log_channels.yaml is malformed \u2014 falling back to code defaults: %s", text);
      // Cleared only once the warning is through: when the hook raises, a
      // later registration of cli reports it again.
      err.clear();
    }
    engine.file_logger().try_emit_startup_warning();
  }
  return ref;
}

Channel* Log::find(std::string_view name) {
  for (auto& ch : channels_) {
    if (ch->name() == name) return ch.get();
  }
  return nullptr;
}

Channel& Log::get(std::string_view name) {
  if (Channel* ch = find(name)) return *ch;
  base::Value list = base::Value::array();
  for (const auto& ch : channels_) list.push_back(ch->name());
  throw base::AttributeError("No logging channel named '" + std::string(name) + "'. Available: " +
                             base::repr(list));
}

std::vector<std::string> Log::names() const {
  std::vector<std::string> out;
  out.reserve(channels_.size());
  for (const auto& ch : channels_) out.push_back(ch->name());
  return out;
}

// ===========================================================================
// Home lookup

namespace detail {

void set_home_lookup(HomeLookup lookup) {
  std::lock_guard<std::mutex> g(home_lookup_lock());
  home_lookup_slot() = std::move(lookup);
}

std::optional<std::string> lookup_home() {
  HomeLookup lookup;
  {
    std::lock_guard<std::mutex> g(home_lookup_lock());
    lookup = home_lookup_slot();
  }
  if (lookup) return lookup();
  return base::home_dir();
}

}  // namespace detail

}  // namespace zelvo::logging
