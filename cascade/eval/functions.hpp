// The bodies of the 50 built-in functions, grouped by family, and the
// matching rules that more than one body shares: criteria (the *IF and *IFS
// functions) and the ordering of approximate lookups.
//
// Bodies are reached through call_builtin (dispatch.hpp); they are declared
// here so the dispatcher can attach them by table row and tests can reach the
// matching rules directly.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "cascade/eval/dispatch.hpp"
#include "cascade/eval/operators.hpp"

namespace qw::cascade::eval {

// ------------------------------------------------------- shared by the bodies

inline CellValue err(FormulaError e) { return CellValue::error(std::move(e)); }
inline CellValue value_error(std::string_view message) { return err(FormulaError::value(std::string(message))); }

// A number as a count or position: truncated toward zero, NaN as 0, clamped
// to the type's range.
std::int32_t to_i32(double d);
std::uint32_t to_u32(double d);
std::uint64_t to_u64(double d);

// ------------------------------------------------------------------ criteria

enum class CriteriaOp : std::uint8_t { Lt, Lte, Gt, Gte, Eq, Neq };

struct Criterion {
  CriteriaOp op = CriteriaOp::Eq;
  CellValue operand;
};

enum class CriteriaOrder : std::uint8_t { Less, Equal, Greater, Incomparable };

// A criterion value (not an error) as a test: "", "=", "<>", ">5", "apple" ...
Criterion parse_criteria(const CellValue& value);
CriteriaOrder compare_for_criteria(const CellValue& cell, const CellValue& operand);
// Whether a visited cell (neither Empty nor an error) passes the criterion.
bool criterion_matches(const Criterion& c, const CellValue& cell);

// ------------------------------------------------------------------- lookups

// Orders a table cell against the lookup value for approximate searches;
// pairings that cannot be ordered compare Equal.
Ordering compare_for_lookup(const CellValue& cell, const CellValue& lookup);

// -------------------------------------------------------------------- bodies

namespace fn {

// criteria
CellValue sumif(Args& a, const Context* c);
CellValue countif(Args& a, const Context* c);
CellValue averageif(Args& a, const Context* c);
CellValue sumifs(Args& a, const Context* c);
CellValue countifs(Args& a, const Context* c);
CellValue averageifs(Args& a, const Context* c);

// numeric
CellValue sum(Args& a, const Context* c);
CellValue min(Args& a, const Context* c);
CellValue max(Args& a, const Context* c);
CellValue average(Args& a, const Context* c);
CellValue count(Args& a, const Context* c);
CellValue round(Args& a, const Context* c);
CellValue roundup(Args& a, const Context* c);
CellValue rounddown(Args& a, const Context* c);
CellValue int_(Args& a, const Context* c);
CellValue floor(Args& a, const Context* c);
CellValue ceiling(Args& a, const Context* c);
CellValue mround(Args& a, const Context* c);
CellValue abs(Args& a, const Context* c);
CellValue sqrt(Args& a, const Context* c);
CellValue mod(Args& a, const Context* c);
CellValue power(Args& a, const Context* c);
CellValue sumproduct(Args& a, const Context* c);
CellValue aggregate(Args& a, const Context* c);

// lookup
CellValue vlookup(Args& a, const Context* c);
CellValue hlookup(Args& a, const Context* c);
CellValue xlookup(Args& a, const Context* c);
CellValue index(Args& a, const Context* c);
CellValue match(Args& a, const Context* c);

// text
CellValue concat(Args& a, const Context* c);
CellValue textjoin(Args& a, const Context* c);
CellValue left(Args& a, const Context* c);
CellValue right(Args& a, const Context* c);
CellValue mid(Args& a, const Context* c);
CellValue len(Args& a, const Context* c);
CellValue trim(Args& a, const Context* c);
CellValue upper(Args& a, const Context* c);
CellValue lower(Args& a, const Context* c);
CellValue substitute(Args& a, const Context* c);
CellValue find(Args& a, const Context* c);
CellValue text(Args& a, const Context* c);
CellValue value(Args& a, const Context* c);

// logical and information
CellValue if_(Args& a, const Context* c);
CellValue iferror(Args& a, const Context* c);
CellValue ifna(Args& a, const Context* c);
CellValue ifs(Args& a, const Context* c);
CellValue switch_(Args& a, const Context* c);
CellValue isblank(Args& a, const Context* c);
CellValue isnumber(Args& a, const Context* c);
CellValue today(Args& a, const Context* c);

}  // namespace fn
}  // namespace qw::cascade::eval
