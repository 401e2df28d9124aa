// IF, IFERROR, IFNA, IFS, SWITCH, ISBLANK, ISNUMBER and TODAY. Every argument
// has been evaluated before the body runs; these bodies only choose.
#include <cstdint>
#include <string>

#include "cascade/eval/clock.hpp"
#include "cascade/eval/functions.hpp"
#include "cascade/eval/operators.hpp"

namespace qw::cascade::eval {
namespace {

// Picks one of the already computed arguments, or answers a question about a single value. IF,
// IFERROR and IFNA test for a range themselves and answer with the kRangeAsScalar error; the other
// choosing functions read through scalar_arg. An error in a condition, subject or candidate is
// returned as soon as it is reached, while one in a branch that is not chosen goes unnoticed.
// TODAY stands apart and depends only on the clock.
CellValue range_as_scalar_error() { return err(FormulaError::value(std::string(kRangeAsScalar))); }

// IF, IFERROR and IFNA see a range as the evaluator's range error.
CellValue value_or_range_error(const EvalValue& v) { return v.is_range() ? range_as_scalar_error() : v.scalar(); }

constexpr std::int64_t kSecondsPerDay = 86'400;
// The spreadsheet day number of the Unix epoch; whole days since the epoch are added to it.
constexpr double kUnixEpochDay = 25'569;

}  // namespace

namespace fn {

CellValue if_(Args& a, const Context*) {
  if (a[0].is_range()) return range_as_scalar_error();
  const CellValue& cond = a[0].scalar();
  if (cond.is_error()) return cond;
  auto b = to_bool(cond);
  if (!b) return err(std::move(b.error()));
  if (*b) return value_or_range_error(a[1]);
  if (a.size() > 2) return value_or_range_error(a[2]);
  // A false condition without a third argument gives FALSE, not an empty cell.
  return CellValue::boolean(false);
}

CellValue iferror(Args& a, const Context*) {
  // A range in first place counts as an error, so the fallback is returned for it as well.
  if (a[0].is_range() || a[0].scalar().is_error()) return value_or_range_error(a[1]);
  return a[0].scalar();
}

CellValue ifna(Args& a, const Context*) {
  CellValue v = value_or_range_error(a[0]);
  // Only the NA kind is replaced; other errors pass through unchanged.
  if (v.is_error() && v.as_error().kind() == FormulaError::Kind::NA) return value_or_range_error(a[1]);
  return v;
}

CellValue ifs(Args& a, const Context*) {
  if (a.size() % 2 != 0) return err(FormulaError::value("IFS requires pairs of (condition, value)"));
  for (std::size_t i = 0; i + 1 < a.size(); i += 2) {
    CellValue cond = scalar_arg(a, i);
    if (cond.is_error()) return cond;
    auto b = to_bool(cond);
    if (!b) return err(std::move(b.error()));
    // The first true condition wins, so errors in later conditions are not seen.
    if (*b) return scalar_arg(a, i + 1);
  }
  return err(FormulaError::na());
}

CellValue switch_(Args& a, const Context*) {
  CellValue subject = scalar_arg(a, 0);
  if (subject.is_error()) return subject;
  const std::size_t n = a.size();
  std::size_t i = 1;
  for (; i + 1 < n; i += 2) {
    CellValue candidate = scalar_arg(a, i);
    if (candidate.is_error()) return candidate;
    if (values_equal(candidate, subject)) return scalar_arg(a, i + 1);
  }
  // Subject plus whole pairs is an odd count, so an even one means a trailing default. With 4
  // arguments the loop tests position 1, stops at 3, and argument 3 is the default.
  if (n % 2 == 0) return scalar_arg(a, n - 1);
  return err(FormulaError::na());
}

CellValue isblank(Args& a, const Context*) {
  CellValue v = scalar_arg(a, 0);
  if (a[0].is_range()) return v;  // the argument message
  // An error value is not passed on here; it is tested like any other value.
  return CellValue::boolean(v.is_empty());
}

CellValue isnumber(Args& a, const Context*) {
  CellValue v = scalar_arg(a, 0);
  if (a[0].is_range()) return v;
  return CellValue::boolean(v.is_number());
}

CellValue today(Args&, const Context*) {
  const std::int64_t seconds = today_clock_seconds();
  if (seconds < 0) return CellValue::number(kUnixEpochDay);
  // The integer division drops the time of day: 172,805 seconds are 2 whole days, giving 25,571.
  return CellValue::number(static_cast<double>(seconds / kSecondsPerDay) + kUnixEpochDay);
}

}  // namespace fn
}  // namespace qw::cascade::eval
