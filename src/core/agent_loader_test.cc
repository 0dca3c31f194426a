/*
 * Tests the agent loader against real files in temporary directories (file selection and order,
 * directory errors, front matter rules, duplicate names, the shipped definitions), then drive
 * parse_finding_item through a table pairing each item with its exact rejection line, or an empty
 * string when the item is kept. They also check that a long rejected text is never copied, and pin
 * the exact diff text reviewers read and the reply contract's key phrases.
 */
#include "core/agent_loader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/testing.h"
#include "core/diff_parser.h"
#include "core/verifier.h"

namespace zelvo_core::core::agent_loader {
namespace {

using zelvo::base::Value;
using zelvo::testing::source_dir;
using zelvo::testing::TempDir;
using zelvo::testing::write_file;

// A client that records calls; the loader must never make one.
class CountingClient : public ai_client::AIClient {
 public:
  // Counts before throwing, so a call is recorded even if a caller swallows the exception; each
  // test expects the count to stay 0.
  ai_client::CompletionResult complete(const ai_client::CompletionRequest&) override {
    ++calls;
    throw std::runtime_error("must not be called");
  }
  int calls = 0;
};

// Extra front matter lines must each end with their own LF; def("leo") gives "---\nname:
// leo\n---\nPrompt.\n".
std::string def(const std::string& name, const std::string& extra = "", const std::string& body = "Prompt.") {
  return "---\nname: " + name + "\n" + extra + "---\n" + body + "\n";
}

TEST(AgentLoader, LoadsInFileNameOrderWithoutCallingTheClient) {
  TempDir dir("agents");
  // Written first yet loaded after a_first.md, so order follows the file names' byte order, not
  // creation; the blank lines around the body trim away to "Be zed.".
  write_file(dir / "b_second.md", def("zed", "severity_default: high\n", "\n\nBe zed.\n\n"));
  // CRLF line ends, a single-quoted name and a double-quoted value holding a colon: quotes must be
  // stripped, only the first colon splits key from value, and CR LF becomes LF with the final line
  // end trimmed.
  write_file(dir / "a_first.md", "---\r\nname: 'amy'\r\ndescription: \"A: reviewer\"\r\n---\r\nLine one.\r\nLine two.\r\n");
  // Neither file counts: only names ending in .md are read, and a name starting with a dot is
  // skipped even then.
  write_file(dir / "notes.txt", "not an agent");
  write_file(dir / ".hidden.md", "not an agent either");
  auto client = std::make_shared<CountingClient>();

  auto agents = load_agents_from_dir(dir.path(), client, 1234);
  ASSERT_EQ(agents.size(), 2u);
  EXPECT_EQ(agents[0].name, "amy");
  EXPECT_EQ(agents[0].definition.description, "A: reviewer");
  EXPECT_EQ(agents[0].definition.severity_default, "medium");
  EXPECT_EQ(agents[0].definition.system_prompt, "Line one.\nLine two.");
  EXPECT_EQ(agents[1].name, "zed");
  EXPECT_EQ(agents[1].definition.severity_default, "high");
  EXPECT_EQ(agents[1].definition.system_prompt, "Be zed.");
  EXPECT_EQ(agents[1].max_tokens, 1234);
  // Each agent gets the same shared client pointer, yet no call is made.
  EXPECT_EQ(agents[1].client, client);
  EXPECT_EQ(client->calls, 0);
}

TEST(AgentLoader, DirectoryErrors) {
  TempDir dir("agents");
  write_file(dir / "plain", "x");
  // The link to a file must report not-a-directory because it is followed; the dangling link
  // reports not-found.
  std::filesystem::create_symlink(dir / "plain", dir / "to_plain");
  std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");
  const std::string not_found = "agent definitions directory not found: ";
  const std::string not_a_dir = "agent definitions path is not a directory: ";
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {dir / "missing", not_found + (dir / "missing")},
      {dir / "plain/below", not_found + (dir / "plain/below")},  // a parent is a file
      {dir / "dangling", not_found + (dir / "dangling")},
      {dir / "plain", not_a_dir + (dir / "plain")},
      {dir / "to_plain", not_a_dir + (dir / "to_plain")},
  };
  for (const auto& c : cases) {
    try {
      load_agents_from_dir(c.path, nullptr, 1);
      ADD_FAILURE() << c.path << " loaded";
    } catch (const zelvo::base::OSError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
      // The expected kind follows from the expected message: not_found-prefixed cases are
      // FileNotFoundError, the rest NotADirectoryError.
      EXPECT_STREQ(e.kind(), c.message == not_found + c.path ? "FileNotFoundError" : "NotADirectoryError");
    }
  }
  // Nothing in the directory ends in .md, so it loads as an empty list rather than an error.
  EXPECT_TRUE(load_agents_from_dir(dir.path(), nullptr, 1).empty());
}

TEST(AgentLoader, OnlyRegularDefinitionFilesCountLinksFollowed) {
  TempDir dir("agents");
  TempDir elsewhere("elsewhere");
  write_file(elsewhere / "outside.md", def("ola"));
  write_file(dir / "b.md", def("bea"));
  // dir.md is a directory despite its name; it is skipped and its c.md never read, as only the top
  // level is loaded.
  write_file(dir / "dir.md/c.md", def("cid"));  // a directory, not walked into
  write_file(dir / ".md", def("dot"));
  // Followed to a regular file outside the directory, so ola loads, first because a_link.md sorts
  // before b.md.
  std::filesystem::create_symlink(elsewhere / "outside.md", dir / "a_link.md");
  std::filesystem::create_symlink(dir / "gone.md", dir / "dangling.md");
  // A self-pointing link cannot resolve; like the dangling link and the link to a directory, it is
  // skipped without failing the load.
  std::filesystem::create_symlink("loop.md", dir / "loop.md");
  std::filesystem::create_directory_symlink(dir / "dir.md", dir / "dir_link.md");

  std::vector<std::string> names;
  for (const Agent& a : load_agents_from_dir(dir.path(), nullptr, 1)) names.push_back(a.name);
  EXPECT_EQ(names, (std::vector<std::string>{"ola", "bea"}));
}

TEST(AgentLoader, DuplicateNameNamesBothFiles) {
  TempDir dir("agents");
  write_file(dir / "one.md", def("leo"));
  write_file(dir / "two.md", def("leo"));
  try {
    load_agents_from_dir(dir.path(), nullptr, 1);
    FAIL() << "no error";
  } catch (const zelvo::base::ValueError& e) {
    std::string m = e.what();
    EXPECT_NE(m.find("duplicate agent name 'leo'"), std::string::npos) << m;
    EXPECT_NE(m.find("one.md"), std::string::npos) << m;
    EXPECT_NE(m.find("two.md"), std::string::npos) << m;
  }
}

TEST(AgentLoader, MalformedDefinitionsAreRejectedWithTheFileName) {
  struct Case {
    const char* why;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"no front matter", "name: leo\nPrompt\n"},
      {"unclosed", "---\nname: leo\nPrompt\n"},
      {"no name", "---\ndescription: x\n---\nPrompt\n"},
      {"bad name", def("Leo")},
      {"name with space", def("le o")},
      {"bad severity", def("leo", "severity_default: critical\n")},
      {"unknown key", def("leo", "severity: high\n")},
      {"line without colon", def("leo", "just words\n")},
      {"key twice", def("leo", "name: kai\n")},
      {"empty body", def("leo", "", "  \n\n")},
  };
  for (const auto& c : cases) {
    // A fresh directory per case, so each load sees only one malformed file and its error must
    // name bad.md.
    TempDir dir("agents");
    write_file(dir / "bad.md", c.text);
    try {
      load_agents_from_dir(dir.path(), nullptr, 1);
      ADD_FAILURE() << c.why << ": accepted";
    } catch (const zelvo::base::ValueError& e) {
      EXPECT_NE(std::string(e.what()).find("bad.md"), std::string::npos) << c.why << ": " << e.what();
    }
  }
}

