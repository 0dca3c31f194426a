#include "base/json_file.h"

#include <cerrno>
#include <new>

#include "base/errors.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"

namespace zelvo::base {

std::string read_json_text(const std::string& path, std::uint64_t max_bytes) {
  try {
    return read_text_file_within(path, max_bytes);
  } catch (const DecodeError& e) {
    throw DecodeError(std::string(e.what()) + " in " + quoted(path));
  } catch (const std::bad_alloc&) {
    throw_os_error(ENOMEM, path);
  }
}

Value load_json_file(const std::string& path, std::uint64_t max_bytes) {
  const std::string text = read_json_text(path, max_bytes);
  try {
    JsonParse parsed = json_parse(text);
    if (!parsed.ok) throw DecodeError(parsed.error + " in " + quoted(path));
    return std::move(parsed.value);
  } catch (const std::bad_alloc&) {
    throw_os_error(ENOMEM, path);
  }
}

}  // namespace zelvo::base
