/*
 * Checks the level-name table and the logger tree: lazy creation of ancestors, level inheritance,
 * handler delivery, the propagation cut-off and handler removal.
 */
#include "logging/diag.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logging/log.h"

namespace zelvo::logging::diag {
namespace {

TEST(Diag, LevelNames) {
  EXPECT_EQ(level_name(10), "DEBUG");
  EXPECT_EQ(level_name(50), "CRITICAL");
  EXPECT_EQ(level_name(7), "Level 7");
  Channel ch("t", "x", 20);  // building a channel loads the VERBOSE name
  EXPECT_EQ(level_name(5), "VERBOSE");
}

TEST(Diag, HierarchyLevelsHandlersAndPropagation) {
  Logger& root = get_logger("");
  Logger& parent = get_logger("dtest");
  Logger& child = get_logger("dtest.child.leaf");
  // Creating the leaf also created "dtest.child" as its parent.
  EXPECT_EQ(child.parent(), &get_logger("dtest.child"));
  EXPECT_EQ(&get_logger("dtest.child.leaf"), &child);
  EXPECT_EQ(child.effective_level(), root.effective_level());

  std::vector<std::string> at_parent, at_root;
  const int pid = parent.add_handler([&](const Record& r) { at_parent.push_back(r.logger_name + ":" + r.message); });
  const int rid = root.add_handler([&](const Record& r) { at_root.push_back(r.message); });

  parent.set_level(20);
  EXPECT_EQ(child.effective_level(), 20);
  // 10 is below the parent's 20, so neither handler sees it.
  child.log(10, "below");
  child.log(20, "info");
  parent.set_propagate(false);
  // The parent's own handler still gets it; only the root's is skipped.
  child.log(30, "stops at parent");
  parent.set_propagate(true);
  parent.remove_handler(pid);
  parent.remove_handler(pid);  // a second removal does nothing
  child.log(30, "root only");
  // The handlers and the level are undone because these loggers persist for the rest of the
  // process.
  root.remove_handler(rid);
  parent.set_level(NOTSET);

  EXPECT_EQ(at_parent, (std::vector<std::string>{"dtest.child.leaf:info", "dtest.child.leaf:stops at parent"}));
  EXPECT_EQ(at_root, (std::vector<std::string>{"info", "root only"}));
}

}  // namespace
}  // namespace zelvo::logging::diag