TEST(AgentLoader, ShippedAgentDefinitions) {
  // All six shipped definitions load, nova and vex alongside the four reviewers that prepare
  // keeps.
  auto agents = load_agents_from_dir(source_dir() + "/src/skill/_zelvo/agents", nullptr, 4096);
  std::vector<std::string> names;
  for (const auto& a : agents) names.push_back(a.name);
  EXPECT_EQ(names, (std::vector<std::string>{"kai", "leo", "maya", "nova", "vex", "zara"}));

  // Each reviewer's prompt must quote its category exactly as parse_finding_item accepts it, so a
  // reply following the prompt passes the category rule.
  const std::map<std::string, std::string> category = {
      {"leo", "\"architecture\""}, {"zara", "\"security\""}, {"kai", "\"performance\""}, {"maya", "\"code-quality\""}};
  for (const auto& a : agents) {
    EXPECT_GT(a.definition.system_prompt.size(), 400u) << a.name;
    EXPECT_FALSE(a.definition.description.empty()) << a.name;
    auto it = category.find(a.name);
    if (it != category.end()) {
      EXPECT_NE(a.definition.system_prompt.find(it->second), std::string::npos) << a.name << " names its category";
    }
    if (a.name == "zara") {
      EXPECT_EQ(a.definition.severity_default, "high");
    }
    // Vex's prompt must quote every verdict the verifier accepts and state its correction
    // distance, so changing either verifier constant fails here until the prompt agrees.
    if (a.name == "vex") {
      // Vex's definition tells the same verdict contract as the verifier.
      for (const auto& v : comments::verifier::detail::VALID_VERDICTS())
        EXPECT_NE(a.definition.system_prompt.find("\"" + v + "\""), std::string::npos) << v;
      EXPECT_NE(a.definition.system_prompt.find(
                    "more than " + std::to_string(comments::verifier::VEX_CORRECTION_MAX_DELTA) + " lines away"),
                std::string::npos);
    }
  }
}

