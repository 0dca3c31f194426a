#include "skill/job_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"

namespace zelvo::skill {
namespace {

std::vector<std::string> job_text_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t lf = text.find('\n', start);
    lines.push_back(text.substr(start, lf == std::string::npos ? std::string::npos : lf - start));
    if (lf == std::string::npos) return lines;
    start = lf + 1;
  }
}

TEST(JobText, FirstLineCountsEveryLineAndTheEndLineIsLast) {
  const std::string text =
      job_text({{"ROLE", "You check.\nCarefully."}, {"TASK", "Line one\n\nLine three\n"}}, "jobs/x_output.json");
  const std::vector<std::string> lines = job_text_lines(text);
  const std::string first = job_text_first_line(lines.size());
  EXPECT_EQ(lines.front() + "\n", first);
  EXPECT_TRUE(first.starts_with("This job has " + std::to_string(lines.size()) + " lines;"));
  EXPECT_EQ(lines.back(), JOB_TEXT_END);
  EXPECT_NE(text.find("=== ROLE ===\nYou check.\nCarefully.\n\n=== TASK ===\nLine one\n\nLine three\n\n"),
            std::string::npos);
  EXPECT_NE(text.find("=== WHERE YOUR REPLY GOES ===\n"), std::string::npos);
  EXPECT_NE(text.find("\njobs/x_output.json\n\n=== END OF JOB ==="), std::string::npos);
  // Line 1 has one width whatever the count, so it can be filled in last.
  EXPECT_EQ(job_text_first_line(0).size(), job_text_first_line(18446744073709551615u).size());
  EXPECT_EQ(job_text_path("a/vex_jobs/vex_job_3.json"), "a/vex_jobs/vex_job_3.txt");
}

TEST(JobText, WrapsOnlyLinesOverTheReaderLimitAtSpaces) {
  const std::string word = "w\xc3\xa9rd ";  // 5 characters, 6 bytes
  std::string long_line;
  for (int i = 0; i < 1000; ++i) long_line += word;  // 5,000 characters
  const std::string solid(4500, 'x');
  const std::string text = "short\n" + long_line + "\n" + solid + "\nend";
  const std::string wrapped = wrap_long_lines(text);
  for (const std::string& line : job_text_lines(wrapped)) {
    EXPECT_LE(base::code_point_count(line), READER_LINE_LIMIT);
  }
  EXPECT_TRUE(wrapped.starts_with("short\n"));
  EXPECT_TRUE(wrapped.ends_with("\nend"));
  // Only the breaks differ: at spaces in the worded line, at the limit in
  // the solid one.
  std::string spaced = wrapped;
  for (std::size_t i = 6; i < 6 + long_line.size(); ++i) {
    if (spaced[i] == '\n') spaced[i] = ' ';
  }
  EXPECT_EQ(spaced.substr(0, 6 + long_line.size()), text.substr(0, 6 + long_line.size()));
  EXPECT_NE(wrapped.find("\n" + std::string(2000, 'x') + "\n" + std::string(2000, 'x') + "\n" +
                         std::string(500, 'x') + "\nend"),
            std::string::npos);
  EXPECT_EQ(wrap_long_lines("a\nb"), "a\nb");
}

}  // namespace
}  // namespace zelvo::skill
