// Short constructors for syntax trees.
#pragma once

#include <utility>

#include "cascade/lang/expr.hpp"

namespace qw::test_support::expr_builders {

using cascade::lang::BinaryOp;
using cascade::lang::Expr;

inline Expr n(double v) { return Expr::number(v); }
inline Expr bin(BinaryOp op, Expr a, Expr b) { return Expr::binary(op, std::move(a), std::move(b)); }

}  // namespace qw::test_support::expr_builders
