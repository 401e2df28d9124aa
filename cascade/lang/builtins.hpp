// The table of the 50 built-in spreadsheet functions and the name tests built
// on it.
//
// The table here is the one list of names, argument limits and aggregate
// flags in the system. The evaluator attaches the function bodies by row
// index (`builtin_index`), so rows never move; the dispatch by exact
// upper-case name is a linear scan of the 50 rows, in table order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace qw::cascade::lang {

struct Expr;

// One row of the built-in table (without its body).
struct BuiltinInfo {
  std::string_view name;                 // upper case, ASCII letters only
  std::uint32_t min_args;                // smallest argument count accepted
  std::optional<std::uint32_t> max_args; // none: no upper limit
  bool aggregate;                        // arguments are ranges/columns to fold
  // Newer than the workbook file format's first function list: a workbook
  // formula must store it as "_xlfn." + name, or spreadsheets show #NAME?.
  bool future = false;
};

inline constexpr std::size_t kBuiltinCount = 50;

inline constexpr std::optional<std::uint32_t> kNoMax = std::nullopt;

// The rows in their fixed order; evaluator bodies are indexed the same way.
inline constexpr std::array<BuiltinInfo, kBuiltinCount> kBuiltins = {{
    {"SUM", 0, kNoMax, true},
    {"IF", 2, 3, false},
    {"ROUND", 2, 2, false},
    {"FLOOR", 2, 2, false},
    {"CEILING", 2, 2, false},
    {"MIN", 0, kNoMax, true},
    {"MAX", 0, kNoMax, true},
    {"AVERAGE", 0, kNoMax, true},
    {"COUNT", 0, kNoMax, true},
    {"CONCAT", 0, kNoMax, false, true},
    {"VLOOKUP", 3, 4, false},
    {"XLOOKUP", 3, 4, false, true},
    {"HLOOKUP", 3, 4, false},
    {"INDEX", 2, 3, false},
    {"MATCH", 2, 3, false},
    {"IFERROR", 2, 2, false},
    {"SUMIF", 2, 3, true},
    {"COUNTIF", 2, 2, true},
    {"AVERAGEIF", 2, 3, true},
    {"SUMIFS", 3, kNoMax, true},
    {"LEFT", 1, 2, false},
    {"RIGHT", 1, 2, false},
    {"TRIM", 1, 1, false},
    {"ABS", 1, 1, false},
    {"SQRT", 1, 1, false},
    {"MOD", 2, 2, false},
    {"ROUNDUP", 2, 2, false},
    {"ROUNDDOWN", 2, 2, false},
    {"INT", 1, 1, false},
    {"MROUND", 2, 2, false},
    {"POWER", 2, 2, false},
    {"SUMPRODUCT", 1, kNoMax, true},
    {"COUNTIFS", 2, kNoMax, true},
    {"AVERAGEIFS", 3, kNoMax, true},
    {"MID", 3, 3, false},
    {"LEN", 1, 1, false},
    {"UPPER", 1, 1, false},
    {"LOWER", 1, 1, false},
    {"SUBSTITUTE", 3, 4, false},
    {"FIND", 2, 3, false},
    {"TEXT", 2, 2, false},
    {"VALUE", 1, 1, false},
    {"TEXTJOIN", 3, kNoMax, false, true},
    {"IFS", 2, kNoMax, false, true},
    {"SWITCH", 3, kNoMax, false, true},
    {"IFNA", 2, 2, false, true},
    {"ISBLANK", 1, 1, false},
    {"ISNUMBER", 1, 1, false},
    {"TODAY", 0, 0, false},
    {"AGGREGATE", 3, kNoMax, true, true},
}};

// Row index of the function whose name equals `name` byte for byte (letter
// case matters: "sum" is not found). Linear scan in table order with a length
// test first; allocates nothing.
std::optional<std::size_t> builtin_index(std::string_view name) noexcept;

// True when `name`, upper-cased with the full Unicode mapping, is one of the
// 50 names.
bool is_builtin_function(std::string_view name);

// True when `name`, upper-cased the same way, names a row with the aggregate
// flag (SUM, MIN, MAX, AVERAGE, COUNT, SUMIF, COUNTIF, AVERAGEIF, SUMIFS,
// SUMPRODUCT, COUNTIFS, AVERAGEIFS, AGGREGATE).
bool is_aggregate_function(std::string_view name);

// The A1 address of a 0-based row and column index: "B7" for (6, 1).
std::string a1_address(std::uint32_t row_index, std::uint32_t col_index);

// Column letters of a 1-based column number in bijective base 26 (1 "A",
// 26 "Z", 27 "AA"); 0 is treated as 1.
std::string column_number_letters(std::uint64_t number);

// What kind of argument a scoped or whole-column aggregate was given.
struct AggregateArg {
  struct Column {
    std::string col_name;  // a whole-column [:Col]
    bool operator==(const Column&) const = default;
  };
  struct Kernel {  // an expression over columns that passed the kernel check
    bool operator==(const Kernel&) const = default;
  };
  struct NotColumn {  // names no column; evaluated as a plain value
    bool operator==(const NotColumn&) const = default;
  };
  struct Refused {
    std::string message;  // the caller turns it into #VALUE!
    bool operator==(const Refused&) const = default;
  };
  std::variant<Column, Kernel, NotColumn, Refused> v;

  bool operator==(const AggregateArg&) const = default;
};

// Classifies one argument of an aggregate: [:Col] is Column; [Col] is refused
// as a this-row scalar; another expression naming a column is Kernel when it
// passes `check_scoped_kernel`, else Refused with the check's text; anything
// else is NotColumn. Never fails.
AggregateArg aggregate_column_arg(const Expr& arg);

// True when a structured reference occurs in `e`, looking through unary
// operands, binary operands and the arguments of calls and keyed lookups;
// references, ranges, cross-sheet references and scoped calls count as false.
bool contains_structured_ref(const Expr& e);

// The scoped-kernel check: the refusal message for the first shape that
// cannot be evaluated per row (a positional reference, an aggregate over a
// column, a nested scoped call), or none when the expression passes.
std::optional<std::string> check_scoped_kernel(const Expr& e);

}  // namespace qw::cascade::lang
