// Fold kernels: the one place where the engine reduces a list of doubles to a
// sum, a minimum or a maximum.
//
// Every sum, minimum and maximum the formula engine produces goes through these
// three functions, so a total is bit-for-bit the same wherever it is computed
// from the same list of numbers. The combination order is fixed:
//
//  * fold_sum adds element i into accumulator i % 8 (in increasing i) and then
//    combines ((l0 + l1) + (l2 + l3)) + ((l4 + l5) + (l6 + l7)).
//  * fold_max / fold_min take the list in blocks of eight (the last one padded
//    with -inf / +inf), reduce each block as a balanced tree and fold the block
//    results into a running value that starts at -inf / +inf. A NaN operand is
//    skipped in favour of a number; of two equal operands the first wins, so
//    max(-0, +0) is -0.
//
// Empty lists give +0 (sum), -inf (max) and +inf (min); callers decide what an
// empty list means to them. The kernels allocate nothing and read the list
// once; they are pure and may run on any number of threads.
#pragma once

#include <span>

namespace qw::cascade::eval {

double fold_sum(std::span<const double> values) noexcept;
double fold_max(std::span<const double> values) noexcept;
double fold_min(std::span<const double> values) noexcept;

}  // namespace qw::cascade::eval
