#include "base/json_file.h"

#include "base/errors.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"

namespace zelvo::base {

Value load_json_file(const std::string& path) {
  const std::string text = read_text_file(path);
  JsonParse parsed = json_parse(text);
  if (!parsed.ok) throw DecodeError(parsed.error + " in " + quoted(path));
  return std::move(parsed.value);
}

}  // namespace zelvo::base
