/*
 * Exercises manifest validation end to end: validate() on a known-good manifest and on mutated
 * copies, checking that each violation comes back as a "<location>: <message>" string sorted by
 * location; the ordering rules on a separate schema through detail::sorted_violations;
 * ManifestError's text form and equality; and schema loading, packaged copy first, then the source
 * tree, with load failures wrapped as ModuleLoadError. Tests that call validate() or
 * manifest_schema() use the process-wide loaded module, so they need a schema file the build can
 * reach.
 */
#include "distribution/manifest.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/json.h"
#include "base/testing.h"

namespace zelvo::distribution {
namespace {

using base::Value;
using testing::TempDir;

Value J(const std::string& text) { return base::json_loads(text); }

const char* kSha = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

Value good_manifest() {
  Value artifact = {{"url", "https://downloads.example.com/zelvo-1.4.0.tar.gz"}, {"sha256", kSha}, {"size", 18234}};
  return Value{{"schema_version", 1},
               {"name", "zelvo"},
               {"version", "1.4.0"},
               {"released_at", "2025-03-01T12:00:00Z"},
               {"artifacts", Value::array({artifact})}};
}

// Returns the ManifestError that validate() throws; if validate() returns normally it records a
// non-fatal failure and returns an empty error, so the caller's later checks still run and fail;
// any other exception, such as ModuleLoadError, propagates.
ManifestError validation_error(const Value& manifest) {
  try {
    validate(manifest);
  } catch (const ManifestError& e) {
    return e;
  }
  ADD_FAILURE() << "validate() accepted " << manifest.dump();
  return ManifestError("", {});
}

TEST(ManifestValidate, AcceptsAManifestThatMeetsTheSchema) {
  EXPECT_NO_THROW(validate(good_manifest()));
  // "format" is never enforced.
  Value odd = good_manifest();
  odd["released_at"] = "last Tuesday";
  odd["notes_url"] = "not a uri";
  EXPECT_NO_THROW(validate(odd));
}

TEST(ManifestValidate, ListsEveryViolationSortedByLocation) {
  Value m = good_manifest();
  m.erase("name");
  m["version"] = "v1";
  m["schema_version"] = 2;
  Value artifacts = Value::array();
  // Eleven copies make indices 9 and 10 exist: artifacts/10 must sort after artifacts/9, which
  // step_less gets by comparing indices as numbers, whereas the text "10" would sort before "9".
  for (int i = 0; i < 11; ++i) artifacts.push_back(good_manifest()["artifacts"][0]);
  artifacts[10]["sha256"] = "XYZ";
  artifacts[9]["size"] = -1;
  artifacts[9].erase("url");
  m["artifacts"] = artifacts;

  // Expected order traced: the empty root location is a prefix of every other, so it comes first;
  // names compare by code point, so "artifacts" < "schema_version" < "version"; artifacts/9
  // precedes artifacts/9/size because a prefix sorts first.
  const ManifestError e = validation_error(m);
  EXPECT_EQ(e.message(), "manifest failed schema validation");
  const std::vector<std::string> expected = {
      "(root): 'name' is a required property",
      "artifacts/9: 'url' is a required property",
      "artifacts/9/size: -1 is less than the minimum of 0",
      "artifacts/10/sha256: 'XYZ' does not match '^[0-9a-f]{64}$'",
      "schema_version: 1 was expected",
      "version: 'v1' does not match "
      "'^(0|[1-9][0-9]*)\\\\.(0|[1-9][0-9]*)\\\\.(0|[1-9][0-9]*)(-[0-9A-Za-z.-]+)?(\\\\+[0-9A-Za-z.-]+)?$'",
  };
  EXPECT_EQ(e.errors(), expected);
  // what() is the summary, ": ", then the entries joined with "; ", as error_text builds it.
  std::string text = "manifest failed schema validation: ";
  for (std::size_t i = 0; i < expected.size(); ++i) text += (i ? "; " : "") + expected[i];
  EXPECT_EQ(std::string(e.what()), text);
}

TEST(ManifestValidate, PatternsMatchTheWholeTextOnly) {
  // A final line feed after the version or the hash (65 characters) is not
  // allowed before "$".
  Value m = good_manifest();
  m["version"] = "1.4.0\n";
  m["artifacts"][0]["sha256"] = std::string(kSha) + "\n";
  const ManifestError e = validation_error(m);
  ASSERT_EQ(e.errors().size(), 2u) << e.what();
  // The sha256 entry comes first because "artifacts" sorts before "version"; rfind(prefix, 0) == 0
  // checks that the entry starts with that location.
  EXPECT_EQ(e.errors()[0].rfind("artifacts/0/sha256: ", 0), 0u) << e.errors()[0];
  EXPECT_EQ(e.errors()[1].rfind("version: ", 0), 0u) << e.errors()[1];
  m["version"] = "1.4.0";
  m["artifacts"][0]["sha256"] = kSha;
  EXPECT_NO_THROW(validate(m));
}

TEST(ManifestValidate, RejectsWhatIsNotAnObject) {
  // A top-level array fails at the empty location, so its single entry reads "(root)".
  const ManifestError e = validation_error(J("[]"));
  EXPECT_EQ(e.errors(), std::vector<std::string>{"(root): [] is not of type 'object'"});
}

// The ordering rules, on a schema of their own.
TEST(ManifestValidate, OrdersLocationsStepByStep) {
  const json_schema::Validator v(J(R"({
    "properties": {
      "list": {"items": {"type": "string"}},
      "": {"type": "string"},
      "same": {"type": "string", "minLength": 5, "enum": ["abcdef"]}
    },
    "additionalProperties": {"type": "integer"},
    "required": ["must"]
  })"));
  // "Z" sorts before "a" because uppercase code points are lower; the key "a/b" is one name step,
  // after "a" as its prefix; the "" key's location [""] sorts after the true root []; "ok" at
  // list/11 passes; minLength ignores the non-string 7, leaving two "same" entries in validator
  // order.
  const Value manifest = J(R"({"same": 7, "list": [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, "ok"], "a": "x", "Z": "y",
                               "": 1, "a/b": "z"})");
  const std::vector<std::string> expected = {
      // the empty name directly under the root also reads "(root)"; the
      // validator's order is kept among equal locations
      "(root): 'must' is a required property",
      "(root): 1 is not of type 'string'",
      "Z: 'y' is not of type 'integer'",
      "a: 'x' is not of type 'integer'",
      "a/b: 'z' is not of type 'integer'",
      "list/0: 0 is not of type 'string'",
      "list/1: 1 is not of type 'string'",
      "list/2: 2 is not of type 'string'",
      "list/3: 3 is not of type 'string'",
      "list/4: 4 is not of type 'string'",
      "list/5: 5 is not of type 'string'",
      "list/6: 6 is not of type 'string'",
      "list/7: 7 is not of type 'string'",
      "list/8: 8 is not of type 'string'",
      "list/9: 9 is not of type 'string'",
      "list/10: 10 is not of type 'string'",
      "same: 7 is not of type 'string'",
      "same: 7 is not one of ['abcdef']",
  };
  // Uses its own validator directly, bypassing the loaded manifest module.
  EXPECT_EQ(detail::sorted_violations(v, manifest), expected);
}

TEST(ManifestError, IsARecordWithItsTextForm) {
  // With no entries, error_text repeats the message after ": ".
  const ManifestError empty("manifest failed schema validation", {});
  EXPECT_STREQ(empty.what(), "manifest failed schema validation: manifest failed schema validation");
  const ManifestError two("m", {"a: x", "b: y"});
  EXPECT_STREQ(two.what(), "m: a: x; b: y");
  // Equality compares only the message and the entry list.
  EXPECT_EQ(two, ManifestError("m", {"a: x", "b: y"}));
  EXPECT_FALSE(two == ManifestError("m", {"a: x"}));
  const base::Error& as_error = two;
  EXPECT_STREQ(as_error.kind(), "ManifestError");
}

TEST(ManifestSchema, TheSchemaDocumentIsLoadedFromTheBuildAndFromTheSourceTree) {
  // The variable is optional; weakly_canonical lets differently spelled paths to the same file
  // compare equal.
  const char* source = std::getenv("ZELVO_SOURCE_DIR");
  if (source && *source) {
    EXPECT_EQ(std::filesystem::weakly_canonical(detail::source_tree_schema_path()),
              std::filesystem::weakly_canonical(std::filesystem::path(source) / "manifest.schema.json"));
  }
  // Needs the build to have placed the packaged copy; packaged_schema_path throws ModuleLoadError
  // if the package cannot be located.
  EXPECT_TRUE(std::filesystem::is_regular_file(detail::packaged_schema_path())) << detail::packaged_schema_path();
  const Value& schema = manifest_schema();
  // The same address on each call, because manifest_module keeps the module in a function-local
  // static.
  EXPECT_EQ(&schema, &manifest_schema());  // once per process
  // A fresh read must equal the cached document.
  EXPECT_EQ(schema, load_schema());
  EXPECT_EQ(schema["$schema"], "https://json-schema.org/draft/2020-12/schema");
}

TEST(ManifestSchema, LoadsThePackagedCopyFirstThenTheSourceTree) {
  TempDir dir;
  // The packaged file does not exist yet; `at` turns a fixed path into the getter load_schema
  // expects.
  const std::string packaged = dir / "share/manifest.schema.json";
  const std::string source = dir / "src/manifest.schema.json";
  testing::write_file(source, R"({"from": "source"})");
  const auto at = [](std::string p) { return [p] { return p; }; };

  // The missing packaged file raises FileNotFoundError, which load_schema catches before reading
  // the source copy.
  EXPECT_EQ(detail::load_schema(at(packaged), source), J(R"({"from": "source"})"));
  // A getter that throws ModuleLoadError leaves the packaged path empty, so only the source tree
  // is read.
  EXPECT_EQ(detail::load_schema([]() -> std::string { throw base::ModuleLoadError("no package"); }, source),
            J(R"({"from": "source"})"));
  testing::write_file(packaged, R"({"from": "package"})");
  EXPECT_EQ(detail::load_schema(at(packaged), source), J(R"({"from": "package"})"));

  // A broken packaged copy is an error; the source tree is not tried.
  testing::write_file(packaged, R"({"from": )");
  // DecodeError is not the FileNotFoundError that load_schema catches, so it escapes without
  // trying the source tree.
  EXPECT_THROW(detail::load_schema(at(packaged), source), base::DecodeError);
  testing::write_file(packaged, "{\"from\": \"\xff\"}");
  EXPECT_THROW(detail::load_schema(at(packaged), source), base::DecodeError);

  std::filesystem::remove(packaged);
  std::filesystem::remove(source);
  try {
    // With neither file present, the message names the source path and, since the packaged path is
    // non-empty, that path too.
    detail::load_schema(at(packaged), source);
    FAIL() << "no schema, yet it loaded";
  } catch (const base::FileNotFoundError& e) {
    const std::string text = e.what();
    EXPECT_EQ(text.rfind("manifest.schema.json not found. ", 0), 0u) << text;
    EXPECT_NE(text.find(source), std::string::npos) << text;
  }
}

TEST(ManifestSchema, AModuleThatCannotLoadIsAModuleLoadError) {
  // FileNotFoundError is a base::Error, so load_manifest_module rewraps it with its kind and text.
  const auto missing = []() -> Value { throw base::FileNotFoundError("manifest.schema.json not found. x"); };
  try {
    detail::load_manifest_module(missing);
    FAIL();
  } catch (const base::ModuleLoadError& e) {
    EXPECT_NE(std::string(e.what()).find("FileNotFoundError: manifest.schema.json not found."), std::string::npos)
        << e.what();
  }
  // Building a validator from the number 42 fails, and that failure also comes back as
  // ModuleLoadError.
  EXPECT_THROW(detail::load_manifest_module([] { return Value(42); }), base::ModuleLoadError);
  const auto loaded = detail::load_manifest_module([] { return J(R"({"type": "object"})"); });
  // The validator is built from the loaded schema, which rejects the number 1 as not an object.
  EXPECT_FALSE(loaded.validator.errors(J("1")).empty());
}

}  // namespace
}  // namespace zelvo::distribution
