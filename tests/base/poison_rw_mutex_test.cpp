#include "base/poison_rw_mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace qw::base {
namespace {

TEST(PoisonRwMutex, ExceptionLeavingAWriteSectionPoisonsAndKeepsTheValue) {
  PoisonRwMutex<std::vector<int>> m;
  EXPECT_THROW(
      {
        auto g = m.write();
        g->push_back(1);
        throw std::runtime_error("cut short");
      },
      std::runtime_error);
  EXPECT_TRUE(m.is_poisoned());
  EXPECT_TRUE(m.read().was_poisoned());
  EXPECT_TRUE(m.write().was_poisoned());
  EXPECT_EQ(*m.read(), std::vector<int>{1});
  m.clear_poison();
  EXPECT_FALSE(m.read().was_poisoned());
}

TEST(PoisonRwMutex, ExceptionLeavingAReadSectionLeavesNoMark) {
  PoisonRwMutex<int> m(3);
  EXPECT_THROW(
      {
        auto g = m.read();
        throw std::runtime_error("reader fault");
      },
      std::runtime_error);
  EXPECT_FALSE(m.is_poisoned());
  EXPECT_FALSE(m.write().was_poisoned());
}

TEST(PoisonRwMutex, NormalAndCaughtSectionsLeaveNoMark) {
  PoisonRwMutex<int> m;
  {
    auto g = m.write();
    try {
      throw std::runtime_error("handled");
    } catch (const std::runtime_error&) {
      *g = 5;
    }
  }
  EXPECT_FALSE(m.is_poisoned());
  EXPECT_EQ(*m.read(), 5);
}

TEST(PoisonRwMutex, ReadersShareAndAWriterExcludesThem) {
  PoisonRwMutex<int> m(0);
  {
    auto r1 = m.read();
    auto r2 = m.read();  // a second reader does not wait for the first
    EXPECT_EQ(*r1 + *r2, 0);
  }
  std::atomic<bool> reader_done{false};
  std::thread reader;
  {
    auto w = m.write();
    reader = std::thread([&] {
      auto r = m.read();
      EXPECT_EQ(*r, 7);  // sees the whole write, never the value before it
      reader_done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(reader_done.load());
    *w = 7;
  }
  reader.join();
  EXPECT_TRUE(reader_done.load());
}

}  // namespace
}  // namespace qw::base
