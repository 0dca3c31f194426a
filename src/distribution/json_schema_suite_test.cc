// Conformance: the official JSON Schema test suite's draft 2020-12 cases,
// read from the shared test data beside the project (never copied into it).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "distribution/json_schema.h"

namespace zelvo::distribution::json_schema {
namespace {

namespace fs = std::filesystem;

// Groups ("file / group description") that need what an offline validator
// does not have.
const std::map<std::string, std::string>& known_skips() {
  static const char* kRemote =
      "needs a remote document that the suite serves from localhost:1234; references are never fetched";
  static const char* kMeta =
      "needs the draft 2020-12 meta-schema, which is a remote document; references are never fetched";
  static const std::map<std::string, std::string> skips = {
      {"defs.json / validate definition against metaschema", kMeta},
      {"ref.json / remote ref, containing refs itself", kMeta},
      {"vocabulary.json / schema that uses custom metaschema with with no validation vocabulary",
       "needs a remote custom meta-schema and $vocabulary processing"},
      {"dynamicRef.json / strict-tree schema, guards against misspelled properties", kRemote},
      {"dynamicRef.json / tests for implementation dynamic anchor and reference link", kRemote},
      {"dynamicRef.json / $ref and $dynamicAnchor are independent of order - $defs first", kRemote},
      {"dynamicRef.json / $ref and $dynamicAnchor are independent of order - $ref first", kRemote},
      {"dynamicRef.json / $ref to $dynamicRef finds detached $dynamicAnchor", kRemote},
      {"refRemote.json / *", kRemote},
  };
  return skips;
}

std::string suite_dir() {
  const char* source = std::getenv("ZELVO_SOURCE_DIR");
  if (!source || !*source) return "";
  return (fs::path(source) / ".." / "shared" / "testdata" / "json-schema-suite" / "draft2020-12").string();
}

TEST(JsonSchemaSuite, Draft2020_12) {
  const std::string dir = suite_dir();
  if (dir.empty()) GTEST_SKIP() << "ZELVO_SOURCE_DIR is not set: the JSON Schema test suite cannot be located";
  if (!fs::is_directory(dir)) {
    GTEST_SKIP() << "JSON Schema test suite not found at " << dir << ": conformance not checked";
  }

  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() == ".json") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty()) << "no test files in " << dir;

  int passed = 0, skipped = 0;
  std::vector<std::string> failures;
  for (const auto& file : files) {
    const base::Value groups = base::json_loads(base::read_file(file.string()));
    for (const auto& group : groups) {
      const std::string name = file.filename().string() + " / " + group["description"].get<std::string>();
      if (known_skips().count(name) || known_skips().count(file.filename().string() + " / *")) {
        skipped += static_cast<int>(group["tests"].size());
        continue;
      }
      try {
        const Validator validator(group["schema"]);
        for (const auto& test : group["tests"]) {
          const bool expected = test["valid"].get<bool>();
          const bool actual = validator.errors(test["data"]).empty();
          if (actual == expected) {
            ++passed;
          } else {
            failures.push_back(name + " / " + test["description"].get<std::string>() + ": expected " +
                               (expected ? "valid" : "invalid"));
          }
        }
      } catch (const std::exception& e) {
        failures.push_back(name + ": " + e.what());
      }
    }
  }
  for (const auto& f : failures) ADD_FAILURE() << f;
  std::cout << "[ suite    ] " << passed << " cases passed, " << failures.size() << " failed, " << skipped
            << " skipped (known)\n";
}

}  // namespace
}  // namespace zelvo::distribution::json_schema
