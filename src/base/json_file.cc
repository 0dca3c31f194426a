/*
 * Reads a JSON file's text within a byte bound and parses it, with the quoted path added to decode
 * errors and memory failures wrapped per path.
 */
#include "base/json_file.h"

#include "base/errors.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"

namespace zelvo::base {

std::string read_json_text(const std::string& path, std::uint64_t max_bytes) {
  return naming_memory_failure(path, [&] {
    try {
      return read_text_file_within(path, max_bytes);
    } catch (const DecodeError& e) {
      // Invalid UTF-8 gets the same " in " path suffix that parse errors get below.
      throw DecodeError(std::string(e.what()) + " in " + quoted(path));
    }
  });
}

Value load_json_file(const std::string& path, std::uint64_t max_bytes) {
  const std::string text = read_json_text(path, max_bytes);
  return naming_memory_failure(path, [&] {
    JsonParse parsed = json_parse(text);
    // Bad text comes back as ok == false rather than a throw, so the reason is turned into
    // DecodeError here.
    if (!parsed.ok) throw DecodeError(parsed.error + " in " + quoted(path));
    return std::move(parsed.value);
  });
}

}  // namespace zelvo::base
