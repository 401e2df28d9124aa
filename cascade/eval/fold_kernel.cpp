#include "cascade/eval/fold_kernel.hpp"

#include <cstddef>
#include <limits>

namespace qw::cascade::eval {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// b when a is NaN or b is strictly larger; a otherwise (first of equals wins).
inline double max2(double a, double b) noexcept { return (a != a || b > a) ? b : a; }
inline double min2(double a, double b) noexcept { return (a != a || b < a) ? b : a; }

// The block-and-running fold above picks, of all non-NaN values, the first one
// that is maximal (minimal), or the start infinity when there is none: max2 and
// min2 are associative with NaN as their identity, and the padding infinities
// never displace a value. So the value can be found with eight independent
// lanes in any order; the only values that compare equal with different bits
// are -0 and +0, and when the extreme is a zero the first zero of the list is
// the answer.
template <bool kMax>
double fold_extreme(std::span<const double> values) noexcept {
  constexpr double start = kMax ? -kInf : kInf;
  const double* p = values.data();
  const std::size_t n = values.size();
  const std::size_t full = n - n % 8;
  double acc[8] = {start, start, start, start, start, start, start, start};
  // The accumulators are never NaN: a NaN element fails the comparison.
  for (std::size_t i = 0; i < full; i += 8) {
    for (std::size_t j = 0; j < 8; ++j) {
      const double x = p[i + j];
      if constexpr (kMax) {
        acc[j] = x > acc[j] ? x : acc[j];
      } else {
        acc[j] = x < acc[j] ? x : acc[j];
      }
    }
  }
  for (std::size_t i = full; i < n; ++i) {
    const double x = p[i];
    if constexpr (kMax) {
      acc[0] = x > acc[0] ? x : acc[0];
    } else {
      acc[0] = x < acc[0] ? x : acc[0];
    }
  }
  double best = acc[0];
  for (std::size_t j = 1; j < 8; ++j) best = kMax ? max2(best, acc[j]) : min2(best, acc[j]);
  if (best == 0.0) {
    for (std::size_t i = 0; i < n; ++i) {
      if (p[i] == 0.0) return p[i];
    }
  }
  return best;
}

}  // namespace

double fold_sum(std::span<const double> values) noexcept {
  const double* p = values.data();
  const std::size_t n = values.size();
  const std::size_t full = n - n % 8;
  double l0 = 0.0, l1 = 0.0, l2 = 0.0, l3 = 0.0, l4 = 0.0, l5 = 0.0, l6 = 0.0, l7 = 0.0;
  for (std::size_t i = 0; i < full; i += 8) {
    l0 += p[i + 0];
    l1 += p[i + 1];
    l2 += p[i + 2];
    l3 += p[i + 3];
    l4 += p[i + 4];
    l5 += p[i + 5];
    l6 += p[i + 6];
    l7 += p[i + 7];
  }
  // The last incomplete group goes to l0, l1, ... in turn.
  const std::size_t rest = n - full;
  if (rest > 0) l0 += p[full + 0];
  if (rest > 1) l1 += p[full + 1];
  if (rest > 2) l2 += p[full + 2];
  if (rest > 3) l3 += p[full + 3];
  if (rest > 4) l4 += p[full + 4];
  if (rest > 5) l5 += p[full + 5];
  if (rest > 6) l6 += p[full + 6];
  return ((l0 + l1) + (l2 + l3)) + ((l4 + l5) + (l6 + l7));
}

double fold_max(std::span<const double> values) noexcept {
  return fold_extreme<true>(values);
}

double fold_min(std::span<const double> values) noexcept {
  return fold_extreme<false>(values);
}

}  // namespace qw::cascade::eval
