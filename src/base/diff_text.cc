#include "base/diff_text.h"

#include <limits>

namespace zelvo::base {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Decimal ASCII digits at line[i...]; false when there are none or the
// number does not fit a signed 64-bit integer.
bool read_number(std::string_view line, std::size_t& i, std::int64_t& out) {
  const std::size_t begin = i;
  std::int64_t value = 0;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') {
    const int digit = line[i] - '0';
    if (value > (kMax - digit) / 10) return false;
    value = value * 10 + digit;
    ++i;
  }
  if (i == begin) return false;
  out = value;
  return true;
}

// "start[,count]" at line[i...]; the count is 1 when omitted.
bool read_range(std::string_view line, std::size_t& i, std::int64_t& start, std::int64_t& count) {
  if (!read_number(line, i, start)) return false;
  count = 1;
  if (i < line.size() && line[i] == ',') {
    ++i;
    return read_number(line, i, count);
  }
  return true;
}

}  // namespace

std::optional<HunkRange> parse_hunk_header(std::string_view line) {
  if (!line.starts_with("@@ -")) return std::nullopt;
  std::size_t i = 4;
  HunkRange h;
  if (!read_range(line, i, h.old_start, h.old_count)) return std::nullopt;
  if (line.substr(i, 2) != " +") return std::nullopt;
  i += 2;
  if (!read_range(line, i, h.new_start, h.new_count)) return std::nullopt;
  if (line.substr(i, 3) != " @@") return std::nullopt;
  return h;
}

}  // namespace zelvo::base
