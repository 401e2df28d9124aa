#include "base/poison_mutex.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace qw::base {
namespace {

TEST(PoisonMutex, NormalSectionsLeaveNoMark) {
  PoisonMutex<int> m(1);
  {
    auto g = m.lock();
    EXPECT_FALSE(g.was_poisoned());
    *g = 2;
  }
  EXPECT_FALSE(m.is_poisoned());
  EXPECT_EQ(*m.lock(), 2);
}

TEST(PoisonMutex, ExceptionLeavingASectionPoisonsAndKeepsTheValue) {
  PoisonMutex<std::vector<int>> m;
  EXPECT_THROW(
      {
        auto g = m.lock();
        g->push_back(1);
        throw std::runtime_error("cut short");
      },
      std::runtime_error);
  EXPECT_TRUE(m.is_poisoned());
  {
    auto g = m.lock();  // locking still works; the guard reports the mark
    EXPECT_TRUE(g.was_poisoned());
    EXPECT_EQ(*g, std::vector<int>{1});
  }
  EXPECT_TRUE(m.is_poisoned());  // the mark stays until the owner clears it
  m.clear_poison();
  EXPECT_FALSE(m.lock().was_poisoned());
}

TEST(PoisonMutex, ExceptionCaughtInsideTheSectionDoesNotPoison) {
  PoisonMutex<int> m;
  {
    auto g = m.lock();
    try {
      throw std::runtime_error("handled");
    } catch (const std::runtime_error&) {
      *g = 5;
    }
  }
  EXPECT_FALSE(m.is_poisoned());
}

// A guard taken during unwinding (in a destructor) and released normally
// must not blame its own section for the exception already in flight.
TEST(PoisonMutex, SectionRunDuringUnwindingDoesNotPoison) {
  PoisonMutex<std::string> m;
  struct Cleanup {
    PoisonMutex<std::string>* m;
    ~Cleanup() {
      auto g = m->lock();
      *g = "cleaned";
    }
  };
  try {
    Cleanup c{&m};
    throw std::runtime_error("outer");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(m.is_poisoned());
  EXPECT_EQ(*m.lock(), "cleaned");
}

TEST(PoisonMutex, MovedGuardReleasesOnceWithoutMark) {
  PoisonMutex<int> m;
  auto take = [&m] { return m.lock(); };
  {
    auto g = take();
    auto g2 = std::move(g);
    *g2 = 3;
  }
  EXPECT_FALSE(m.is_poisoned());
  EXPECT_EQ(*m.lock(), 3);
}

}  // namespace
}  // namespace qw::base
