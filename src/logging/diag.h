// A small diagnostic-logger facility: named loggers in a dotted hierarchy
// with levels, handlers and a propagation switch, and the process-wide table
// of level names that channel log lines read.
//
// This is the facility the channels and the engine lean on for level names,
// and the one other libraries publish their own diagnostics through (the
// engine sets the levels of the HTTP client's and the AI client's loggers).
// A scoped capture attaches a handler to the "zelvo" logger, switches its
// propagation off and sets its level, then puts everything back.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelvo::logging::diag {

inline constexpr int NOTSET = 0;

struct Record {
  std::string logger_name;
  int level = 0;
  std::string message;
};
using Handler = std::function<void(const Record&)>;

class Logger {
 public:
  Logger(std::string name, Logger* parent, int level = NOTSET);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  const std::string& name() const { return name_; }
  Logger* parent() const { return parent_; }
  int level() const;  // NOTSET (0): inherit from the ancestors
  void set_level(int level);
  bool propagate() const;
  void set_propagate(bool p);
  // Returns an id for remove_handler.
  int add_handler(Handler h);
  // Removing an id that is not attached does nothing.
  void remove_handler(int id);
  // The level in force: this logger's, else the nearest ancestor's; the root
  // starts at WARNING.
  int effective_level() const;
  bool is_enabled_for(int level) const { return level >= effective_level(); }
  // A record at or above the level in force goes to this logger's handlers
  // and, while propagation is on, to each ancestor's in turn. Handlers run
  // on the caller's thread, outside the facility's lock.
  void log(int level, std::string message);

 private:
  std::string name_;
  Logger* parent_;
  int level_ = NOTSET;
  bool propagate_ = true;
  int next_id_ = 1;
  std::vector<std::pair<int, Handler>> handlers_;
};

// The logger of that dotted name, created on first use together with its
// ancestors; "" is the root. The reference stays valid for the process.
Logger& get_logger(std::string_view name);

// The name of a level number: DEBUG, INFO, WARNING, ERROR, CRITICAL for 10
// to 50 (NOTSET for 0), plus any added; "Level N" for other numbers.
std::string level_name(int level);
// Adds or replaces the name of a level number.
void add_level_name(int level, std::string name);

}  // namespace zelvo::logging::diag
