#include "base/release.hpp"

#include <gtest/gtest.h>

#include <string>
#include <unordered_map>
#include <vector>

namespace {

// Large change sets free their biggest lists part way through; an emptied
// list that keeps its allocation holds that memory to the end.
TEST(Release, GivesTheContainersAllocationBack) {
  std::vector<int> numbers(100000, 7);
  std::string text(100000, 'x');
  std::unordered_map<std::string, std::string> names;
  for (int i = 0; i < 1000; ++i) names.emplace(std::to_string(i), "row");

  qw::base::release(numbers);
  qw::base::release(text);
  qw::base::release(names);

  EXPECT_TRUE(numbers.empty());
  EXPECT_EQ(numbers.capacity(), 0u);
  EXPECT_TRUE(text.empty());
  EXPECT_LT(text.capacity(), 100u);
  EXPECT_TRUE(names.empty());
  EXPECT_LT(names.bucket_count(), 100u);
}

}  // namespace
