#include "core/finding_items.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/agent_loader.h"

namespace zelvo_core::core::finding_items {
namespace {

std::string item_at(int line) {
  return R"({"file_path": "a.py", "line_number": )" + std::to_string(line) +
         R"(, "issue": "x", "suggestion": "", "confidence": 0.5, "category": "security"})";
}

std::vector<std::size_t> places(const ReadList& read) {
  std::vector<std::size_t> out;
  for (const auto& [index, record] : read.records) out.push_back(index);
  return out;
}

// Each item is parsed where it stands: the records keep their places, the
// first few rejected items are named with their reasons and the rest
// counted; an item beyond the bound is one of the rejected.
TEST(FindingItems, RecordsKeepTheirPlacesAndTheFirstRejectionsAreNamed) {
  agent_loader::bind();
  std::string text = R"({"status": "findings", "findings": [)" + item_at(3) + ", {}, [1, 2, 3, 4, 5, 6, 7, 8]";
  for (int i = 0; i < 6; ++i) text += ", 0";
  text += ", " + item_at(9) + "]}";
  ListRules rules;
  rules.agent_key = "leo";
  rules.severity_default = "low";
  rules.max_values = 8;
  std::vector<std::string> audited;
  rules.on_item = [&](const zelvo::base::Value& item) { audited.push_back(item.dump()); };

  const ReadList read = read_finding_items(text, rules);
  ASSERT_TRUE(read.rest.ok) << read.rest.error;
  EXPECT_EQ(read.rest.value.dump(), R"({"status":"findings","findings":[]})");
  EXPECT_EQ(places(read), (std::vector<std::size_t>{0, 9}));
  EXPECT_EQ(read.records[0].second.line_number, 3);
  EXPECT_EQ(read.records[1].second.agent_name, "leo");
  EXPECT_EQ(read.records[1].second.severity, "low");
  ASSERT_EQ(read.rejected.size(), kNamedRejections);
  EXPECT_EQ(read.rejected[0], (std::pair<std::size_t, std::string>{1, "file_path is missing"}));
  EXPECT_EQ(read.rejected[1], (std::pair<std::size_t, std::string>{2, oversized_reason(8)}));
  EXPECT_EQ(read.rejected[1].second, "the finding holds more than 8 JSON values");
  EXPECT_EQ(read.rejected[4].first, 5u);
  ASSERT_EQ(read.rejected_places.size(), read.rejected.size());
  EXPECT_TRUE(read.rejected_places[1].file.empty()) << "an item too large is not read";
  EXPECT_EQ(read.more_rejected, 3u);
  EXPECT_EQ(audited.size(), 9u) << "every item but the one beyond the bound";
}

// The nesting bound, as the value bound, is one item's rejection, with a
// reason that names it; nested too deep outside the list, the text fails.
TEST(FindingItems, AnItemNestedTooDeepIsRejectedAlone) {
  agent_loader::bind();
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  ListRules rules;
  rules.agent_key = "kai";
  rules.max_values = 100000;
  ReadList read = read_finding_items(
      R"({"status": "findings", "findings": [)" + item_at(2) + ", " + deep + ", " + item_at(4) + "]}", rules);
  ASSERT_TRUE(read.rest.ok) << read.rest.error;
  EXPECT_EQ(places(read), (std::vector<std::size_t>{0, 2}));
  ASSERT_EQ(read.rejected.size(), 1u);
  EXPECT_EQ(read.rejected[0], (std::pair<std::size_t, std::string>{1, too_deep_item_reason()}));
  EXPECT_EQ(too_deep_item_reason(), "the finding nests deeper than 512 levels");

  read = read_finding_items(R"({"status": "findings", "findings": [)" + item_at(2) + R"(], "x": )" + deep + "}", rules);
  EXPECT_FALSE(read.rest.ok);
  EXPECT_TRUE(read.rest.too_deep);
  EXPECT_TRUE(read.records.empty());
  EXPECT_EQ(too_deep_reason(), "the reply nests deeper than 512 levels outside its findings list");
}

// A list opened again forgets what the one before gave; a text that does
// not parse keeps nothing; with `whole`, a text that is a list is read.
TEST(FindingItems, ARepeatedListStartsAfreshAndABadTextKeepsNothing) {
  agent_loader::bind();
  ListRules rules;
  rules.agent_key = "nova";
  int starts = 0;
  rules.on_start = [&] { ++starts; };

  ReadList read = read_finding_items(R"({"findings": [{}, )" + item_at(1) + R"(], "findings": [)" + item_at(2) + "]}",
                                     rules);
  EXPECT_EQ(starts, 2);
  ASSERT_EQ(read.records.size(), 1u);
  EXPECT_EQ(read.records[0].second.line_number, 2);
  EXPECT_TRUE(read.rejected.empty());

  read = read_finding_items(R"({"findings": [{}, )" + item_at(1) + "], ", rules);
  EXPECT_FALSE(read.rest.ok);
  EXPECT_TRUE(read.records.empty());
  EXPECT_TRUE(read.rejected.empty());

  const std::string list = "[" + item_at(4) + ", 5]";
  EXPECT_TRUE(read_finding_items(list, rules).records.empty());
  rules.whole = true;
  read = read_finding_items(list, rules);
  EXPECT_EQ(places(read), std::vector<std::size_t>{0});
  EXPECT_EQ(read.rejected.size(), 1u);
  EXPECT_EQ(read.rest.value.dump(), "[]");
}

// A rejected item gives its place as the reviewer wrote it, so that the
// line about it can name the finding: the file when it is a text not
// blank, and with it the line when that is a whole number.
TEST(FindingItems, ARejectedItemKeepsItsPlaceAsWritten) {
  agent_loader::bind();
  struct Case {
    const char* item;
    ItemPlace place;
  };
  const std::vector<Case> cases = {
      {R"({"file_path": "search.js", "line_number": 13, "severity": "critical"})", {"search.js", 13}},
      {R"({"file_path": " a b.py ", "line_number": "7"})", {" a b.py ", std::nullopt}},
      {R"({"file_path": "x.py", "line_number": 2.0})", {"x.py", 2}},
      {R"({"file_path": "x.py", "line_number": 0})", {"x.py", 0}},
      {R"({"file_path": " \t", "line_number": 3})", {"", std::nullopt}},
      {R"({"file_path": 3, "line_number": 3})", {"", std::nullopt}},
      {R"(5)", {"", std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    ListRules rules;
    rules.agent_key = "zara";
    const ReadList read = read_finding_items(std::string(R"({"findings": [)") + c.item + "]}", rules);
    ASSERT_EQ(read.rejected.size(), 1u);
    ASSERT_EQ(read.rejected_places.size(), 1u);
    EXPECT_EQ(read.rejected_places[0].file, c.place.file);
    EXPECT_EQ(read.rejected_places[0].line, c.place.line);
  }
}

}  // namespace
}  // namespace zelvo_core::core::finding_items
