#include "cascade/eval/memo.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <utility>
#include <vector>

namespace qw::cascade::eval {
namespace {

using engine::CellId;
using lang::CellValue;

// The memo must behave as a plain map from id to value whatever the mix of
// dense rows, far rows that spill, huge row numbers and exotic ids.
TEST(Memo, BehavesAsAMapUnderRandomOperations) {
  std::mt19937_64 rng(1);
  for (int round = 0; round < 20; ++round) {
    Memo m;
    std::map<std::uint64_t, double> ref;
    auto random_id = [&]() -> CellId {
      switch (rng() % 7) {
        case 0: return CellId::exotic(rng() % 50);
        case 1: return CellId::framed(rng() % 8, rng() % 5000);
        case 2: return CellId::framed(rng() % 20000, rng() % 3);
        case 3: return CellId::framed(rng() % 3, 0xFFFFFFF0u + rng() % 5);
        case 4: return CellId::framed(rng() % 4, 100000 - (rng() % 20000));
        case 5: return CellId::framed(rng() % 4, 12000 - rng() % 12000);  // filled in reverse
        default: return CellId::framed(rng() % 4, rng() % 200);
      }
    };
    for (int i = 0; i < 5000; ++i) {
      CellId id = random_id();
      switch (rng() % 4) {
        case 0:
          ASSERT_EQ(m.erase(id), ref.erase(id.value) == 1);
          break;
        case 1: {
          double d = static_cast<double>(rng() % 1000);
          ASSERT_EQ(m.insert_or_assign(id, CellValue::number(d)), ref.insert_or_assign(id.value, d).second);
          break;
        }
        case 2: {
          CellValue& v = m[id];
          auto it = ref.find(id.value);
          if (it == ref.end()) {
            ASSERT_TRUE(v.is_empty());  // operator[] inserts Empty
            v = CellValue::number(-1);
            ref[id.value] = -1;
          } else {
            ASSERT_EQ(v.as_number(), it->second);
          }
          break;
        }
        default: {
          const CellValue* v = std::as_const(m).find(id);
          auto it = ref.find(id.value);
          ASSERT_EQ(v != nullptr, it != ref.end());
          if (v) {
            ASSERT_EQ(v->as_number(), it->second);
          }
        }
      }
      ASSERT_EQ(m.size(), ref.size());
    }
    std::size_t seen = 0;
    m.for_each([&](CellId id, const CellValue& v) {
      ++seen;
      auto it = ref.find(id.value);
      ASSERT_NE(it, ref.end());
      EXPECT_EQ(v.as_number(), it->second);
    });
    EXPECT_EQ(seen, ref.size());
    m.clear();
    EXPECT_TRUE(m.empty());
    EXPECT_EQ(m.find(CellId::framed(0, 0)), nullptr);
  }
}

// A column read whole: the held rows below the bound, in row order, as
// finding each row would give them, whether the memo has spilled or not, and
// no further once the callback says stop.
TEST(Memo, ColumnWalkGivesTheHeldRowsInOrder) {
  auto by_find = [](const Memo& m, std::uint32_t slot, std::uint32_t rows) {
    std::vector<std::pair<std::uint32_t, double>> out;
    for (std::uint32_t r = 0; r < rows; ++r) {
      if (const CellValue* v = m.find(CellId::framed(slot, r))) out.emplace_back(r, v->as_number());
    }
    return out;
  };
  auto by_walk = [](const Memo& m, std::uint32_t slot, std::uint32_t rows, std::size_t stop_after) {
    std::vector<std::pair<std::uint32_t, double>> out;
    m.for_each_in_column(slot, rows, [&](std::uint32_t r, const CellValue& v) {
      out.emplace_back(r, v.as_number());
      return out.size() < stop_after;
    });
    return out;
  };
  Memo m;
  m.reserve_column(2, 200);
  for (std::uint32_t r : {0u, 1u, 63u, 64u, 65u, 127u, 128u, 150u, 199u}) {
    m.insert_or_assign(CellId::framed(2, r), CellValue::number(r));
  }
  m.insert_or_assign(CellId::framed(3, 5), CellValue::number(-5));  // another column
  m.erase(CellId::framed(2, 1));
  struct Case {
    std::uint32_t slot, rows;
  };
  for (const Case c : {Case{2, 200}, Case{2, 65}, Case{2, 64}, Case{2, 1}, Case{2, 0}, Case{2, 5000}, Case{3, 10},
                       Case{9, 10}}) {
    SCOPED_TRACE(testing::Message() << "slot " << c.slot << " rows " << c.rows);
    EXPECT_EQ(by_walk(m, c.slot, c.rows, SIZE_MAX), by_find(m, c.slot, c.rows));
  }
  EXPECT_EQ(by_walk(m, 2, 200, 3), (std::vector<std::pair<std::uint32_t, double>>{{0, 0}, {63, 63}, {64, 64}}));

  // A row far past the column spills; the walk still gives it in its place.
  m.insert_or_assign(CellId::framed(2, 70000), CellValue::number(70000));
  m.insert_or_assign(CellId::framed(2, 140), CellValue::number(140));
  const auto spilled = by_walk(m, 2, 80000, SIZE_MAX);
  EXPECT_EQ(spilled, by_find(m, 2, 80000));
  EXPECT_EQ(spilled.back(), (std::pair<std::uint32_t, double>{70000, 70000}));
  EXPECT_EQ(by_walk(m, 2, 80000, 2).size(), 2u);
}

}  // namespace
}  // namespace qw::cascade::eval
