// Test helpers for consolidation, the consolidate command and the findings
// listing: reading channel lines back from standard output, and writing a
// jobs directory by hand.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/testing.h"
#include "base/value.h"

namespace zelvo::skill::testing {

// U+1F527, U+1F4BB and U+1F31F: the pipeline, cli and nova channels' emojis.
inline const std::string kPipelineEmoji = "\xf0\x9f\x94\xa7";
inline const std::string kCliEmoji = "\xf0\x9f\x92\xbb";
inline const std::string kNovaEmoji = "\xf0\x9f\x8c\x9f";

// One channel log line read back from standard output.
struct ChannelRecord {
  std::string emoji;
  std::string channel;
  std::string level;
  std::string site;     // "file.cc:function:123"
  std::string message;  // may span lines
};

// Reads the head "<emoji> [<channel>] <LEVEL> (<file>:<function>:<n>) " of
// a channel line into `r`: its length, or 0 when the line has no such head.
// (Hand-written rather than a std::regex: the regex machinery would be
// compiled again into every test file that includes this header.)
inline std::size_t read_channel_head(const std::string& line, ChannelRecord& r) {
  std::size_t p = 0;
  auto take = [&](auto keep, std::string* into) {
    std::size_t n = p;
    while (n < line.size() && keep(line[n])) ++n;
    if (n == p) return false;
    if (into) *into = line.substr(p, n - p);
    p = n;
    return true;
  };
  auto literal = [&](std::string_view text) {
    if (line.compare(p, text.size(), text) != 0) return false;
    p += text.size();
    return true;
  };
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  auto not_space = [&](char c) { return !is_space(c); };
  auto site_part = [&](char c) { return c != '(' && c != ')' && c != ':' && !is_space(c); };
  auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (!take(not_space, &r.emoji) || !literal(" [") || !take(lower, &r.channel) || !literal("] ") ||
      !take(upper, &r.level) || !literal(" (")) {
    return 0;
  }
  std::size_t site = p;
  if (!take(site_part, nullptr) || !literal(":") || !take(site_part, nullptr) || !literal(":") ||
      !take(digit, nullptr)) {
    return 0;
  }
  r.site = line.substr(site, p - site);
  return literal(") ") ? p : 0;
}

// Splits what the stdout hook wrote into channel records. A record starts
// at a line of the shape "<emoji> [<channel>] <LEVEL> (<file>:<function>:<n>) "
// and runs, line ends included, up to the line end before the next record.
// Throws when the text does not start with a record.
inline std::vector<ChannelRecord> parse_channel_output(const std::string& out) {
  std::vector<ChannelRecord> records;
  std::size_t pos = 0;
  while (pos < out.size()) {
    std::size_t eol = out.find('\n', pos);
    if (eol == std::string::npos) eol = out.size();
    const std::string line = out.substr(pos, eol - pos);
    ChannelRecord head;
    if (std::size_t n = read_channel_head(line, head)) {
      head.message = line.substr(n);
      records.push_back(std::move(head));
    } else if (records.empty()) {
      throw std::runtime_error("not a channel line: " + line);
    } else {
      records.back().message += "\n" + line;
    }
    pos = eol + 1;
  }
  return records;
}

// The records as "<emoji> [<channel>] <LEVEL> <message>": the whole line
// but the call site.
inline std::vector<std::string> without_sites(const std::vector<ChannelRecord>& records) {
  std::vector<std::string> out;
  for (const ChannelRecord& r : records) out.push_back(r.emoji + " [" + r.channel + "] " + r.level + " " + r.message);
  return out;
}

inline std::string pipeline_info(const std::string& m) { return kPipelineEmoji + " [pipeline] INFO " + m; }
inline std::string pipeline_warning(const std::string& m) { return kPipelineEmoji + " [pipeline] WARNING " + m; }
inline std::string nova_warning(const std::string& m) { return kNovaEmoji + " [nova] WARNING " + m; }
inline std::string cli_info(const std::string& m) { return kCliEmoji + " [cli] INFO " + m; }
inline std::string cli_error(const std::string& m) { return kCliEmoji + " [cli] ERROR " + m; }

// A manifest entry: the agent and its reply file's path.
using ManifestAgents = std::vector<std::pair<std::string, std::string>>;

// Writes manifest.json in `jobs_dir` as prepare writes it.
inline void write_manifest(const std::string& jobs_dir, const ManifestAgents& agents) {
  base::Value manifest = base::Value::object();
  manifest["base"] = "main";
  manifest["platform"] = "github";
  manifest["files_reviewed"] = 1;
  manifest["agents"] = base::Value::array();
  for (const auto& [agent, output] : agents) {
    base::Value entry = base::Value::object();
    entry["agent"] = agent;
    entry["job_file"] = jobs_dir + "/" + agent + ".json";
    entry["output_file"] = output;
    manifest["agents"].push_back(std::move(entry));
  }
  zelvo::testing::write_file(jobs_dir + "/manifest.json", base::json_dumps_jobs(manifest));
}

// The reply file that prepare names for `agent` in `jobs_dir`.
inline std::string reply_file(const std::string& jobs_dir, const std::string& agent) {
  return jobs_dir + "/" + agent + "_output.json";
}

// Writes manifest.json in `jobs_dir` for the agents, in order, each with
// its reply_file.
inline void write_manifest_for(const std::string& jobs_dir, const std::vector<std::string>& agents) {
  ManifestAgents entries;
  for (const std::string& agent : agents) entries.emplace_back(agent, reply_file(jobs_dir, agent));
  write_manifest(jobs_dir, entries);
}

// Writes diff_by_file.json in `jobs_dir` from path -> section pairs.
inline void write_diff_map(const std::string& jobs_dir,
                           const std::vector<std::pair<std::string, std::string>>& sections) {
  base::Value map = base::Value::object();
  for (const auto& [path, section] : sections) map[path] = section;
  zelvo::testing::write_file(jobs_dir + "/diff_by_file.json", base::json_dumps_jobs(map));
}

// A finding item of a reviewer's reply.
inline base::Value finding_item(const std::string& file, int line, const std::string& issue,
                                const std::string& severity = "medium") {
  base::Value item = base::Value::object();
  item["file_path"] = file;
  item["line_number"] = line;
  if (!severity.empty()) item["severity"] = severity;
  item["category"] = "code-quality";
  item["issue"] = issue;
  item["suggestion"] = "Fix it.";
  item["confidence"] = 0.8;
  return item;
}

// The three-state envelope of a findings reply.
inline std::string findings_reply(const std::vector<base::Value>& items) {
  base::Value reply = base::Value::object();
  reply["status"] = "findings";
  reply["findings"] = base::Value::array();
  for (const base::Value& item : items) reply["findings"].push_back(item);
  return base::json_dumps_jobs(reply);
}

}  // namespace zelvo::skill::testing
