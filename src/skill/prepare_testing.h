// Test fixtures of the prepare phase, shared by its unit tests and its
// end-to-end tests: a repository whose working tree holds every kind of
// change, and a directory of agent definitions.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "base/testing.h"

namespace zelvo::skill::testing {

// "dir/été.txt"
inline const std::string kAccentedPath = "dir/\xc3\xa9t\xc3\xa9.txt";

// The diff map keys of make_review_repo's change, in git's order.
inline std::vector<std::string> review_repo_keys() {
  return {"a b/c d.txt", "added.txt", "crlf.txt", kAccentedPath, "gone.txt", "img.bin", "keep.txt", "new name.txt"};
}

// A repository with one commit on branch main and, in the working tree
// (staged, so that git diff against main sees added files), a change of
// every kind: a path with spaces modified, a file added, CR LF content
// modified, a non-ASCII path modified, a file removed, a binary file
// modified, a plain modification, and a rename (with a space in both names)
// with an edit.
inline void make_review_repo(const std::string& dir) {
  using zelvo::testing::run_git;
  using zelvo::testing::write_file;
  run_git(dir, {"init", "-q", "-b", "main"});
  write_file(dir + "/keep.txt", "one\ntwo\nthree\n");
  write_file(dir + "/crlf.txt", "alpha\r\nbeta\r\ngamma\r\n");
  write_file(dir + "/gone.txt", "bye\n");
  write_file(dir + "/old name.txt", "line 1\nline 2\nline 3\nline 4\nline 5\nline 6\n");
  write_file(dir + "/" + kAccentedPath, "caf\xc3\xa9\n");
  write_file(dir + "/img.bin", std::string("\x89PNG\0\0\x01\x02", 8));
  write_file(dir + "/a b/c d.txt", "first\n");
  run_git(dir, {"add", "-A"});
  run_git(dir, {"commit", "-q", "-m", "base"});

  write_file(dir + "/keep.txt", "one\nTWO\nthree\n");
  write_file(dir + "/crlf.txt", "alpha\r\nBETA\r\ngamma\r\n");
  std::remove((dir + "/gone.txt").c_str());
  std::remove((dir + "/old name.txt").c_str());
  write_file(dir + "/new name.txt", "line 1\nline 2\nline 3\nline 4\nline 5\nline six\n");
  write_file(dir + "/" + kAccentedPath, "caf\xc3\xa9 cr\xc3\xa8me\n");
  write_file(dir + "/img.bin", std::string("\x89PNG\0\0\x03\x04", 8));
  write_file(dir + "/a b/c d.txt", "first\nsecond\n");
  write_file(dir + "/added.txt", "fresh\n");
  run_git(dir, {"add", "-A"});
}

// Agent definitions kai, leo, nova (not a reviewer) and zara, in `dir`.
inline void write_agents(const std::string& dir) {
  for (const std::string name : {"kai", "leo", "nova", "zara"}) {
    zelvo::testing::write_file(dir + "/" + name + ".md", "---\nname: " + name +
                                                             "\nseverity_default: medium\n---\nYou are " + name +
                                                             ". Review the diff.\n");
  }
}

// What each review job's system prompt is for write_agents' agent `name`.
inline std::string agent_system_prompt(const std::string& name) {
  return "The code diff above is what you must review. You are " + name + ". Review the diff.";
}

}  // namespace zelvo::skill::testing
