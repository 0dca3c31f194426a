// Named-channel logging: channels with level thresholds, the logging engine
// with its proxy hook and dated file logger, and the channel registry.
//
// One engine and one registry per process. Modules reach the channels
// through channels() of channel_setup.h, which registers the five system
// channels first.
//
// A channel log line reads
//   <emoji> [<channel>] <LEVEL> (<file>:<function>:<line>) <message>
// where the call site is that of the code that called the level operation.
// A message of several lines gives one such line per line of it, each with
// the same head; an empty line of the message is the head alone (its
// closing space included).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/held_output.h"
#include "base/value.h"

namespace zelvo::logging {

inline constexpr int VERBOSE = 5;
inline constexpr int DEBUG = 10;
inline constexpr int INFO = 20;
inline constexpr int WARNING = 30;
inline constexpr int ERROR = 40;
inline constexpr int CRITICAL = 50;
// Not a level of its own: the threshold one above CRITICAL, which drops
// every line. Only the environment override knows the word "off".
inline constexpr int OFF = 51;

// The diagnostic loggers whose level the engine sets whenever a channel's
// level arrives through set_level: the HTTP client library (libcurl), its
// transport layer, and the AI-service client's base client.
inline constexpr std::array<const char*, 3> LIBRARY_LOGGERS{"curl", "curl.transport",
                                                            "zelvo_core.ai_client"};

// The level of a level word of the environment override ("verbose",
// "debug", "info", "warning", "error", "off"), compared after lower-casing
// and without trimming; nothing for any other text.
std::optional<int> env_level_word(std::string_view value);
// The same for the channel-level file, which does not know "off".
std::optional<int> file_level_word(std::string_view value);

// A log template together with the call site of the level operation that
// received it. Converts implicitly from any text, capturing the caller's
// source location, so `ch.info("x=%s", x)` records the line of that call.
struct Template {
  std::string_view text;
  std::source_location where;

  template <class S>
    requires std::is_convertible_v<const S&, std::string_view>
  Template(const S& s, std::source_location loc = std::source_location::current())  // NOLINT
      : text(s), where(loc) {}
};

// The call site as a line shows it: the source file's base name, the bare
// function name (no class, namespace, parameters or return type; "<lambda>"
// for a lambda; "operator<<" and the like for operators), and the line.
// A location without a file gives "<unknown>", "<unknown>" and 0.
struct CallSite {
  std::string file;
  std::string function;
  unsigned line = 0;
};
CallSite call_site(const std::source_location& where);
// The bare function name within a compiler's function signature text.
std::string bare_function_name(std::string_view signature);

// The trace of the exception being handled, for Channel::exception:
// "<Kind>: <what>\n" (the kind is the error kind's name, or the C++ type
// name); "" when no exception is being handled.
std::string current_exception_trace();

class ZelvoLogger;

class Channel {
 public:
  // Reads the channel's environment override (ZELVO_LOG_<NAME>) once, here.
  Channel(std::string name, std::string emoji, int level);
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  const std::string& name() const { return name_; }
  const std::string& emoji() const { return emoji_; }
  int level() const { return level_; }
  const std::string& env_var() const { return env_var_; }
  ZelvoLogger* logger() const { return logger_; }
  void bind(ZelvoLogger* logger) { logger_ = logger; }

  // Sets the threshold (any integer) and, when bound to the engine,
  // refreshes the other libraries' diagnostic loggers.
  void set_level(int level);
  // Whether any registered channel is at VERBOSE or below.
  bool is_any_verbose() const;

  // The level operations. Below the threshold nothing is formatted and no
  // argument is converted. Arguments are anything a base::Value can hold.
  template <class... A> void verbose(Template t, const A&... a) { emit(VERBOSE, t, a...); }
  template <class... A> void debug(Template t, const A&... a) { emit(DEBUG, t, a...); }
  template <class... A> void info(Template t, const A&... a) { emit(INFO, t, a...); }
  template <class... A> void warning(Template t, const A&... a) { emit(WARNING, t, a...); }
  template <class... A> void error(Template t, const A&... a) { emit(ERROR, t, a...); }
  // Writes at ERROR with the trace of the exception being handled appended
  // (message, newline, trace); outside a handler the message alone.
  template <class... A> void exception(Template t, const A&... a) {
    if (ERROR < level_) return;
    log_exception(t, arguments(a...));
  }