TEST(ParseFindingItem, AppliesTheFindingItemRules) {
  const Value base = {{"file_path", " src/a.py "}, {"line_number", 12}, {"severity", "High"},
                      {"issue", "Broken."},        {"suggestion", "Fix."}, {"confidence", 0.8},
                      {"category", "security"}};
  // Each case differs from the valid base item by exactly one key.
  auto with = [&](const char* key, Value v) {
    Value item = base;
    item[key] = std::move(v);
    return item;
  };
  auto without = [&](const char* key) {
    Value item = base;
    item.erase(key);
    return item;
  };
  // Each case: the item and the parser's reason for rejecting it ("" when
  // it keeps the item).
  struct Case {
    const char* why;
    Value item;
    std::string rejection;
  };
  // Rejections show values in Python-like form: texts in single quotes, true as True, null as
  // None, 1e300 as 1e+300.
  const std::string line_rule = "line_number must be a whole number of at least 1, not ";
  const std::vector<Case> cases = {
      {"base item", base, ""},
      {"not an object", Value::array({base}), "the item is a list, not an object"},
      {"null", Value(), "the item is None, not an object"},
      {"no file_path", without("file_path"), "file_path is missing"},
      {"blank file_path", with("file_path", "  "), "file_path is blank"},
      {"file_path not text", with("file_path", 3), "file_path must be a text, not 3"},
      {"line 0", with("line_number", 0), line_rule + "0"},
      {"negative line", with("line_number", -2), line_rule + "-2"},
      {"line as text", with("line_number", "12"), line_rule + "'12'"},
      {"whole float line", with("line_number", 12.0), ""},
      {"fractional line", with("line_number", 12.5), line_rule + "12.5"},
      {"line true", with("line_number", true), line_rule + "True"},
      {"huge line", with("line_number", 1e300), line_rule + "1e+300"},
      {"missing severity uses default", without("severity"), ""},
      {"null severity uses default", with("severity", nullptr), ""},
      {"unknown severity", with("severity", "critical"),
       "severity must be high, medium, low or info, not 'critical'"},
      {"blank issue", with("issue", "\n"), "issue is blank"},
      {"issue not text", with("issue", Value::array({"a"})), "issue must be a text, not a list"},
      {"no suggestion", without("suggestion"), "suggestion is missing"},
      {"empty suggestion", with("suggestion", ""), ""},
      {"confidence true", with("confidence", true), "confidence must be a number from 0 to 1, not True"},
      {"confidence text", with("confidence", "0.9"), "confidence must be a number from 0 to 1, not '0.9'"},
      {"no confidence", without("confidence"), "confidence is missing"},
      {"unknown category", with("category", "style"),
       "category must be architecture, security, performance or code-quality, not 'style'"},
      {"no category", without("category"), "category is missing"},
      {"code_replacement not a list", with("code_replacement", "x = 1"),
       "code_replacement must be a list of texts, not 'x = 1'"},
      {"code_replacement with a number", with("code_replacement", Value::array({"a", 1})),
       "code_replacement line 2 must be a text, not 1"},
      {"null code_replacement", with("code_replacement", nullptr), ""},
      {"zero replacement count: an insertion", with("replacement_line_count", 0), ""},
      {"negative replacement count", with("replacement_line_count", -1),
       "replacement_line_count must be a whole number of at least 0, not -1"},
      {"text replacement count", with("replacement_line_count", "2"),
       "replacement_line_count must be a whole number of at least 0, not '2'"},
      {"a long text shown by its kind", with("severity", std::string(60, 'x')),
       "severity must be high, medium, low or info, not a long text"},
      {"extra keys ignored", with("snippet", "x"), ""},
  };
  for (const auto& c : cases) {
    std::optional<ReviewRecord> r;
    // A sentinel proves a kept item leaves the reason untouched while a rejected one overwrites it
    // with the exact line.
    std::string why = "untouched";
    EXPECT_NO_THROW(r = parse_finding_item(c.item, "zara", "low", &why)) << c.why;
    EXPECT_EQ(r.has_value(), c.rejection.empty()) << c.why;
    EXPECT_EQ(why, c.rejection.empty() ? "untouched" : c.rejection) << c.why;
    EXPECT_EQ(parse_finding_item(c.item, "zara", "low").has_value(), c.rejection.empty()) << c.why;
  }
  // A count of 0 stays 0, an insertion, rather than becoming the default 1.
  EXPECT_EQ(parse_finding_item(with("replacement_line_count", 0), "zara", "low")->replacement_line_count, 0);

  auto r = parse_finding_item(base, "zara", "low");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->agent_name, "zara");
  // " src/a.py " is stored trimmed and "High" lowered to "high".
  EXPECT_EQ(r->file_path, "src/a.py");
  EXPECT_EQ(r->severity, "high");
  EXPECT_FALSE(r->code_replacement);
  EXPECT_EQ(r->replacement_line_count, 1);
  // The default severity is used unchecked: "minor" is none of the four levels yet is returned.
  EXPECT_EQ(parse_finding_item(without("severity"), "zara", "minor")->severity, "minor");
  // Out-of-range confidence is clamped, not rejected: 7 gives 1.0, -1 gives 0.0.
  EXPECT_EQ(parse_finding_item(with("confidence", 7), "zara", "low")->confidence, 1.0);
  EXPECT_EQ(parse_finding_item(with("confidence", -1), "zara", "low")->confidence, 0.0);

  Value full = with("code_replacement", Value::array({"    x = 1", "    y = 2"}));
  // Three replaced lines with two replacement lines is accepted; the count is not checked against
  // the list's length.
  full["replacement_line_count"] = 3;
  auto f = parse_finding_item(full, "maya", "low");
  ASSERT_TRUE(f);
  EXPECT_EQ(*f->code_replacement, (std::vector<std::string>{"    x = 1", "    y = 2"}));
  EXPECT_EQ(f->replacement_line_count, 3);
}

