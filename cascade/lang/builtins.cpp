/*
 * Looks up built-in functions by name, forms A1 addresses, and decides which arguments an
 * aggregate can take column by column. The name tests upper-case their input and then scan the
 * table. aggregate_column_arg sorts an argument by its top node first, then by whether a column
 * occurs inside it, and only in the second case runs the kernel check, which itself uses the name
 * tests and the column search.
 */
#include "cascade/lang/builtins.hpp"

#include <algorithm>
#include <cstdint>

#include "base/decimal.hpp"
#include "cascade/lang/expr.hpp"
#include "cascade/lang/names.hpp"

namespace qw::cascade::lang {
namespace {

constexpr std::string_view kPositionalRefused =
    "positional cell/range reference inside a scoped kernel is unsupported — use whole-column structured "
    "refs ([:Col]) and promoted-sheet lookups";
constexpr std::string_view kNestedScopedRefused =
    "nested scoped aggregate inside a scoped kernel is forbidden (would read a whole column per row — O(N²))";

const BuiltinInfo* find_upper(std::string_view name) {
  const std::string upper = written_key(name);
  const auto i = builtin_index(upper);
  return i ? &kBuiltins[*i] : nullptr;
}

}  // namespace

std::optional<std::size_t> builtin_index(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kBuiltins.size(); ++i) {
    const std::string_view n = kBuiltins[i].name;
    // The length test must come first: table names are never empty, so equal lengths make name[0]
    // valid even when the caller passes an empty name.
    if (n.size() == name.size() && n[0] == name[0] && n == name) return i;
  }
  return std::nullopt;
}

bool is_builtin_function(std::string_view name) { return find_upper(name) != nullptr; }

bool is_aggregate_function(std::string_view name) {
  const BuiltinInfo* row = find_upper(name);
  return row != nullptr && row->aggregate;
}

std::string column_number_letters(std::uint64_t number) {
  if (number == 0) number = 1;
  // Sixteen letters are enough, since the largest 64-bit number needs 14.
  char buf[16];
  std::size_t len = 0;
  while (number > 0) {
    // Digits run from 1 to 26 with no zero, hence the minus one in both steps. For 28: 27 % 26 = 1
    // gives 'B', 27 / 26 = 1 leaves 1, which gives 'A'; reversed, "AB".
    buf[len++] = static_cast<char>('A' + (number - 1) % 26);
    number = (number - 1) / 26;
  }
  std::reverse(buf, buf + len);
  return std::string(buf, len);
}

std::string a1_address(std::uint32_t row_index, std::uint32_t col_index) {
  // Widened before adding one, so the largest 32-bit index does not wrap to 0.
  std::string out = column_number_letters(std::uint64_t{col_index} + 1);
  base::append_uint(out, std::uint64_t{row_index} + 1);
  return out;
}

bool contains_structured_ref(const Expr& e) {
  const bool finished = visit_preorder(e, [](const Expr& n) {
    switch (n.kind()) {
      case Expr::Kind::StructuredRef: return Walk::Stop;
      case Expr::Kind::Unary:
      case Expr::Kind::Binary:
      case Expr::Kind::Call:
      case Expr::Kind::DotCall: return Walk::Descend;
      default: return Walk::Skip;
    }
  });
  // The walk reports false only when a visitor stopped it, which here means a column was found.
  return !finished;
}

std::optional<std::string> check_scoped_kernel(const Expr& e) {
  // The first refusal in reading order (parents first, left to right).
  std::optional<std::string> refusal;
  visit_preorder(e, [&refusal](const Expr& n) {
    switch (n.kind()) {
      case Expr::Kind::Ref:
      case Expr::Kind::Range:
      case Expr::Kind::CrossSheetRef:
        refusal = std::string(kPositionalRefused);
        return Walk::Stop;
      case Expr::Kind::ScopedCall:
        refusal = std::string(kNestedScopedRefused);
        return Walk::Stop;
      case Expr::Kind::Call: {
        const auto& c = std::get<Expr::Call>(n.node);
        if (is_aggregate_function(c.name)) {
          // The arguments are searched before the walk enters them, so SUM([:Qty], A1) is refused
          // as a nested aggregate and not for its A1.
          for (const Expr& a : c.args) {
            if (contains_structured_ref(a)) {
              refusal = "nested aggregate '" + c.name +
                        "' over a column inside a scoped kernel is forbidden (would read a whole column per row — "
                        "O(N²))";
              return Walk::Stop;
            }
          }
        }
        // An aggregate without a column is still entered: SUM(A1:A3) is then refused for its
        // range.
        return Walk::Descend;
      }
      default:
        return Walk::Descend;
    }
  });
  return refusal;
}

AggregateArg aggregate_column_arg(const Expr& arg) {
  if (const auto* s = std::get_if<Expr::StructuredRef>(&arg.node)) {
    if (!s->this_row) return {AggregateArg::Column{s->col_name}};
    const std::string& n = s->display_name.empty() ? s->col_name : s->display_name;
    return {AggregateArg::Refused{"[" + n + "] is a this-row scalar in aggregate position — use [:" + n +
                                  "] for whole-column"}};
  }
  if (contains_structured_ref(arg)) {
    if (auto refusal = check_scoped_kernel(arg)) return {AggregateArg::Refused{std::move(*refusal)}};
    return {AggregateArg::Kernel{}};
  }
  // A lone scoped call also ends here, because contains_structured_ref does not look inside one;
  // the kernel check never sees it.
  return {AggregateArg::NotColumn{}};
}

}  // namespace qw::cascade::lang
