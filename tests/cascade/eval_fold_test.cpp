/*
 * Checks the summing and max/min folds against references written out by hand, down to the sign of
 * zero. fold_sum is held to one fixed order of additions, since floating-point addition is not
 * associative and another order can change the last bits. fold_max and fold_min are held to an
 * order by blocks of eight, which settles which of two equal zeros survives and how NaN drops out.
 * The random inputs come from fixed seeds, so a failing round can be repeated.
 */
#include "cascade/eval/fold_kernel.hpp"
#include "cascade/eval/kernel_lanes.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <vector>
#include "tests/cascade/support/cell_values.hpp"

namespace qw::cascade::eval {
namespace {

using namespace test_support;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Tells -0.0 from +0.0, which == does not, and accepts two NaNs when their sign bits agree; NaN
// payloads are not compared.
bool same_bits(double a, double b) {
  return std::signbit(a) == std::signbit(b) && (a == b || (std::isnan(a) && std::isnan(b)));
}

// The combination order written out longhand, as an independent reference.
double reference_sum(const std::vector<double>& v) {
  double l[8] = {};
  // Element i goes to lane i % 8, so elements 0 and 8 meet before either meets element 1. Lanes
  // without an element stay +0.0.
  for (std::size_t i = 0; i < v.size(); ++i) l[i % 8] += v[i];
  return ((l[0] + l[1]) + (l[2] + l[3])) + ((l[4] + l[5]) + (l[6] + l[7]));
}

TEST(FoldSum, TenTimesPointOneIsExactlyOne) {
  std::vector<double> v(10, 0.1);
  double left_to_right = 0;
  for (double x : v) left_to_right += x;
  EXPECT_EQ(left_to_right, 0.9999999999999999);
  EXPECT_EQ(fold_sum(v), 1.0);
}

TEST(FoldSum, EmptyAndNegativeZeroGivePositiveZero) {
  EXPECT_TRUE(same_bits(fold_sum({}), 0.0));
  // The lane starts at +0.0, and +0.0 + -0.0 is +0.0, so the sign of the input is lost.
  std::vector<double> neg{-0.0};
  EXPECT_TRUE(same_bits(fold_sum(neg), 0.0));
}

TEST(FoldSum, TenValuesFollowTheFixedTree) {
  std::vector<double> x{1e16, 1.0, -1e16, 3.0, 0.5, 0.25, 1e-3, 7.0, 1.0, 2.0};
  double expected = (((x[0] + x[8]) + (x[1] + x[9])) + (x[2] + x[3])) +
                    ((x[4] + x[5]) + (x[6] + x[7]));
  EXPECT_TRUE(same_bits(fold_sum(x), expected));
}

TEST(FoldSum, MatchesReferenceForEveryTailLength) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> d(-1e6, 1e6);
  for (std::size_t n = 0; n < 40; ++n) {
    std::vector<double> v(n);
    // Factors from 10^-10 to 10^9 make the additions round, so a wrong order shows in the last
    // bits.
    for (auto& x : v) x = d(rng) * std::pow(10.0, static_cast<int>(rng() % 20) - 10);
    EXPECT_TRUE(same_bits(fold_sum(v), reference_sum(v))) << "n=" << n;
  }
}

TEST(FoldSum, InfinitiesAndNaNPropagate) {
  std::vector<double> a{1, kInf, 2};
  EXPECT_EQ(fold_sum(a), kInf);
  std::vector<double> b{1, kInf, -kInf};
  EXPECT_TRUE(std::isnan(fold_sum(b)));
}

// The block-and-running fold exactly as the kernel's contract states it.
double reference_extreme(const std::vector<double>& v, bool is_max) {
  auto op = [is_max](double a, double b) {
    // A NaN in b makes the comparison false and keeps a; a NaN in a gives way to b. Ties keep a,
    // hence the first zero wins.
    return (a != a || (is_max ? b > a : b < a)) ? b : a;
  };
  const double pad = is_max ? -kInf : kInf;
  double running = pad;
  for (std::size_t i = 0; i < v.size(); i += 8) {
    double x[8];
    for (std::size_t j = 0; j < 8; ++j) x[j] = i + j < v.size() ? v[i + j] : pad;
    double block = op(op(op(x[0], x[1]), op(x[2], x[3])), op(op(x[4], x[5]), op(x[6], x[7])));
    // A block of nothing but NaN leaves running at the infinity it started from.
    running = op(running, block);
  }
  return running;
}

TEST(FoldMaxMin, MatchReferenceOnAwkwardValues) {
  const double pool[] = {0.0, -0.0, kNaN, kInf, -kInf, 1.0, -1.0, 2.5, -2.5};
  std::mt19937_64 rng(11);
  for (int round = 0; round < 4000; ++round) {
    std::vector<double> v(rng() % 27);
    for (auto& x : v) x = pool[rng() % std::size(pool)];
    EXPECT_TRUE(same_bits(fold_max(v), reference_extreme(v, true))) << round;
    EXPECT_TRUE(same_bits(fold_min(v), reference_extreme(v, false))) << round;
  }
}

TEST(FoldMaxMin, EmptyListsGiveInfinities) {
  EXPECT_EQ(fold_max({}), -kInf);
  EXPECT_EQ(fold_min({}), kInf);
}

TEST(FoldMaxMin, NaNIsSkipped) {
  std::vector<double> v{3, kNaN, 5};
  EXPECT_EQ(fold_max(v), 5.0);
  EXPECT_EQ(fold_min(v), 3.0);
  std::vector<double> lead{kNaN, 2, 1};
  EXPECT_EQ(fold_max(lead), 2.0);
  EXPECT_EQ(fold_min(lead), 1.0);
}

TEST(FoldMaxMin, AllNaNGivesTheStartInfinity) {
  for (std::size_t n : {1u, 8u, 9u, 16u}) {
    std::vector<double> v(n, kNaN);
    EXPECT_EQ(fold_max(v), -kInf) << n;
    EXPECT_EQ(fold_min(v), kInf) << n;
  }
}

TEST(FoldMaxMin, FirstOfTwoEqualZerosWins) {
  std::vector<double> a{-0.0, 0.0};
  EXPECT_TRUE(same_bits(fold_max(a), -0.0));
  EXPECT_TRUE(same_bits(fold_min(a), -0.0));
  std::vector<double> b{0.0, -0.0};
  EXPECT_TRUE(same_bits(fold_max(b), 0.0));
  EXPECT_TRUE(same_bits(fold_min(b), 0.0));
  // Across blocks: the zero of the earlier block wins.
  std::vector<double> c(9, -1.0);
  c[1] = -0.0;
  c[8] = 0.0;
  EXPECT_TRUE(same_bits(fold_max(c), -0.0));
}

TEST(FoldMaxMin, MinimumOverSeveralBlocks) {
  std::vector<double> v{2, -7, 9, 4, 4, 4, 4, 4, 1};
  EXPECT_EQ(fold_min(v), -7.0);
  EXPECT_EQ(fold_max(v), 9.0);
  std::vector<double> inf{-kInf, -kInf};
  EXPECT_EQ(fold_max(inf), -kInf);
}

}  // namespace
}  // namespace qw::cascade::eval
