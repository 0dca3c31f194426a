// paired_timer: times a command against a reference command, as whole
// processes, in alternating (paired) runs.
//
//   paired_timer [--runs N] [--fresh DIR]... [--stdout FILE] -- CMD ARGS... -- REF ARGS...
//
// Each of the N rounds (default 11) runs CMD, then REF (the order swaps
// every round). Before each run, every --fresh DIR is emptied (created when
// missing), untimed. Standard input is /dev/null; standard output goes to
// FILE (truncated before each run; default /dev/null), standard error to
// /dev/null. A run that fails ends the tool with status 1.
//
// Prints one line of key=value fields:
//   cmd_ms ref_ms   median wall-clock times in milliseconds
//   ratio           median of the rounds' cmd/ref time ratios
//   cmd_rss_kb ref_rss_kb   largest peak resident set size of any run
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Run {
  double ms = 0;
  long rss_kb = 0;
};

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "paired_timer: %s\n", message.c_str());
  std::exit(1);
}

void make_fresh(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  for (const auto& entry : fs::directory_iterator(dir, ec)) fs::remove_all(entry.path(), ec);
  if (ec) die("cannot empty " + dir + ": " + ec.message());
}

Run run_once(const std::vector<std::string>& argv, const std::string& out_path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) die("cannot run " + argv[0] + ": " + std::strerror(rc));
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) < 0) die("wait4 failed");
  const auto end = std::chrono::steady_clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(argv[0] + " failed");
  return {std::chrono::duration<double, std::milli>(end - start).count(), usage.ru_maxrss};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 11;
  std::vector<std::string> fresh;
  std::string out_path = "/dev/null";
  int i = 1;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    const std::string opt = argv[i];
    if (i + 1 >= argc) die("missing value for " + opt);
    if (opt == "--runs") runs = std::max(1, std::atoi(argv[++i]));
    else if (opt == "--fresh") fresh.emplace_back(argv[++i]);
    else if (opt == "--stdout") out_path = argv[++i];
    else die("unknown option " + opt);
  }
  std::vector<std::string> cmd, ref;
  std::vector<std::string>* into = nullptr;
  for (; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) {
      into = into == nullptr ? &cmd : &ref;
      continue;
    }
    if (into == nullptr) die("usage: paired_timer [options] -- CMD... -- REF...");
    into->emplace_back(argv[i]);
  }
  if (cmd.empty() || ref.empty()) die("usage: paired_timer [options] -- CMD... -- REF...");

  std::vector<double> cmd_ms, ref_ms, ratios;
  long cmd_rss = 0, ref_rss = 0;
  for (int round = 0; round < runs; ++round) {
    Run c, r;
    for (int k = 0; k < 2; ++k) {
      const bool cmd_turn = (k == 0) == (round % 2 == 0);
      for (const std::string& dir : fresh) make_fresh(dir);
      (cmd_turn ? c : r) = run_once(cmd_turn ? cmd : ref, out_path);
    }
    cmd_ms.push_back(c.ms);
    ref_ms.push_back(r.ms);
    ratios.push_back(c.ms / std::max(r.ms, 1e-3));
    cmd_rss = std::max(cmd_rss, c.rss_kb);
    ref_rss = std::max(ref_rss, r.rss_kb);
  }
  std::printf("cmd_ms=%.2f ref_ms=%.2f ratio=%.2f cmd_rss_kb=%ld ref_rss_kb=%ld\n", median(cmd_ms), median(ref_ms),
              median(ratios), cmd_rss, ref_rss);
  return 0;
}
