// Helpers for the logging tests, and for reading channel lines back in the
// tests of the parts that log.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "logging/log.h"

namespace zelvo::logging::testing {

// The engine and the registry exist once per process and are never reset,
// so a test that relies on meeting them fresh needs a process of its own.
// CTest runs every test case alone; when the whole binary runs at once, the
// second such test is skipped instead of failing on state it did not make.
inline bool claim_fresh_process() {
  static int claims = 0;
  return claims++ == 0;
}

#define ZELVO_NEEDS_FRESH_PROCESS()                                   \
  do {                                                                \
    if (!::zelvo::logging::testing::claim_fresh_process())            \
      GTEST_SKIP() << "needs a process of its own (run through ctest)"; \
  } while (0)

// A moment given as local calendar date and wall-clock time.
inline std::chrono::system_clock::time_point local_time(int y, int mo, int d, int h = 12, int mi = 0,
                                                        int s = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// "YYYY-MM-DD.log" for the local date of a moment.
inline std::string day_file_name(std::chrono::system_clock::time_point tp) {
  const std::time_t t = std::chrono::system_clock::to_time_t(tp);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d.log", &tm);
  return buf;
}

// Collects every line the engine hands to its hook while it lives, from the
// moment it is made (start-up warnings included when it is made first).
class HookCapture {
 public:
  HookCapture() {
    ZelvoLogger::shared().setup([this](const std::string& l) { lines.push_back(l); });
  }
  ~HookCapture() { ZelvoLogger::shared().setup(nullptr); }
  HookCapture(const HookCapture&) = delete;
  HookCapture& operator=(const HookCapture&) = delete;

  std::vector<std::string> lines;
};

// A channel line with its call site's line number given as N:
// "... (file.cc:function:N) message".
inline std::string call_site_as_n(std::string line) {
  for (std::size_t colon = line.find(':'); colon != std::string::npos; colon = line.find(':', colon + 1)) {
    std::size_t end = colon + 1;
    while (end < line.size() && line[end] >= '0' && line[end] <= '9') ++end;
    if (end > colon + 1 && line.compare(end, 2, ") ") == 0) return line.replace(colon + 1, end - colon - 1, "N");
  }
  return line;
}

// The lines of `out` (ended as base::split_lines ends them), each with its
// call site's line number given as N.
inline std::vector<std::string> output_lines(const std::string& out) {
  std::vector<std::string> lines;
  for (std::string_view line : base::split_lines(out)) lines.push_back(call_site_as_n(std::string(line)));
  return lines;
}

}  // namespace zelvo::logging::testing