// An item rejected for one long text costs no copy of it: its reason shows
// it by its kind, built from none of it. (A sanitizer's run cannot live
// under an address-space limit.)
TEST(ParseFindingItem, AnItemRejectedForALongTextCostsNoCopyOfIt) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "no address-space limit under the address sanitizer";
#else
  bind();
  Value item = {{"file_path", "a.py"},  {"line_number", 1}, {"severity", "high"},  {"issue", "x"},
                {"suggestion", "y"},    {"confidence", 0.5}, {"category", "security"}};
  // The text is 64 MiB and the limit 16 MiB, so any copy made while rejecting would fail to
  // allocate.
  const std::string long_text(std::size_t{64} << 20, 'x');
  for (const char* key : {"severity", "category"}) {
    SCOPED_TRACE(key);
    Value bad = item;
    bad[key] = long_text;
    // Room for far less than one more copy of the text.
    zelvo::testing::expect_exits_well_with_little_memory(rlim_t{16} << 20, [&] {
      try {
        std::string why;
        // Exit 0 only for a rejection whose reason ends in the kind-based wording, 1 for any other
        // outcome, 2 when allocation failed, so the code tells which went wrong.
        const bool kept = parse_finding_item(bad, "leo", "low", &why).has_value();
        return !kept && why.ends_with(", not a long text") ? 0 : 1;
      } catch (const std::bad_alloc&) {
        return 2;
      }
    });
  }
#endif
}

TEST(BuildDiffText, NumbersNewSideLinesForCiting) {
  auto changes = diff_parser::parse_diff(
      "diff --git a/src/m.py b/src/m.py\n--- a/src/m.py\n+++ b/src/m.py\n"
      "@@ -9,3 +9,3 @@ def f():\n     a = 1\n-    b = 2\n+    b = 3\n     return a\n"
      "diff --git a/old.py b/new.py\nsimilarity index 100%\nrename from old.py\nrename to new.py\n");
  EXPECT_EQ(build_diff_text(changes),
            "File: src/m.py (modified)\n"
            "@@ -9,3 +9,3 @@ def f():\n"
            "   9      a = 1\n"
            "     -    b = 2\n"
            "  10 +    b = 3\n"
            "  11      return a\n"
            "\n"
            "File: new.py (renamed from old.py)\n"
            "(no content changes)");
  EXPECT_EQ(build_diff_text({}), "");
}

TEST(ReviewInstructions, StateTheReplyContract) {
  const std::string text(detail::REVIEW_INSTRUCTIONS);
  // The contract must name all three statuses, the finding keys checked in replies, the hyphenated
  // category and invalid_response_schema.
  for (const char* needle : {"\"status\": \"findings\"", "\"status\": \"clean\"", "\"status\": \"error\"",
                             "\"file_path\"", "\"line_number\"", "\"code_replacement\"",
                             "\"replacement_line_count\"", "\"code-quality\"", "invalid_response_schema"}) {
    EXPECT_NE(text.find(needle), std::string::npos) << needle;
  }
  // back() on an empty text would be undefined; the loop above already proves the text non-empty.
  EXPECT_NE(text.back(), '\n');
}

}  // namespace
}  // namespace zelvo_core::core::agent_loader
