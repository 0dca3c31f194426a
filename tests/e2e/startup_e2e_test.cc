// What the programs load before they need it: the dynamic loader's own
// account (LD_DEBUG=files) of every shared library a run maps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e_support.h"

namespace zelvo::e2e {
namespace {

TEST(Startup, HelpLoadsNoNetworkLibrary) {
  testing::TempDir home("home");
  const std::vector<std::pair<std::string, std::vector<std::string>>> runs = {
      {"desk_review", {"--help"}},
      {"desk_review", {"prepare", "--help"}},
      {"zelvo", {"--help"}},
  };
  for (const auto& [name, args] : runs) {
    SCOPED_TRACE(name + " " + args[0]);
    RunOptions options;
    options.env["HOME"] = home.path();
    options.env["LD_DEBUG"] = "files";
    auto r = run_program(name, args, options);
    ASSERT_TRUE(r.started) << r.start_error;
    // The loader's lines go to standard error, so the loader is known to
    // have reported at all.
    ASSERT_NE(r.err.find("file=libc.so.6"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("libcurl"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("libssl"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace zelvo::e2e
