/*
 * Implements the diagnostic loggers: a process-wide registry maps each dotted name to a heap-held
 * Logger linked to its parent, created lazily together with its ancestors, and one mutex guards
 * that tree, every logger's fields and the level-name table. Logging first checks the level in
 * force, then gathers handlers from the logger up through its ancestors under the lock, stopping
 * after the first logger with propagation off, and calls them only once the lock is released.
 * Because std::mutex is not recursive, no locked section calls another locking member.
 */
#include "logging/diag.h"

#include <map>
#include <mutex>

namespace zelvo::logging::diag {
namespace {

// One lock for the whole facility: the logger tree, every logger's fields
// and the level-name table. Handlers are never called while it is held.
std::mutex& facility_lock() {
  static std::mutex m;
  return m;
}

struct Registry {
  // std::less<> lets find take a string_view without building a string.
  std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers;
  std::map<int, std::string> level_names{
      {0, "NOTSET"}, {10, "DEBUG"}, {20, "INFO"}, {30, "WARNING"}, {40, "ERROR"}, {50, "CRITICAL"}};
};

Registry& registry() {
  static Registry* r = [] {
    auto* reg = new Registry;  // lives to the end of the process
    // The root sits under the empty name with no parent, so every upward walk ends there.
    reg->loggers.emplace("", std::make_unique<Logger>("", nullptr, 30));
    return reg;
  }();
  return *r;
}

// Caller holds the facility lock.
Logger& get_locked(std::string_view name) {
  Registry& reg = registry();
  auto it = reg.loggers.find(name);
  if (it != reg.loggers.end()) return *it->second;
  const std::size_t dot = name.rfind('.');
  // For "a.b.c" the parent is "a.b", then "a", then the root "", and each is created first if it
  // is missing, so ancestors always exist before the child.
  Logger& parent = get_locked(dot == std::string_view::npos ? std::string_view{} : name.substr(0, dot));
  auto logger = std::make_unique<Logger>(std::string(name), &parent);
  // The reference is taken before the move empties the unique_ptr; the heap object keeps its
  // address for the rest of the process.
  Logger& ref = *logger;
  reg.loggers.emplace(std::string(name), std::move(logger));
  return ref;
}

}  // namespace

Logger::Logger(std::string name, Logger* parent, int level)
    : name_(std::move(name)), parent_(parent), level_(level) {}

int Logger::level() const {
  std::lock_guard<std::mutex> g(facility_lock());
  return level_;
}

void Logger::set_level(int level) {
  std::lock_guard<std::mutex> g(facility_lock());
  level_ = level;
}

bool Logger::propagate() const {
  std::lock_guard<std::mutex> g(facility_lock());
  return propagate_;
}

void Logger::set_propagate(bool p) {
  std::lock_guard<std::mutex> g(facility_lock());
  propagate_ = p;
}

int Logger::add_handler(Handler h) {
  std::lock_guard<std::mutex> g(facility_lock());
  // Ids count up from 1 per logger and are never reused, so a stale id cannot remove a newer
  // handler.
  const int id = next_id_++;
  handlers_.emplace_back(id, std::move(h));
  return id;
}

void Logger::remove_handler(int id) {
  std::lock_guard<std::mutex> g(facility_lock());
  for (auto it = handlers_.begin(); it != handlers_.end(); ++it) {
    if (it->first == id) {
      handlers_.erase(it);
      return;
    }
  }
}

int Logger::effective_level() const {
  std::lock_guard<std::mutex> g(facility_lock());
  for (const Logger* l = this; l != nullptr; l = l->parent_) {
    if (l->level_ != NOTSET) return l->level_;
  }
  return NOTSET;
}

void Logger::log(int level, std::string message) {
  if (!is_enabled_for(level)) return;
  std::vector<Handler> targets;
  {
    std::lock_guard<std::mutex> g(facility_lock());
    for (const Logger* l = this; l != nullptr; l = l->parent_) {
      // The handlers are copied, so they run after the lock is released and may themselves log or
      // change handlers.
      for (const auto& [id, h] : l->handlers_) targets.push_back(h);
      if (!l->propagate_) break;
    }
  }
  const Record record{name_, level, std::move(message)};
  for (const Handler& h : targets) h(record);
}

Logger& get_logger(std::string_view name) {
  std::lock_guard<std::mutex> g(facility_lock());
  return get_locked(name);
}

std::string level_name(int level) {
  std::lock_guard<std::mutex> g(facility_lock());
  const auto& names = registry().level_names;
  auto it = names.find(level);
  if (it != names.end()) return it->second;
  return "Level " + std::to_string(level);
}

void add_level_name(int level, std::string name) {
  std::lock_guard<std::mutex> g(facility_lock());
  registry().level_names[level] = std::move(name);
}

}  // namespace zelvo::logging::diag
