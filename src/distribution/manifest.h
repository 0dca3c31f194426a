// Validation of the release manifest against manifest.schema.json.
//
// The schema ships at the top of the package data (<prefix>/share/zelvo/,
// beside the skill directory); in a source tree it sits at the top of the
// tree. It is read and turned into a draft 2020-12 validator once per
// process, on first use.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/value.h"
#include "distribution/json_schema.h"

namespace zelvo::distribution {

inline constexpr const char* MANIFEST_SCHEMA_FILE = "manifest.schema.json";

// Raised when a fetched manifest fails schema validation.
class ManifestError : public base::Error {
 public:
  ManifestError(std::string message, std::vector<std::string> errors);
  const char* kind() const noexcept override { return "ManifestError"; }

  const std::string& message() const noexcept { return message_; }
  const std::vector<std::string>& errors() const noexcept { return errors_; }

  bool operator==(const ManifestError& other) const {
    return message_ == other.message_ && errors_ == other.errors_;
  }

 private:
  std::string message_;
  std::vector<std::string> errors_;
};

// Reads and parses the schema document: the packaged copy first, then the
// source tree's. Throws base::FileNotFoundError ("manifest.schema.json not
// found. ...") when neither exists; a document that is not UTF-8 or not
// JSON throws base::DecodeError, other read failures their OSError kind.
base::Value load_schema();

// The parsed schema document, loaded once per process. Throws
// base::ModuleLoadError when it cannot be loaded (tried again next time).
const base::Value& manifest_schema();

// Checks a parsed release manifest. Returns when it meets the schema;
// otherwise throws ManifestError("manifest failed schema validation") with
// one "<location>: <message>" entry per violation, sorted by location.
// Throws base::ModuleLoadError when the schema cannot be loaded.
void validate(const base::Value& manifest);

namespace detail {

// Where load_schema() looks: <share>/zelvo/manifest.schema.json (throws
// base::ModuleLoadError when the package cannot be located), and the
// source tree's copy, three steps above this module's source file.
std::string packaged_schema_path();
std::string source_tree_schema_path();

// load_schema() with the two places given; `packaged_path` may throw
// base::ModuleLoadError, which counts as "not packaged".
base::Value load_schema(const std::function<std::string()>& packaged_path, const std::string& source_path);

// What the module fixes when it loads: the schema document and the
// validator built from it alone.
struct ManifestModule {
  base::Value schema;
  json_schema::Validator validator;
};
// Loads the module through `load` (load_schema for the real one); any
// failure, of the schema's loading or of building the validator, becomes
// base::ModuleLoadError.
ManifestModule load_manifest_module(const std::function<base::Value()>& load);

// One violation as validate() lists it: its location in the manifest (names
// and indices joined with "/", "(root)" when that is empty), ": ", message.
std::string format_error(const json_schema::ValidationError& err);

// The violations of `manifest` under `validator`, as validate() orders them.
std::vector<std::string> sorted_violations(const json_schema::Validator& validator, const base::Value& manifest);

}  // namespace detail

}  // namespace zelvo::distribution