  // The line builder behind the level operations: threshold, formatting,
  // call site, line, dispatch.
  void log(int level, const Template& t, const base::ValueList& args);
  void log(int level, std::string_view tmpl, const std::source_location& where,
           const base::ValueList& args);

 private:
  template <class... A> void emit(int level, const Template& t, const A&... a) {
    if (level < level_) return;  // below the threshold: nothing else runs
    log(level, t.text, t.where, arguments(a...));
  }
  // The arguments as values, each converted once (a braced list would copy
  // every value, texts included, a second time).
  template <class... A> static base::ValueList arguments(const A&... a) {
    base::ValueList args;
    args.reserve(sizeof...(A));
    (args.emplace_back(a), ...);
    return args;
  }
  void log_exception(const Template& t, const base::ValueList& args);
  void resolve_env_var();
  // The head of the line and the message after it, once, however many
  // lines the message has; `head` is set to the head's size.
  std::string head_and_message(int level, std::string_view tmpl, const std::source_location& where,
                               const base::ValueList& args, std::size_t& head) const;

  std::string name_;
  std::string emoji_;
  int level_;
  ZelvoLogger* logger_ = nullptr;
  std::string env_var_;
};

// Appends every dispatched line to one file per local calendar day,
// YYYY-MM-DD.log in its directory, and deletes day files older than the
// four days before today. A file-system failure switches it off for good and
// leaves one warning, written on the cli channel once that exists.
//
// Inside a base::OutputBatch the lines are gathered and appended in large
// pieces (see base/held_output.h); a failed append then loses the lines it
// held and switches file logging off the same way. A line torn at the end
// of a day file (by a process killed during its append, or by a full disk)
// stays there, and the next process's first line starts on a line of its
// own.
class FileLogger final : public base::HeldOutput {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  // No directory: the default ~/.config/zelvo/logs; with no home directory
  // to resolve, file logging is off from the start. A given directory is
  // used literally ("~" included). No clock: the system clock.
  explicit FileLogger(std::optional<std::string> log_dir = std::nullopt, Clock clock = {});
  ~FileLogger();
  FileLogger(const FileLogger&) = delete;
  FileLogger& operator=(const FileLogger&) = delete;

  // Appends the line and "\n", then flushes (inside a batch: once the
  // gathered lines fill the buffer, or at the next flush_held()). Never
  // throws for file-system errors.
  void write(const std::string& message);
  // Appends the lines held back inside a batch.
  void flush_held() noexcept override;
  // Writes the pending warning of a failed write (the last flush's included)
  // on cli, so that it is not lost when no further line comes.
  void announce_failure() override;
  // Deletes day files whose date lies more than five days back.
  void cleanup();
  // Writes the pending warning on cli, when one is pending and cli exists.
  void try_emit_startup_warning();

  const std::string& log_dir() const { return log_dir_; }
  bool disabled() const { return disabled_.load(); }
  std::string startup_warning() const;
  std::string current_file() const;
  // The path of the day file for the clock's current local date. Throws
  // base::OSError when the local date cannot be determined.
  std::string dated_filename() const;

 private:
  std::string dated_filename_at(std::chrono::system_clock::time_point now) const;
  void ensure_dir_exists();
  void close_handle();
  void write_held();
  bool ends_on_line_break();
  void switch_off(const std::string& reason);

