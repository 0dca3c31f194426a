#include "skill/job_text.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/controls.h"
#include "base/json.h"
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

// The text back from its continued form: each line that begins with the
// mark joined to the one before it.
std::string joined(const std::string& wrapped) {
  std::string out;
  bool first = true;
  for (const std::string& line : job_text_lines(wrapped)) {
    if (!first && line.starts_with(JOB_TEXT_MARK)) {
      out += line.substr(JOB_TEXT_MARK.size());
    } else {
      if (!first) out += '\n';
      out += line;
    }
    first = false;
  }
  return out;
}

// The page size by its definition: the largest K whose every page, each
// line taken as the reader shows it, fits.
std::uint64_t page_lines_by_definition(const std::vector<std::uint64_t>& line_bytes) {
  for (std::uint64_t k = READER_PAGE_LINES; k > 1; --k) {
    bool fits = true;
    for (std::size_t start = 0; fits && start < line_bytes.size(); start += k) {
      std::uint64_t page = 0;
      for (std::size_t i = start; i < std::min<std::size_t>(line_bytes.size(), start + k); ++i) {
        page += READER_LINE_PREFIX + line_bytes[i] + 1;
      }
      fits = page <= READER_PAGE_BYTES;
    }
    if (fits) return k;
  }
  return 1;
}

TEST(JobText, FirstLineCountsEveryLineAndNamesThePageSize) {
  const std::string text =
      job_text({{"ROLE", "You check.\nCarefully."}, {"TASK", "Line one\n\nLine three\n"}}, "jobs/x_output.json");
  const std::vector<std::string> lines = job_text_lines(text);
  EXPECT_EQ(lines.front() + "\n", job_text_first_line(lines.size(), 2000));
  EXPECT_TRUE(lines.front().starts_with("This job has " + std::to_string(lines.size()) +
                                        " lines; read all of them in pages of 2000 lines"));
  EXPECT_EQ(lines[1].find("A line that begins with \u21aa goes on from the line before it"), 0u);
  EXPECT_EQ(lines.back(), JOB_TEXT_END);
  EXPECT_NE(text.find("=== ROLE ===\nYou check.\nCarefully.\n\n=== TASK ===\nLine one\n\nLine three\n\n"),
            std::string::npos);
  EXPECT_NE(text.find("=== WHERE YOUR REPLY GOES ===\nWrite your reply with the Write tool to this file (nowhere "
                      "else):\njobs/x_output.json\n\n=== END OF JOB ==="),
            std::string::npos);
  // Line 1 has one width whatever it says, so it can be filled in last.
  EXPECT_EQ(job_text_first_line(0, 0).size(), job_text_first_line(18446744073709551615u, 2000).size());
  EXPECT_EQ(job_text_opening().substr(0, job_text_first_line(0, 0).size()), job_text_first_line(0, 0));
  EXPECT_EQ(job_text_path("a/vex_jobs/vex_job_3.json"), "a/vex_jobs/vex_job_3.txt");
}

TEST(JobText, LongLinesGoOnAfterTheMarkAndJoinBackWhole) {
  std::string worded;
  for (int i = 0; i < 1000; ++i) worded += "w\xc3\xa9rd ";  // 5 characters, 6 bytes each
  std::string wide;
  for (int i = 0; i < 1500; ++i) wide += "\xf0\x9f\x98\x80";  // 4 bytes a character
  const std::string numbered = "  12 +strcpy(buf, \"" + std::string(2100, 'x') + "\"); strcpy(buf, argv[1]);";
  const std::string short_lines = "short\n" + std::string(1000, 'y') + "\n\nend";
  for (const std::string& text :
       {worded, wide, numbered, short_lines, "head\n" + std::string(4500, 'x') + "\n" + worded + "\ntail"}) {
    const std::string wrapped = wrap_long_lines(text);
    EXPECT_EQ(joined(wrapped), text);
    for (const std::string& line : job_text_lines(wrapped)) {
      EXPECT_LE(base::code_point_count(line), JOB_TEXT_LINE_LIMIT);
      EXPECT_TRUE(base::is_valid_utf8(line));  // never cut inside a character
    }
  }
  EXPECT_EQ(wrap_long_lines(short_lines), short_lines);  // nothing to continue: as it is
  // Prose breaks after a space; solid text at the limit; a numbered diff
  // line keeps its number, its continuations carry the mark instead.
  EXPECT_TRUE(job_text_lines(wrap_long_lines(worded))[0].ends_with("w\xc3\xa9rd "));
  const std::vector<std::string> pieces = job_text_lines(wrap_long_lines(numbered));
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_TRUE(pieces[0].starts_with("  12 +strcpy"));
  EXPECT_EQ(pieces[0].size(), JOB_TEXT_LINE_LIMIT);
  EXPECT_TRUE(pieces[2].starts_with(JOB_TEXT_MARK));
  EXPECT_TRUE(pieces[2].ends_with("strcpy(buf, argv[1]);"));
  // Whole text forms too, whatever the section.
  const std::string form = job_text({{"TASK", numbered}}, "out.json");
  for (const std::string& line : job_text_lines(form)) EXPECT_LE(base::code_point_count(line), JOB_TEXT_LINE_LIMIT);
}

