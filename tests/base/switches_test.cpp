#include "base/switches.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace qw::base::switches {
namespace {

// Each switch answers to its own variable only, is on for any value (the
// empty one included), and keeps its first answer for the process.
TEST(Switches, EachIsOnWhenItsOwnVariableIsPresentAndKeepsItsFirstAnswer) {
  struct Case {
    Switch s;
    const char* name;
  };
  const Case cases[] = {
      {Switch::KernelLanesOff, "QW_KERNEL_LANES_OFF"},
      {Switch::ScanToSlabOff, "QW_SCAN_TO_SLAB_OFF"},
      {Switch::ParallelScanOff, "QW_PARALLEL_SCAN_OFF"},
      {Switch::FastRoadsOff, "QW_FAST_ROADS_OFF"},
      {Switch::RowBlocksOff, "QW_ROW_BLOCKS_OFF"},
      {Switch::BulkWriteOff, "QW_BULK_WRITE_OFF"},
      {Switch::SolveReadReuseOff, "QW_SOLVE_READ_REUSE_OFF"},
      {Switch::ViewportReuseOff, "QW_VIEWPORT_REUSE_OFF"},
      {Switch::NewFilePageSizeOff, "QW_NEW_FILE_PAGE_SIZE_OFF"},
      {Switch::WatchWakeOff, "QW_WATCH_WAKE_OFF"},
      {Switch::BusyPollOff, "QW_BUSY_POLL_OFF"},
      {Switch::MarkupOrderKeptOff, "QW_MARKUP_ORDER_KEPT_OFF"},
  };
  std::optional<std::string> saved[std::size(cases)];
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    if (const char* v = std::getenv(cases[i].name)) saved[i] = v;
    ::unsetenv(cases[i].name);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(env_name(c.s), c.name);
    EXPECT_FALSE(read_env(c.s));
    ::setenv(c.name, "", 1);
    EXPECT_TRUE(read_env(c.s));
    for (const Case& other : cases) {
      if (other.s != c.s) {
        EXPECT_FALSE(read_env(other.s)) << other.name;
      }
    }
    ::setenv(c.name, "0", 1);
    EXPECT_TRUE(read_env(c.s));
    // Nothing in this binary asked before: the first answer is read now.
    EXPECT_TRUE(on(c.s));
    ::unsetenv(c.name);
    EXPECT_FALSE(read_env(c.s));
    EXPECT_TRUE(on(c.s));
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    if (saved[i]) ::setenv(cases[i].name, saved[i]->c_str(), 1);
  }
}

}  // namespace
}  // namespace qw::base::switches
