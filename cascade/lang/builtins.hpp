// The table of the 50 built-in spreadsheet functions and the name tests built
// on it.
//
// The table here is the one list of names, argument limits, aggregate and
// purity flags in the system. The evaluator attaches the function bodies by row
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
  // Its value depends on its arguments' values alone: no range or column
  // to fold, no lookup into cells, no clock. The solver evaluates such a
  // call without reading a cell on its behalf.
  bool pure = false;
};

inline constexpr bool kFuture = true;

// The three kinds of row: a fold over ranges and columns, a function of its
// arguments' values alone, and one that reads more (cells it looks up, the
// clock).
constexpr BuiltinInfo fold_row(std::string_view name, std::uint32_t min_args, std::optional<std::uint32_t> max_args,
                               bool future = false) {
  return {name, min_args, max_args, true, future, false};
}
constexpr BuiltinInfo pure_row(std::string_view name, std::uint32_t min_args, std::optional<std::uint32_t> max_args,
                               bool future = false) {
  return {name, min_args, max_args, false, future, true};
}
constexpr BuiltinInfo reads_row(std::string_view name, std::uint32_t min_args, std::optional<std::uint32_t> max_args,
                                bool future = false) {
  return {name, min_args, max_args, false, future, false};
}

inline constexpr std::size_t kBuiltinCount = 50;

inline constexpr std::optional<std::uint32_t> kNoMax = std::nullopt;

// The rows in their fixed order; evaluator bodies are indexed the same way.
inline constexpr std::array<BuiltinInfo, kBuiltinCount> kBuiltins = {{
    fold_row("SUM", 0, kNoMax),
    pure_row("IF", 2, 3),
    pure_row("ROUND", 2, 2),
    pure_row("FLOOR", 2, 2),
    pure_row("CEILING", 2, 2),
    fold_row("MIN", 0, kNoMax),
    fold_row("MAX", 0, kNoMax),
    fold_row("AVERAGE", 0, kNoMax),
    fold_row("COUNT", 0, kNoMax),
    pure_row("CONCAT", 0, kNoMax, kFuture),
    reads_row("VLOOKUP", 3, 4),
    reads_row("XLOOKUP", 3, 4, kFuture),
    reads_row("HLOOKUP", 3, 4),
    reads_row("INDEX", 2, 3),
    reads_row("MATCH", 2, 3),
    pure_row("IFERROR", 2, 2),
    fold_row("SUMIF", 2, 3),
    fold_row("COUNTIF", 2, 2),
    fold_row("AVERAGEIF", 2, 3),
    fold_row("SUMIFS", 3, kNoMax),
    pure_row("LEFT", 1, 2),
    pure_row("RIGHT", 1, 2),
    pure_row("TRIM", 1, 1),
    pure_row("ABS", 1, 1),
    pure_row("SQRT", 1, 1),
    pure_row("MOD", 2, 2),
    pure_row("ROUNDUP", 2, 2),
    pure_row("ROUNDDOWN", 2, 2),
    pure_row("INT", 1, 1),
    pure_row("MROUND", 2, 2),
    pure_row("POWER", 2, 2),
    fold_row("SUMPRODUCT", 1, kNoMax),
    fold_row("COUNTIFS", 2, kNoMax),
    fold_row("AVERAGEIFS", 3, kNoMax),
    pure_row("MID", 3, 3),
    pure_row("LEN", 1, 1),
    pure_row("UPPER", 1, 1),
    pure_row("LOWER", 1, 1),
    pure_row("SUBSTITUTE", 3, 4),
    pure_row("FIND", 2, 3),
    pure_row("TEXT", 2, 2),
    pure_row("VALUE", 1, 1),
    pure_row("TEXTJOIN", 3, kNoMax, kFuture),
    pure_row("IFS", 2, kNoMax, kFuture),
    pure_row("SWITCH", 3, kNoMax, kFuture),
    pure_row("IFNA", 2, 2, kFuture),
    pure_row("ISBLANK", 1, 1),
    pure_row("ISNUMBER", 1, 1),
    reads_row("TODAY", 0, 0),
    fold_row("AGGREGATE", 3, kNoMax, kFuture),
}};

// What every row must hold, checked as the table compiles: an upper-case
// ASCII name found once, limits in order, and no fold marked pure.
consteval bool builtin_rows_hold() {
  for (std::size_t i = 0; i < kBuiltins.size(); ++i) {
    const BuiltinInfo& row = kBuiltins[i];
    if (row.name.empty() || (row.pure && row.aggregate)) return false;
    if (row.max_args && *row.max_args < row.min_args) return false;
    for (const char c : row.name) {
      if (c < 'A' || c > 'Z') return false;
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (kBuiltins[j].name == row.name) return false;
    }
  }
  return true;
}
static_assert(builtin_rows_hold(), "a built-in row breaks the table's rules");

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
