// A small diagnostic-logger facility: named loggers in a dotted hierarchy
// with levels, handlers and a propagation switch, and the process-wide table
// of level names that channel log lines read.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelvo::logging::diag {

struct Record {
  std::string logger_name;
  int level = 0;
  std::string message;
};
using Handler = std::function<void(const Record&)>;

class Logger {
 public:
  explicit Logger(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }
  int level() const { return level_; }       // 0: not set (inherit)
  void set_level(int level) { level_ = level; }
  bool propagate() const { return propagate_; }
  void set_propagate(bool p) { propagate_ = p; }
  // Returns an id for remove_handler.
  int add_handler(Handler h);
  void remove_handler(int id);
  // The level in force: this logger's, else the nearest ancestor's, else WARNING.
  int effective_level() const;
  // Passes a record to this logger's handlers and, while propagation is on,
  // to its ancestors'.
  void log(int level, std::string message);

 private:
  std::string name_;
  int level_ = 0;
  bool propagate_ = true;
  int next_id_ = 1;
  std::vector<std::pair<int, Handler>> handlers_;
};

// The logger of that dotted name, created on first use; "" is the root.
Logger& get_logger(std::string_view name);

// The names of level numbers: DEBUG, INFO, WARNING, ERROR, CRITICAL for 10
// to 50, plus any added; "Level N" for others.
std::string level_name(int level);
void add_level_name(int level, std::string name);

}  // namespace zelvo::logging::diag
