#include "cascade/eval/memo.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <utility>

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

}  // namespace
}  // namespace qw::cascade::eval
