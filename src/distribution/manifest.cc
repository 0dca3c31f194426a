#include "distribution/manifest.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "base/files.h"
#include "base/json.h"
#include "skill/desk_review.h"

namespace zelvo::distribution {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSummary = "manifest failed schema validation";

std::string error_text(const std::string& message, const std::vector<std::string>& errors) {
  if (errors.empty()) return message + ": " + message;
  std::string joined;
  for (const auto& e : errors) joined += (joined.empty() ? "" : "; ") + e;
  return message + ": " + joined;
}

base::Value parse_schema_file(const std::string& path) {
  return base::json_loads(base::read_text_file(path));
}

const detail::ManifestModule& manifest_module() {
  // A failed load throws out of the initialiser, so the next use tries again.
  static const detail::ManifestModule loaded = detail::load_manifest_module(load_schema);
  return loaded;
}

// Location order: step by step, names by code point (UTF-8 byte order is
// code point order), indices by value; a prefix sorts first.
bool step_less(const json_schema::PathStep& a, const json_schema::PathStep& b) {
  if (a.index() != b.index()) return a.index() > b.index();  // an index before a name; never met in practice
  if (const auto* name = std::get_if<std::string>(&a)) return *name < std::get<std::string>(b);
  return std::get<std::size_t>(a) < std::get<std::size_t>(b);
}

}  // namespace

ManifestError::ManifestError(std::string message, std::vector<std::string> errors)
    : base::Error(error_text(message, errors)), message_(std::move(message)), errors_(std::move(errors)) {}

namespace detail {

std::string packaged_schema_path() {
  return (fs::path(skill::module_assets_dir()).parent_path() / MANIFEST_SCHEMA_FILE).string();
}

std::string source_tree_schema_path() {
  // The source tree's root as the build named it (an absolute path, unlike
  // __FILE__, which a compiler cache may have made relative).
  return (fs::path(ZELVO_PROJECT_SOURCE_DIR) / MANIFEST_SCHEMA_FILE).string();
}

base::Value load_schema(const std::function<std::string()>& packaged_path, const std::string& source_path) {
  std::string packaged;
  try {
    packaged = packaged_path();
  } catch (const base::ModuleLoadError&) {
    // No package to look in: the source tree is next.
  }
  if (!packaged.empty()) {
    try {
      return parse_schema_file(packaged);
    } catch (const base::FileNotFoundError&) {
      // Not packaged: the source tree is next.
    }
  }
  if (base::is_regular_file(source_path)) return parse_schema_file(source_path);
  throw base::FileNotFoundError(std::string(MANIFEST_SCHEMA_FILE) +
                                " not found. It must either ship with the package as package data" +
                                (packaged.empty() ? std::string() : " (" + packaged + ")") +
                                " or be present in the source tree at " + source_path + ".");
}

ManifestModule load_manifest_module(const std::function<base::Value()>& load) {
  try {
    base::Value schema = load();
    json_schema::Validator validator(schema);
    return ManifestModule{std::move(schema), std::move(validator)};
  } catch (const base::Error& e) {
    throw base::ModuleLoadError(std::string("cannot load the manifest module: ") + e.kind() + ": " + e.what());
  }
}

std::string format_error(const json_schema::ValidationError& err) {
  std::string location;
  for (std::size_t i = 0; i < err.instance_location.size(); ++i) {
    if (i > 0) location += "/";
    const auto& step = err.instance_location[i];
    if (const auto* name = std::get_if<std::string>(&step)) location += *name;
    else location += std::to_string(std::get<std::size_t>(step));
  }
  return (location.empty() ? "(root)" : location) + ": " + err.message;
}

std::vector<std::string> sorted_violations(const json_schema::Validator& validator, const base::Value& manifest) {
  std::vector<json_schema::ValidationError> errors = validator.errors(manifest);
  std::stable_sort(errors.begin(), errors.end(), [](const auto& a, const auto& b) {
    return std::lexicographical_compare(a.instance_location.begin(), a.instance_location.end(),
                                        b.instance_location.begin(), b.instance_location.end(), step_less);
  });
  std::vector<std::string> out;
  out.reserve(errors.size());
  for (const auto& e : errors) out.push_back(format_error(e));
  return out;
}

}  // namespace detail

base::Value load_schema() {
  return detail::load_schema(detail::packaged_schema_path, detail::source_tree_schema_path());
}

const base::Value& manifest_schema() { return manifest_module().schema; }

void validate(const base::Value& manifest) {
  std::vector<std::string> violations = detail::sorted_violations(manifest_module().validator, manifest);
  if (violations.empty()) return;
  throw ManifestError(kSummary, std::move(violations));
}

}  // namespace zelvo::distribution
