// The schema validator on any JSON instance, against the release manifest's
// schema and against a schema that uses most of the draft's keywords: it
// never crashes or loops.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "distribution/json_schema.h"
#include "fuzz_input.h"

namespace {

using zelvo::base::Value;
using zelvo::distribution::json_schema::Validator;

// A schema that exercises many of the draft's keywords at once: a recursive node reached through a
// dynamic anchor, conditionals, dependent keywords, item counting with contains, and unevaluated
// properties and items that depend on what the other keywords have already evaluated.
constexpr const char* kBroadSchema = R"({
  "$id": "https://example.com/broad.json",
  "$defs": {
    "name": {"type": "string", "minLength": 1, "maxLength": 40, "pattern": "^[\\p{Letter}_][\\w.-]*$"},
    "node": {"$dynamicAnchor": "node", "type": "object",
             "properties": {"kids": {"type": "array", "items": {"$dynamicRef": "#node"}}}}
  },
  "type": ["object", "array", "string", "number", "null", "boolean"],
  "properties": {
    "name": {"$ref": "#/$defs/name"},
    "version": {"pattern": "^\\d+\\.\\d+\\.\\d+$", "format": "semver"},
    "count": {"type": "integer", "minimum": 0, "exclusiveMaximum": 1e9, "multipleOf": 0.5},
    "tags": {"type": "array", "uniqueItems": true, "prefixItems": [{"const": "first"}], "items": {"type": "string"},
             "contains": {"enum": ["a", "b"]}, "minContains": 1, "maxContains": 2, "maxItems": 8},
    "tree": {"$ref": "#/$defs/node"},
    "choice": {"oneOf": [{"type": "integer"}, {"type": "number", "maximum": 3}], "not": {"const": 2}},
    "when": {"if": {"required": ["a"]}, "then": {"required": ["b"]}, "else": {"maxProperties": 1}},
    "deps": {"dependentRequired": {"a": ["b"]}, "dependentSchemas": {"c": {"required": ["d"]}}}
  },
  "patternProperties": {"^x-": {"anyOf": [{"type": "string"}, {"type": "boolean"}]}},
  "propertyNames": {"maxLength": 64},
  "unevaluatedProperties": {"type": ["number", "null"]},
  "prefixItems": [{"type": "number"}],
  "unevaluatedItems": false
})";

// Reads the whole file as raw bytes, with no newline translation, so the manifest schema is loaded
// exactly as it is stored.
std::string read_all(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The validators are built on the first call and then kept as a function-local static. Each schema
// is therefore read and compiled once per process, not once per input. The manifest schema comes
// first and the broad schema second.
std::vector<Validator>& validators() {
  static std::vector<Validator> v = [] {
    std::vector<Validator> out;
    out.emplace_back(zelvo::base::json_loads(read_all(ZELVO_MANIFEST_SCHEMA)));
    out.emplace_back(zelvo::base::json_loads(kBroadSchema));
    return out;
  }();
  return v;
}

}  // namespace

// Text that does not parse as JSON is skipped, because only validation is under test here.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const zelvo::base::JsonParse r = zelvo::base::json_parse(zelvo::fuzz::as_text(data, size));
  if (!r.ok) return 0;
  // Each validator gets its own try block, so a SchemaError from the first still lets the second
  // run on the same instance.
  for (const Validator& v : validators()) {
    try {
      (void)v.errors(r.value);
    } catch (const zelvo::distribution::json_schema::SchemaError&) {
      // Nesting past the validator's own depth bound: an error, not a crash.
    }
  }
  return 0;
}
