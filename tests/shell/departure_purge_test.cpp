// The memory purge after clients leave: one for each departure, also while
// other clients are still served, and one for every departure that comes
// while a purge is still waiting for the main loop.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

#include "tests/shell/support/running_shell.hpp"

namespace qw::shell {
namespace {

using test_support::json_at;
using test_support::LineClient;
using test_support::RunningShell;

constexpr auto kHang = std::chrono::seconds(60);  // only a hang reaches it

class DeparturePurgeTest : public ::testing::Test {
 protected:
  std::unique_ptr<LineClient> served_client() {
    auto c = std::make_unique<LineClient>(shell_.socket_path());
    EXPECT_TRUE(json_at(c->call(1, "ping", R"({"message":"here"})"), "resolved"));
    return c;
  }
  // Closes the client and returns once the program heard it leave.
  void leave(std::unique_ptr<LineClient>& c) {
    c.reset();
    ++left_;
    ASSERT_TRUE(shell_.app().departure_purge().wait_departures(left_, kHang));
  }
  // Returns once the main loop ran every task posted before this call.
  void drain_loop() {
    auto done = std::make_shared<std::promise<void>>();
    auto ran = done->get_future();
    ASSERT_TRUE(shell_.app().loop().post([done] { done->set_value(); }));
    ASSERT_EQ(ran.wait_for(kHang), std::future_status::ready);
  }
  std::uint64_t purges() { return shell_.app().departure_purge().purges(); }

  RunningShell shell_;
  std::uint64_t left_ = 0;
};

TEST_F(DeparturePurgeTest, DeparturesTogetherShareOnePurge) {
  // A client that leaves while others stay is purged for: the others (the
  // user's window among them) may stay connected for as long as the program
  // runs.
  auto a = served_client();
  auto b = served_client();
  auto c = served_client();
  leave(a);
  drain_loop();
  EXPECT_EQ(purges(), 1u);
  leave(b);
  drain_loop();
  EXPECT_EQ(purges(), 2u);
  leave(c);
  drain_loop();
  EXPECT_EQ(purges(), 3u);

  // Clients come and go while the main loop is busy: the purge the first of
  // them asked for serves them all.
  std::promise<void> gate;
  std::shared_future<void> released = gate.get_future().share();
  ASSERT_TRUE(shell_.app().loop().post([released] { released.wait(); }));
  for (int i = 0; i < 3; ++i) {
    auto passing = std::make_unique<LineClient>(shell_.socket_path());
    leave(passing);
  }
  gate.set_value();
  drain_loop();
  EXPECT_EQ(purges(), 4u);

  // Once that purge ran, the next departure asks again.
  auto d = served_client();
  leave(d);
  drain_loop();
  EXPECT_EQ(purges(), 5u);
  EXPECT_EQ(shell_.app().departure_purge().departures(), left_);
}

}  // namespace
}  // namespace qw::shell
