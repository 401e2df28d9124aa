// A warning any peer can cause at will: one line per interval, and the next
// line let through tells how many were held back.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

#include "base/log.hpp"
#include "base/log_throttle.hpp"

namespace qw::base::log {
namespace {

using namespace std::chrono_literals;

TEST(LogThrottle, OneLinePerIntervalAndTheHeldBackOnesAreCounted) {
  LogThrottle throttle(10s);
  const auto t0 = LogThrottle::Clock::time_point{} + 1h;
  struct Step {
    std::chrono::milliseconds at;
    std::optional<std::uint64_t> admitted;
  };
  const std::vector<Step> steps = {
      {0ms, 0},     {1ms, std::nullopt}, {9999ms, std::nullopt}, {10000ms, 2}, {10001ms, std::nullopt},
      {25000ms, 1}, {40000ms, 0},
  };
  for (const Step& s : steps) EXPECT_EQ(throttle.admit(t0 + s.at), s.admitted) << s.at.count();
}

TEST(LogThrottle, TheWarningTellsWhatWasHeldBack) {
  ScopedTestSink sink;
  LogThrottle throttle(1h);
  for (int i = 0; i < 3; ++i) warn_throttled(throttle, "t", "peer {} left", i);
  EXPECT_EQ(sink.lines(), (std::vector<std::string>{"WARN t: peer 0 left"}));

  // Lines held back an interval ago are told with the next one.
  sink.sink().clear();
  LogThrottle earlier(1h);
  const auto long_ago = LogThrottle::Clock::now() - 2h;
  ASSERT_EQ(earlier.admit(long_ago), 0u);
  ASSERT_EQ(earlier.admit(long_ago + 1ms), std::nullopt);
  ASSERT_EQ(earlier.admit(long_ago + 2ms), std::nullopt);
  warn_throttled(earlier, "t", "peer {} left", 9);
  EXPECT_EQ(sink.lines(), (std::vector<std::string>{"WARN t: peer 9 left (2 more like it since the last one)"}));
}

}  // namespace
}  // namespace qw::base::log
