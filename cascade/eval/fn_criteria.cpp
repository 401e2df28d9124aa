// SUMIF, COUNTIF, AVERAGEIF, SUMIFS, COUNTIFS, AVERAGEIFS and the criteria
// they share. A criterion is parsed once per call; each criteria range is
// walked once, position by position.
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/decimal.hpp"
#include "base/try.hpp"
#include "base/unicode.hpp"
#include "cascade/eval/fold_kernel.hpp"
#include "cascade/eval/functions.hpp"
#include "cascade/eval/operators.hpp"

namespace qw::cascade::eval {
namespace {


// Evaluates the conditional sums, counts and averages. parse_criteria turns the criterion argument
// into an operator and an operand, visit tests one cell against it, and the numbers beside matched
// cells are gathered into one list that fold_sum reduces at the end; the counting functions keep a
// counter instead. Equality is decided by values_equal, the ordering operators by
// compare_for_criteria, where a NaN on either side is Incomparable. Errors travel up as unexpected
// values, and the bodies in fn turn them into the resulting cell.
CriteriaOrder order_numbers(double x, double y) {
  if (x != x || y != y) return CriteriaOrder::Incomparable;
  if (x < y) return CriteriaOrder::Less;
  if (x > y) return CriteriaOrder::Greater;
  return CriteriaOrder::Equal;
}

// The criterion argument: a range there is the argument message, an error
// value is the result.
[[nodiscard]] std::expected<Criterion, FormulaError> criterion_arg(const Args& args, std::size_t i) {
  CellValue v = scalar_arg(args, i);
  // The error has to leave here: parse_criteria wraps whatever is not text as an Eq operand, and
  // an error would become something to search for.
  if (v.is_error()) return std::unexpected(v.as_error());
  return parse_criteria(v);
}

// One criteria cell: an error ends the function; Empty never matches.
enum class Visit { Match, NoMatch };
[[nodiscard]] std::expected<Visit, FormulaError> visit(const Criterion& c, const CellValue& cell) {
  if (cell.is_error()) return std::unexpected(cell.as_error());
  // Decided before the operator is looked at, so a "<>" criterion skips blank cells too: "<>5"
  // over 5, blank, 7 matches only the 7.
  if (cell.is_empty()) return Visit::NoMatch;
  return criterion_matches(c, cell) ? Visit::Match : Visit::NoMatch;
}

// A matched cell's partner: numbers are collected, an error ends the
// function, anything else is skipped.
[[nodiscard]] std::expected<void, FormulaError> take_partner(const CellValue& p, std::vector<double>& out) {
  if (p.is_number()) {
    out.push_back(p.as_number());
  } else if (p.is_error()) {
    return std::unexpected(p.as_error());
  }
  // A skipped partner adds nothing to `out`, so it does not count in the divisor of an average
  // either.
  return {};
}

// SUMIF and AVERAGEIF share everything but the final step.
[[nodiscard]] std::expected<std::vector<double>, FormulaError> single_criterion_partners(const Args& args) {
  ArrayArg range = array_arg(args, 0);
  QW_ASSIGN_OR_RETURN(auto crit, criterion_arg(args, 1));
  // Without a third argument the tested range is its own partner, and the matched cells themselves
  // are collected.
  ArrayArg sum_range = args.size() > 2 ? array_arg(args, 2) : array_arg(args, 0);
  std::vector<double> out;
  const std::size_t partners = sum_range.size();
  for (std::size_t i = 0; i < range.size(); ++i) {
    QW_ASSIGN_OR_RETURN(auto v, visit(crit, range[i]));
    // The partner range may be shorter than the criteria range. With 5 criteria cells and 3
    // partners, matches at positions 3 and 4 contribute nothing, yet those cells are still visited
    // and an error in them still ends the function.
    if (v == Visit::Match && i < partners) {
      QW_TRY(take_partner(sum_range[i], out));
    }
  }
  return out;
}

// One criteria range with its parsed criterion. scan_pairs indexes all ranges with the same
// position and checks no bounds, so whoever builds the list must first make sure the ranges are
// equally long.
struct Pair {
  ArrayArg range;
  Criterion criterion;
};

// Walks every position of the pairs' ranges; `on_match(j)` is called for a
// position every pair accepts. Every pair is examined at every position, so
// an error anywhere in a criteria range ends the function.
template <typename OnMatch>
[[nodiscard]] std::expected<void, FormulaError> scan_pairs(const std::vector<Pair>& pairs, std::size_t positions,
                                             OnMatch&& on_match) {
  for (std::size_t j = 0; j < positions; ++j) {
    // Stays true only if no pair rejects the position. A rejection does not leave the inner loop,
    // because the remaining pairs may still hold an error that must be reported.
    bool all = true;
    for (const Pair& p : pairs) {
      QW_ASSIGN_OR_RETURN(auto v, visit(p.criterion, p.range[j]));
      if (v == Visit::NoMatch) all = false;
    }
    if (all) {
      // An error from the callback ends the scan as well. So an error partner at an earlier
      // position is reported before a criteria error at a later one, while at the same position
      // the criteria cells come first.
      QW_TRY(on_match(j));
    }
  }
  return {};
}

// SUMIFS and AVERAGEIFS: the sum/average range, then (range, criterion) pairs.
[[nodiscard]] std::expected<std::vector<double>, FormulaError> multi_criteria_partners(const Args& args, std::string_view name,
                                                                         std::string_view range_word) {
  // One range plus whole pairs is an odd count: 5 arguments are the range and two pairs, 4 leave a
  // criterion missing.
  if (args.size() % 2 == 0) {
    return std::unexpected(FormulaError::value(
        fmt::format("{} requires pairs of (range, criteria) after the {} range", name, range_word)));
  }
  ArrayArg sum_range = array_arg(args, 0);
  std::vector<Pair> pairs;
  pairs.reserve(args.size() / 2);
  for (std::size_t i = 1; i + 1 < args.size(); i += 2) {
    ArrayArg r = array_arg(args, i);
    // Equal sizes are what lets one position j address the partner range and each criteria range.
    if (r.size() != sum_range.size()) {
      return std::unexpected(FormulaError::value(
          fmt::format("{} criteria range must be the same shape as {} range", name, range_word)));
    }
    QW_ASSIGN_OR_RETURN(auto crit, criterion_arg(args, i + 1));
    pairs.push_back(Pair{std::move(r), std::move(crit)});
  }
  std::vector<double> out;
  // `out` is filled by reference while the scan runs, in range order; it is used only once the
  // scan is known to have succeeded.
  auto scanned = scan_pairs(pairs, sum_range.size(), [&](std::size_t j) { return take_partner(sum_range[j], out); });
  QW_TRY(scanned);
  return out;
}

// Averages the collected partners. An empty list, from no match or from matches whose partners are
// not numbers, gives #DIV/0! before the division is reached.
CellValue mean_or_div0(const std::vector<double>& xs) {
  if (xs.empty()) return err(FormulaError::div_zero());
  return CellValue::number(fold_sum(xs) / static_cast<double>(xs.size()));
}

}  // namespace

// ------------------------------------------------------------ matching rules

Criterion parse_criteria(const CellValue& value) {
  // Numbers, booleans and Empty carry no operator to parse and are compared for equality as they
  // are.
  if (!value.is_text()) return Criterion{CriteriaOp::Eq, value};
  const std::string_view t = base::unicode::trim(value.as_text());
  CriteriaOp op;
  std::string_view rest;
  // The two-character operators have to be tried before the one-character ones; otherwise ">=5"
  // would be taken as ">" with the operand "=5".
  if (t.size() >= 2 && t.starts_with(">=")) {
    op = CriteriaOp::Gte, rest = t.substr(2);
  } else if (t.size() >= 2 && t.starts_with("<=")) {
    op = CriteriaOp::Lte, rest = t.substr(2);
  } else if (t.size() >= 2 && t.starts_with("<>")) {
    op = CriteriaOp::Neq, rest = t.substr(2);
  } else if (!t.empty() && t[0] == '<') {
    op = CriteriaOp::Lt, rest = t.substr(1);
  } else if (!t.empty() && t[0] == '=') {
    op = CriteriaOp::Eq, rest = t.substr(1);
  } else if (!t.empty() && t[0] == '>') {
    op = CriteriaOp::Gt, rest = t.substr(1);
  } else {
    // No operator: the whole text as written, untrimmed.
    return Criterion{CriteriaOp::Eq, value};
  }
  // Trimmed a second time so that blanks after the operator do not matter: "> 5" and ">5" give the
  // same criterion.
  rest = base::unicode::trim(rest);
  // An operand that reads as a number becomes one, which decides how cells are compared later:
  // ">=10" holds the number 10, ">=abc" the text "abc".
  if (auto n = base::parse_decimal(rest)) return Criterion{op, CellValue::number(*n)};
  return Criterion{op, CellValue::text(std::string(rest))};
}

// Orders a cell against an operand for <, <=, > and >=. A text cell is read as a number when the
// operand is one: "12" against 10 is Greater, "abc" against 10 is Incomparable. The reverse is not
// done, so a number cell against a text operand is Incomparable, and so is a boolean cell.
CriteriaOrder compare_for_criteria(const CellValue& cell, const CellValue& operand) {
  if (cell.is_number() && operand.is_number()) return order_numbers(cell.as_number(), operand.as_number());
  if (cell.is_text() && operand.is_number()) {
    const auto n = numeric_text_value(cell.as_text());
    if (!n) return CriteriaOrder::Incomparable;
    return order_numbers(*n, operand.as_number());
  }
  if (cell.is_text() && operand.is_text()) {
    switch (compare_text_ascii_ci(cell.as_text(), operand.as_text())) {
      case Ordering::Less:
        return CriteriaOrder::Less;
      case Ordering::Equal:
        return CriteriaOrder::Equal;
      case Ordering::Greater:
        return CriteriaOrder::Greater;
    }
  }
  return CriteriaOrder::Incomparable;
}

// Eq and Neq are settled by values_equal alone; the other operators go through
// compare_for_criteria. Incomparable satisfies none of those four, so a cell "abc" matches neither
// "<5" nor ">=5", although it can match "<>5".
bool criterion_matches(const Criterion& c, const CellValue& cell) {
  switch (c.op) {
    case CriteriaOp::Eq:
      return values_equal(cell, c.operand);
    case CriteriaOp::Neq:
      return !values_equal(cell, c.operand);
    default:
      break;
  }
  const CriteriaOrder o = compare_for_criteria(cell, c.operand);
  switch (c.op) {
    case CriteriaOp::Lt:
      return o == CriteriaOrder::Less;
    case CriteriaOp::Lte:
      return o == CriteriaOrder::Less || o == CriteriaOrder::Equal;
    case CriteriaOp::Gt:
      return o == CriteriaOrder::Greater;
    case CriteriaOp::Gte:
      return o == CriteriaOrder::Greater || o == CriteriaOrder::Equal;
    default:
      return false;
  }
}

// -------------------------------------------------------------------- bodies

namespace fn {

// An error in the partner range matters only beside a matched cell; next to an unmatched one it is
// not looked at.
CellValue sumif(Args& a, const Context*) {
  auto xs = single_criterion_partners(a);
  if (!xs) return err(std::move(xs.error()));
  return CellValue::number(fold_sum(*xs));
}

CellValue averageif(Args& a, const Context*) {
  auto xs = single_criterion_partners(a);
  if (!xs) return err(std::move(xs.error()));
  return mean_or_div0(*xs);
}

// Counts matched cells of whatever type, since no partner is collected. A bad criterion is
// reported before the first cell is visited.
CellValue countif(Args& a, const Context*) {
  ArrayArg range = array_arg(a, 0);
  auto crit = criterion_arg(a, 1);
  if (!crit) return err(std::move(crit.error()));
  double n = 0;
  for (const CellValue& cell : range.values()) {
    auto v = visit(*crit, cell);
    if (!v) return err(std::move(v.error()));
    if (*v == Visit::Match) n += 1;
  }
  return CellValue::number(n);
}

// The range to add up comes first here, while SUMIF takes it as the optional third argument.
CellValue sumifs(Args& a, const Context*) {
  auto xs = multi_criteria_partners(a, "SUMIFS", "sum");
  if (!xs) return err(std::move(xs.error()));
  return CellValue::number(fold_sum(*xs));
}

CellValue averageifs(Args& a, const Context*) {
  auto xs = multi_criteria_partners(a, "AVERAGEIFS", "avg");
  if (!xs) return err(std::move(xs.error()));
  return mean_or_div0(*xs);
}

// There is no partner range, so the arguments are pairs only and their count must be even. The
// first pair's range sets the size the others must have and the number of positions scanned.
CellValue countifs(Args& a, const Context*) {
  if (a.size() % 2 != 0) return value_error("COUNTIFS requires pairs of (range, criteria)");
  std::vector<Pair> pairs;
  pairs.reserve(a.size() / 2);
  for (std::size_t i = 0; i + 1 < a.size(); i += 2) {
    ArrayArg r = array_arg(a, i);
    if (!pairs.empty() && r.size() != pairs.front().range.size()) {
      return value_error("COUNTIFS criteria ranges must be the same shape");
    }
    auto crit = criterion_arg(a, i + 1);
    if (!crit) return err(std::move(crit.error()));
    pairs.push_back(Pair{std::move(r), std::move(*crit)});
  }
  double n = 0;
  // The callback cannot fail, but scan_pairs passes its result to QW_TRY, so it returns an
  // expected; the type is spelled out because `return {}` gives nothing to deduce it from.
  auto scanned = scan_pairs(pairs, pairs.front().range.size(), [&](std::size_t) -> std::expected<void, FormulaError> {
    n += 1;
    return {};
  });
  if (!scanned) return err(std::move(scanned.error()));
  return CellValue::number(n);
}

}  // namespace fn
}  // namespace qw::cascade::eval