  std::string log_dir_;
  std::atomic<bool> disabled_{false};
  mutable std::mutex lock_;
  std::string current_file_;
  // The second of the clock for which current_file_ was looked up.
  std::optional<std::chrono::sys_seconds> current_second_;
  int fd_ = -1;
  // Whether the last byte of the file opened as fd_ is still to be looked
  // at, before its first append.
  bool tail_unchecked_ = false;
  std::string held_;  // lines not yet appended to the open day file
  std::string startup_warning_;
  Clock clock_;
};

// The logging engine: one per process. Hands each finished line to the proxy
// hook, its message to the message hook, then the line to the dated file
// logger; reads the channel-level file
// ~/.config/zelvo/log_channels.yaml once; sets the other libraries'
// diagnostic loggers when a channel's level is set.
class ZelvoLogger {
 public:
  using Hook = std::function<void(const std::string&)>;

  // The engine, created and initialised on the first call.
  static ZelvoLogger& shared();

  // Installs the proxy hook, replacing any earlier one; an empty hook removes it.
  void setup(Hook on_log) { proxy_hook_ = std::move(on_log); }
  const Hook& proxy_hook() const { return proxy_hook_; }
  void set_proxy_hook(Hook hook) { proxy_hook_ = std::move(hook); }

  // The message hook takes each line's message as the channel formatted
  // it, without the head (one call for a message of several lines, their
  // line feeds in it), right after the proxy hook has taken the line. Empty:
  // none.
  using MessageHook = std::function<void(std::string_view message)>;
  const MessageHook& message_hook() const { return message_hook_; }
  void set_message_hook(MessageHook hook) { message_hook_ = std::move(hook); }

  // Hands a finished line to the proxy hook, its message (the line less
  // its head) to the message hook, then the line to the file logger. A
  // line written from inside a hook (on the same thread) goes to the file
  // only. An error raised by a hook is not caught; the line then misses
  // the file.
  void dispatch(const std::string& line, std::string_view message);

  void apply_yaml_to_channel(Channel& channel);
  void update_library_loggers(bool verbose_active);
  FileLogger& file_logger() { return *file_logger_; }
  // Channel name -> level word, in document order.
  const std::vector<std::pair<std::string, std::string>>& yaml_config() const { return yaml_config_; }
  std::string& yaml_parse_error() { return yaml_parse_error_; }

  // "~/.config/zelvo/log_channels.yaml" under the home directory; nothing
  // when no home directory can be resolved.
  static std::optional<std::string> config_path();

 private:
  ZelvoLogger() = default;
  void initialize();
  void load_yaml_config();

  Hook proxy_hook_;
  MessageHook message_hook_;
  std::unique_ptr<FileLogger> file_logger_;
  std::vector<std::pair<std::string, std::string>> yaml_config_;
  std::string yaml_parse_error_;
};

// The channel registry. One per process.
class Log {
 public:
  static Log& instance();

  // Creates the channel, binds it to the engine (creating the engine on the
  // first registration), stores it, applies the channel-level file; when the
  // name is "cli", reports a malformed channel-level file and any pending
  // file-logger warning. A name registered again keeps its place; the
  // channel handed out before stays alive and bound.
  Channel& register_channel(const std::string& name, const std::string& emoji, int level);
  // The channel registered under `name`; base::AttributeError "No logging
  // channel named 'x'. Available: ['pipeline', ...]" otherwise.
  Channel& get(std::string_view name);
  Channel* find(std::string_view name);
  std::vector<std::string> names() const;
  const std::vector<std::unique_ptr<Channel>>& channels_in_order() const { return channels_; }

  Channel& pipeline() { return get("pipeline"); }
  Channel& agent() { return get("agent"); }
  Channel& nova() { return get("nova"); }
  Channel& cli() { return get("cli"); }
  Channel& position() { return get("position"); }

 private:
  Log() = default;
  std::vector<std::unique_ptr<Channel>> channels_;  // registration order
  std::vector<std::unique_ptr<Channel>> replaced_;  // kept alive for earlier holders
};

namespace detail {
// The home-directory lookup behind the default log directory and the
// channel-level file (base::home_dir unless replaced). Tests replace it
// before the engine is created to stand for a user without a home.
using HomeLookup = std::function<std::optional<std::string>()>;
void set_home_lookup(HomeLookup lookup);
std::optional<std::string> lookup_home();
}  // namespace detail

}  // namespace zelvo::logging
