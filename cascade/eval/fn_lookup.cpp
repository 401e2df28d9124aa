// VLOOKUP, HLOOKUP, XLOOKUP, INDEX and MATCH. Exact searches use
// values_equal; the approximate searches walk once from the top and stop at
// the first cell past the lookup value (no bisection).
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "cascade/eval/functions.hpp"
#include "cascade/eval/operators.hpp"

namespace qw::cascade::eval {
namespace {

// Finds where a lookup value sits in a range and returns a related cell, or the position itself
// for MATCH. A range is one list stored row by row with its row and column counts, so a cell lies
// at row * cols + column, and cell_at tests that index against the values really held. The
// approximate walks of VLOOKUP and MATCH rest on compare_for_lookup and give a meaningful answer
// only on data already in order. An error as lookup value is returned before anything is searched.
Ordering order_lookup_numbers(double x, double y) {
  if (x < y) return Ordering::Less;
  if (x > y) return Ordering::Greater;
  return Ordering::Equal;  // equal, or either is NaN
}

// The cell at a position, or #REF! when the position lies outside the values
// (a range whose dimensions promise more than it holds).
CellValue cell_at(const ArrayArg& t, std::uint64_t index) {
  if (index >= t.size()) return err(FormulaError::ref());
  return t[static_cast<std::size_t>(index)];
}

}  // namespace

// Tells where the cell lies relative to the lookup value: Less means the cell comes before it.
// Texts that read as numbers are compared as numbers, so a cell 5 against "7" is Less; other texts
// sort after all numbers, whichever side they are on.
Ordering compare_for_lookup(const CellValue& cell, const CellValue& lookup) {
  if (cell.is_number() && lookup.is_number()) return order_lookup_numbers(cell.as_number(), lookup.as_number());
  if (cell.is_number() && lookup.is_text()) {
    const auto n = numeric_text_value(lookup.as_text());
    if (!n) return Ordering::Less;  // numbers sort before texts
    // order_lookup_numbers would call a NaN Equal and end VLOOKUP's walk as a hit, so such a text
    // is ranked like one that is no number.
    if (std::isnan(*n)) return Ordering::Less;
    return order_lookup_numbers(cell.as_number(), *n);
  }
  if (cell.is_text() && lookup.is_number()) {
    const auto n = numeric_text_value(cell.as_text());
    if (!n) return Ordering::Greater;
    if (std::isnan(*n)) return Ordering::Greater;
    return order_lookup_numbers(*n, lookup.as_number());
  }
  if (cell.is_text() && lookup.is_text()) return compare_text_ascii_ci(cell.as_text(), lookup.as_text());
  // Pairs involving Empty, booleans or errors end here. Equal stops VLOOKUP's approximate walk on
  // that row, whereas MATCH walks on past it.
  return Ordering::Equal;
}

namespace fn {

CellValue vlookup(Args& a, const Context*) {
  CellValue lookup = scalar_arg(a, 0);
  if (lookup.is_error()) return lookup;
  ArrayArg table = array_arg(a, 1);
  auto col_number = number_arg(a, 2);
  if (!col_number) return err(std::move(col_number.error()));
  if (*col_number < 1) return value_error("VLOOKUP col_index must be >= 1");
  const std::uint32_t col = to_u32(*col_number);
  // A NaN column number passes the test above and converts to 0: no column.
  if (col == 0 || col > table.cols()) return err(FormulaError::ref());

  bool exact = false;
  if (a.size() > 3) {
    CellValue flag = scalar_arg(a, 3);
    if (flag.is_error()) return flag;
    // Only FALSE or the number 0 asks for an exact search; a missing flag or any other value
    // leaves the search approximate.
    exact = (flag.is_bool() && !flag.as_bool()) || (flag.is_number() && flag.as_number() == 0.0);
  }

  const std::uint64_t cols = table.cols();
  const std::uint32_t rows = table.rows();
  std::optional<std::uint32_t> found;
  for (std::uint32_t r = 0; r < rows; ++r) {
    // Computed in 64 bits because the product can outgrow 32: 70,000 rows of 70,000 columns make
    // 4,900,000,000 positions.
    const std::uint64_t first = std::uint64_t{r} * cols;
    // The row count may promise more than the list holds; rows without a stored first cell end the
    // search.
    if (first >= table.size()) break;
    const CellValue& head = table[static_cast<std::size_t>(first)];
    if (exact) {
      if (values_equal(head, lookup)) {
        found = r;
        break;
      }
      continue;
    }
    // With first cells 10, 20, 30 and the lookup value 25, rows 0 and 1 are Less and row 1 is
    // remembered; row 2 is Greater, so the answer is row 1. For the value 5, row 0 is already
    // Greater and nothing is found.
    const Ordering o = compare_for_lookup(head, lookup);
    if (o == Ordering::Less) {
      found = r;  // the last row seen so far that is not past the value
      continue;
    }
    if (o == Ordering::Equal) {
      found = r;
      break;
    }
    // Greater: the previous row, if any.
    found = r == 0 ? std::nullopt : std::optional<std::uint32_t>(r - 1);
    break;
  }
  if (!found) return err(FormulaError::na());
  // `found` counts from 0 and `col` from 1: row 1, column 2 of a three-column table is 1 * 3 + 1 =
  // 4.
  return cell_at(table, std::uint64_t{*found} * cols + (col - 1));
}

CellValue hlookup(Args& a, const Context*) {
  CellValue lookup = scalar_arg(a, 0);
  if (lookup.is_error()) return lookup;
  ArrayArg table = array_arg(a, 1);
  auto row_number = number_arg(a, 2);
  if (!row_number) return err(std::move(row_number.error()));
  if (*row_number < 1) return value_error("HLOOKUP row_index must be >= 1");
  const std::uint32_t row = to_u32(*row_number);
  if (row == 0 || row > table.rows()) return err(FormulaError::ref());
  // Always exact; the fourth argument is accepted and never read.
  const std::uint64_t cols = table.cols();
  // The first row is the first `cols` values of the list; the second test covers a list that holds
  // fewer than that.
  for (std::uint64_t c = 0; c < cols && c < table.size(); ++c) {
    if (values_equal(table[static_cast<std::size_t>(c)], lookup)) {
      // Goes down from the key by whole rows: key column 1, four columns and row 3 give 1 + 4 * 2
      // = 9.
      return cell_at(table, c + cols * (row - 1));
    }
  }
  return err(FormulaError::na());
}

CellValue xlookup(Args& a, const Context*) {
  CellValue lookup = scalar_arg(a, 0);
  if (lookup.is_error()) return lookup;
  ArrayArg keys = array_arg(a, 1);
  ArrayArg results = array_arg(a, 2);
  // Equal sizes let the position of a key be used directly in `results`.
  if (keys.size() != results.size()) {
    return value_error("XLOOKUP lookup_array and return_array must be the same shape");
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (values_equal(keys[i], lookup)) return results[i];
  }
  // The fallback is read only when no key matched, so an error in it does not disturb a successful
  // lookup.
  if (a.size() > 3) return scalar_arg(a, 3);
  return err(FormulaError::na());
}

CellValue index(Args& a, const Context*) {
  ArrayArg array = array_arg(a, 0);
  auto row_number = number_arg(a, 1);
  if (!row_number) return err(std::move(row_number.error()));
  if (*row_number < 0) return value_error("INDEX row_num must be >= 0");
  const std::uint32_t row = to_u32(*row_number);
  constexpr const char* kSlicing = "INDEX whole-row/column slicing not supported in v1";

  if (a.size() > 2) {
    auto col_number = number_arg(a, 2);
    if (!col_number) return err(std::move(col_number.error()));
    if (*col_number < 0) return value_error("INDEX col_num must be >= 0");
    const std::uint32_t col = to_u32(*col_number);
    // Row or column 0 would stand for a whole column or row, which is refused. The test also keeps
    // the subtractions below from wrapping around in unsigned arithmetic.
    if (row == 0 || col == 0) return value_error(kSlicing);
    if (row > array.rows() || col > array.cols()) return err(FormulaError::ref());
    // Row 2, column 3 of a four-column array is 1 * 4 + 2 = 6.
    return cell_at(array, std::uint64_t{row - 1} * array.cols() + (col - 1));
  }
  if (row == 0) return value_error(kSlicing);
  std::uint32_t length;
  // In a single row or a single column the one number given is the position along it, so it needs
  // no column count. A single cell takes the first branch with length 1.
  if (array.rows() == 1) {
    length = array.cols();
  } else if (array.cols() == 1) {
    length = array.rows();
  } else {
    return value_error("INDEX without col_num requires a 1D array");
  }
  if (row > length) return err(FormulaError::ref());
  return cell_at(array, row - 1);
}

CellValue match(Args& a, const Context*) {
  CellValue lookup = scalar_arg(a, 0);
  if (lookup.is_error()) return lookup;
  ArrayArg array = array_arg(a, 1);
  std::int32_t type = 1;
  if (a.size() > 2) {
    auto t = number_arg(a, 2);
    if (!t) return err(std::move(t.error()));
    type = to_i32(*t);
  }
  const std::size_t n = array.size();
  if (type == 0) {
    for (std::size_t i = 0; i < n; ++i) {
      if (values_equal(array[i], lookup)) return CellValue::number(static_cast<double>(i + 1));
    }
    return err(FormulaError::na());
  }
  if (type != 1 && type != -1) {
    return value_error(fmt::format("MATCH match_type must be -1, 0, or 1, got {}", type));
  }
  // Type 1 expects ascending values and stops at the first greater cell; type -1 expects
  // descending ones and stops at the first smaller cell.
  const Ordering stop = type == 1 ? Ordering::Greater : Ordering::Less;
  std::size_t i = 0;
  while (i < n && compare_for_lookup(array[i], lookup) != stop) ++i;
  // `i` is the number of cells before the stop, which is also the 1-based position of the last of
  // them: 10, 20, 30 with 25 and type 1 stops at index 2 and returns 2. Equal cells do not stop
  // the walk, so among duplicates the last one wins: 10, 20, 20, 30 with 20 returns 3. Zero means
  // that the first cell was already past the value or that the array is empty.
  if (i == 0) return err(FormulaError::na());
  return CellValue::number(static_cast<double>(i));
}

}  // namespace fn
}  // namespace qw::cascade::eval
