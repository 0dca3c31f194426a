// The diff map's file, diff_by_file.json, as the later phases read it.
#include "skill/diff_map_file.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/directory.h"
#include "base/json.h"
#include "base/testing.h"
#include "base/value.h"

namespace zelvo::skill {
namespace {

using base::Value;
using zelvo::testing::read_file;
using zelvo::testing::TempDir;

using Sections = std::vector<std::pair<std::string, std::string>>;

// The text of the file made from `sections`, entered in this order; its
// keys are checked to be `keys`.
std::string file_of(const Sections& sections, const std::vector<std::string>& keys) {
  TempDir dir("diff_map");
  DiffMapFile file(base::Directory(dir.path()), "diff_by_file.json");
  for (const auto& [key, section] : sections) file.add(key, section);
  EXPECT_EQ(file.keys(), keys);
  file.write();
  EXPECT_EQ(zelvo::testing::names_in(dir.path()), std::vector<std::string>{"diff_by_file.json"});
  return read_file(dir / "diff_by_file.json");
}

TEST(DiffMapFile, IsTheJobsDirectoryJsonFormOfTheMap) {
  const std::string accented = "diff --git a/\xc3\xa9 b/\xc3\xa9\n+\xf0\x9f\x90\xa2 \"q\" \\ \t/\n";
  const std::string plain = "diff --git a/p b/p\n+x\n";
  const std::string text = file_of({{"\xc3\xa9", accented}, {"p", plain}}, {"\xc3\xa9", "p"});
  EXPECT_EQ(text,
            "{\n  \"\\u00e9\": \"diff --git a/\\u00e9 b/\\u00e9\\n+\\ud83d\\udc22 \\\"q\\\" \\\\ \\t/\\n\",\n"
            "  \"p\": \"diff --git a/p b/p\\n+x\\n\"\n}");
  Value expected = Value::object();
  expected["\xc3\xa9"] = accented;
  expected["p"] = plain;
  EXPECT_EQ(text, base::json_dumps_jobs(expected));
  EXPECT_EQ(file_of({}, {}), "{}");
}

// A path met again keeps its first place and takes the later text, as a
// JSON object read in order takes a key given twice.
TEST(DiffMapFile, APathMetAgainKeepsItsPlaceAndTakesTheLaterText) {
  const Sections sections = {{"x", "diff --git a/x b/x\n+1\n"},
                             {"y", "diff --git a/y b/y\n+2\n"},
                             {"x", "diff --git a/x b/x\nold mode 100644\nnew mode 100755\n"},
                             {"z", "diff --git a/z b/z\n+3\n"},
                             {"y", "diff --git a/y b/y\n+4\n"}};
  Value expected = Value::object();
  for (const auto& [key, section] : sections) expected[key] = section;
  const std::string text = file_of(sections, {"x", "y", "z"});
  EXPECT_EQ(text, base::json_dumps_jobs(expected));
  EXPECT_EQ(base::json_loads(text)["x"], sections[2].second);
}

}  // namespace
}  // namespace zelvo::skill
