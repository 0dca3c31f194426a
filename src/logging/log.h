// Named-channel logging: channels with level thresholds, the logging engine
// with its proxy hook and dated file logger, and the channel registry.
//
// One engine and one registry per process. Modules reach the channels
// through channels() of channel_setup.h, which registers the five system
// channels first.
#pragma once

#include <chrono>
#include <cstdio>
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

#include "base/value.h"

namespace zelvo::logging {

inline constexpr int VERBOSE = 5;
inline constexpr int DEBUG = 10;
inline constexpr int INFO = 20;
inline constexpr int WARNING = 30;
inline constexpr int ERROR = 40;
inline constexpr int CRITICAL = 50;
inline constexpr int OFF = 51;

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

class ZelvoLogger;

class Channel {
 public:
  Channel(std::string name, std::string emoji, int level);

  const std::string& name() const { return name_; }
  const std::string& emoji() const { return emoji_; }
  int level() const { return level_; }
  const std::string& env_var() const { return env_var_; }
  ZelvoLogger* logger() const { return logger_; }
  void bind(ZelvoLogger* logger) { logger_ = logger; }

  void set_level(int level);
  bool is_any_verbose() const;

  template <class... A> void verbose(Template t, const A&... a) { emit(VERBOSE, t, a...); }
  template <class... A> void debug(Template t, const A&... a) { emit(DEBUG, t, a...); }
  template <class... A> void info(Template t, const A&... a) { emit(INFO, t, a...); }
  template <class... A> void warning(Template t, const A&... a) { emit(WARNING, t, a...); }
  template <class... A> void error(Template t, const A&... a) { emit(ERROR, t, a...); }
  // Writes at ERROR with the trace of the exception being handled appended.
  template <class... A> void exception(Template t, const A&... a) {
    if (ERROR < level_) return;
    log_exception(t, base::ValueList{base::Value(a)...});
  }

  // The line builder behind the level operations: threshold, formatting,
  // call site, line, dispatch.
  void log(int level, const Template& t, const base::ValueList& args);
  // Builds the finished line without dispatching it (exposed for tests).
  std::string build_line(int level, const Template& t, const base::ValueList& args) const;

 private:
  template <class... A> void emit(int level, const Template& t, const A&... a) {
    if (level < level_) return;  // below the threshold: nothing else runs
    log(level, t, base::ValueList{base::Value(a)...});
  }
  void log_exception(const Template& t, const base::ValueList& args);
  void resolve_env_var();

  std::string name_;
  std::string emoji_;
  int level_;
  ZelvoLogger* logger_ = nullptr;
  std::string env_var_;
};

class FileLogger {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  // No directory: the default ~/.config/zelvo/logs (off when no home
  // directory can be resolved). A given directory is used literally.
  explicit FileLogger(std::optional<std::string> log_dir = std::nullopt, Clock clock = {});

  void write(const std::string& message);
  void cleanup();
  void try_emit_startup_warning();

  const std::string& log_dir() const { return log_dir_; }
  bool disabled() const { return disabled_; }
  const std::string& startup_warning() const { return startup_warning_; }
  std::string dated_filename() const;

 private:
  void ensure_dir_exists();

  std::string log_dir_;
  bool disabled_ = false;
  std::mutex lock_;
  std::string current_file_;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file_handle_{nullptr, &std::fclose};
  std::string startup_warning_;
  Clock clock_;
};

class ZelvoLogger {
 public:
  using Hook = std::function<void(const std::string&)>;

  static ZelvoLogger& shared();

  // Installs the proxy hook, replacing any earlier one; an empty hook removes it.
  void setup(Hook on_log) { proxy_hook_ = std::move(on_log); }
  const Hook& proxy_hook() const { return proxy_hook_; }
  void set_proxy_hook(Hook hook) { proxy_hook_ = std::move(hook); }

  // Hands a finished line to the proxy hook, then to the file logger.
  void dispatch(const std::string& message);

  void apply_yaml_to_channel(Channel& channel);
  void update_library_loggers(bool verbose_active);
  FileLogger& file_logger() { return *file_logger_; }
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
  std::unique_ptr<FileLogger> file_logger_;
  std::vector<std::pair<std::string, std::string>> yaml_config_;
  std::string yaml_parse_error_;
  bool in_hook_ = false;
};

// The channel registry. One per process.
class Log {
 public:
  static Log& instance();

  Channel& register_channel(const std::string& name, const std::string& emoji, int level);
  // The channel registered under `name`; AttributeError "No logging channel
  // named 'x'. Available: [...]" otherwise.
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
};

}  // namespace zelvo::logging