TEST(JobText, PageSizeIsTheLargestWhoseEveryPageFits) {
  std::mt19937 random(7);
  // Line lengths in bytes: light lines (one page of 2,000), heavy ones, a
  // heavy stretch that only some page sizes cut across, and mixtures.
  std::vector<std::vector<std::uint64_t>> cases;
  cases.push_back(std::vector<std::uint64_t>(50, 10));
  cases.push_back(std::vector<std::uint64_t>(5000, 12));
  cases.push_back(std::vector<std::uint64_t>(3000, 900));
  std::vector<std::uint64_t> stretch(4000, 5);
  for (std::size_t i = 1200; i < 1300; ++i) stretch[i] = 3900;
  cases.push_back(stretch);
  for (int c = 0; c < 4; ++c) {
    std::vector<std::uint64_t> mixed(1000 + random() % 6000);
    for (std::uint64_t& bytes : mixed) bytes = random() % 8 == 0 ? random() % 4000 : random() % 60;
    cases.push_back(mixed);
  }
  for (const std::vector<std::uint64_t>& line_bytes : cases) {
    std::string text;
    for (std::size_t i = 0; i < line_bytes.size(); ++i) {
      if (i != 0) text += '\n';
      text.append(line_bytes[i], 'x');
    }
    JobTextMeter meter;
    const std::size_t half = text.size() / 2;
    meter.add(text.substr(0, half));
    const JobTextMeter copy = meter;  // goes on from here on its own
    meter.add(text.substr(half));
    EXPECT_EQ(meter.lines(), line_bytes.size());
    EXPECT_EQ(meter.page_lines(), page_lines_by_definition(line_bytes)) << line_bytes.size() << " lines";
    JobTextMeter tail = copy;
    tail.add(text.substr(half));
    EXPECT_EQ(tail.page_lines(), meter.page_lines());
  }
}

TEST(JobText, AReplyPathWithControlsCannotSplitItsLine) {
  const std::string path = "jobs\nsecond/\"q\"\\b\t\x1b[31m\xc2\x85\xe2\x80\xae_output.json";
  const std::string text = job_text({{"TASK", "Do it."}}, path);
  const std::vector<std::string> lines = job_text_lines(text);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines.back(), JOB_TEXT_END);
  const std::string shown = lines[lines.size() - 3];
  ASSERT_TRUE(shown.starts_with("\"")) << shown;
  EXPECT_FALSE(base::has_controls(shown));
  EXPECT_EQ(shown.find('\t'), std::string::npos);
  EXPECT_EQ(base::json_loads(shown).get<std::string>(), path);  // it reads back as the real path
  EXPECT_NE(text.find("written below as a JSON string"), std::string::npos);
  // A plain path is shown as it is, with no such sentence.
  const std::string plain = job_text({{"TASK", "Do it."}}, "jobs/caf\xc3\xa9 x_output.json");
  EXPECT_NE(plain.find("(nowhere else):\njobs/caf\xc3\xa9 x_output.json\n\n"), std::string::npos);
  EXPECT_EQ(plain.find("JSON string"), std::string::npos);
}

}  // namespace
}  // namespace zelvo::skill
