// The registry of running solve calls.
#include "quarrow/state/solve_registry.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>


namespace qw::app::state {
namespace {

TEST(StateSolveRegistry, CallIdsAreDistinctAndRising) {
  CallId a = mint_call_id();
  CallId b = mint_call_id();
  EXPECT_GE(a, 1u);
  EXPECT_GT(b, a);

  std::vector<std::thread> threads;
  std::vector<std::vector<CallId>> minted(4);
  for (auto& out : minted) {
    threads.emplace_back([&out] {
      for (int i = 0; i < 500; ++i) out.push_back(mint_call_id());
    });
  }
  for (auto& t : threads) t.join();
  std::set<CallId> all;
  for (const auto& out : minted) all.insert(out.begin(), out.end());
  EXPECT_EQ(all.size(), 2000u);
}

TEST(StateSolveRegistry, RegisterTwiceSharesOneFlag) {
  SolveDispatch d;
  CancelFlag first = d.register_call(7);
  CancelFlag second = d.register_call(7);
  EXPECT_EQ(first, second);
  EXPECT_FALSE(first->load());
  EXPECT_TRUE(d.cancel(7));
  EXPECT_TRUE(second->load());
}

TEST(StateSolveRegistry, CancelOfAnUnknownOrUnregisteredIdIsFalse) {
  SolveDispatch d;
  EXPECT_FALSE(d.cancel(1));
  CancelFlag f = d.register_call(1);
  d.unregister_call(1);
  EXPECT_FALSE(d.cancel(1));
  EXPECT_FALSE(f->load());  // the solve's own share outlives the entry and stays unset
}

TEST(StateSolveRegistry, ANewerCallUnderTheSameKeyPreemptsTheOlder) {
  SolveDispatch d;
  CancelFlag first = d.register_call_preempting(1, "viewport:s1");
  CancelFlag other = d.register_call_preempting(3, "viewport:s2");
  CancelFlag second = d.register_call_preempting(2, "viewport:s1");
  EXPECT_TRUE(first->load());
  EXPECT_FALSE(second->load());
  EXPECT_FALSE(other->load());  // another key is untouched

  // The first call's end leaves the key with the second call.
  d.unregister_call(1);
  CancelFlag third = d.register_call_preempting(4, "viewport:s1");
  EXPECT_TRUE(second->load());
  EXPECT_FALSE(third->load());

  // Unregistering the holder frees the key: the next call preempts nobody.
  d.unregister_call(4);
  d.unregister_call(2);
  CancelFlag fifth = d.register_call_preempting(5, "viewport:s1");
  EXPECT_FALSE(fifth->load());
  EXPECT_TRUE(d.cancel(5));
}

TEST(StateSolveRegistry, ReRegisteringUnderItsOwnKeyDoesNotCancel) {
  SolveDispatch d;
  CancelFlag f = d.register_call_preempting(9, "k");
  CancelFlag again = d.register_call_preempting(9, "k");
  EXPECT_EQ(f, again);
  EXPECT_FALSE(f->load());
}

TEST(StateSolveRegistry, APreemptedCallThatAlreadyEndedIsNotRevived) {
  SolveDispatch d;
  CancelFlag first = d.register_call_preempting(1, "k");
  d.unregister_call(1);  // removes the key with it
  (void)d.register_call_preempting(2, "k");
  EXPECT_FALSE(first->load());
  EXPECT_FALSE(d.cancel(1));
}

TEST(StateSolveRegistry, ACancelBetweenAcceptAndTaskStartIsKept) {
  SolveDispatch d;
  AcceptedCall cells = d.register_new_call();
  AcceptedCall viewport = d.register_new_call();
  EXPECT_NE(cells.id, viewport.id);
  EXPECT_FALSE(cells.flag->load());
  // The user interface cancels both before their tasks run.
  EXPECT_TRUE(d.cancel(cells.id));
  EXPECT_TRUE(d.cancel(viewport.id));
  // Each task registers its id again and sees the cancel.
  EXPECT_TRUE(d.register_call(cells.id)->load());
  EXPECT_TRUE(d.register_call_preempting(viewport.id, "viewport:s1")->load());
}

TEST(StateSolveRegistry, CancelAllSetsEveryFlagAndKeepsTheEntries) {
  SolveDispatch d;
  d.cancel_all();  // nothing registered: nothing happens
  CancelFlag a = d.register_call(1);
  CancelFlag b = d.register_call_preempting(2, "k");
  d.cancel_all();
  EXPECT_TRUE(a->load());
  EXPECT_TRUE(b->load());
  EXPECT_TRUE(d.cancel(1));
  EXPECT_TRUE(d.cancel(2));
}

}  // namespace
}  // namespace qw::app::state
