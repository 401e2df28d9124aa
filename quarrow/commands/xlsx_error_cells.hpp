// The pass over a saved workbook that gives formula cells the cached result
// the workbook writer cannot store itself: an error or boolean result as an
// error or boolean cell, and a text, error or boolean result of an array
// formula, which the writer stores only as a number.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quarrow/error.hpp"

namespace qw::app::commands {

// One formula cell whose stored result is to change.
struct XlsxCachedResult {
  enum class Kind : std::uint8_t {
    Error,       // an ordinary formula stored with a text result that is an error
    Bool,        // the same, its text result "1" or "0" a boolean
    ArrayText,   // an array formula stored with the number 0 whose result is `text`
    ArrayError,  // the same, its result the error `text`
    ArrayBool,   // the same, its result the boolean `text` ("1" or "0")
  };
  std::uint32_t row = 0;
  std::uint32_t col = 0;
  Kind kind = Kind::Error;
  std::string text;  // the array formula's result; nothing for Error and Bool
  friend bool operator<(const XlsxCachedResult& a, const XlsxCachedResult& b) {
    return a.row != b.row ? a.row < b.row : a.col < b.col;
  }
};

// Rewrites the worksheet parts of the saved file that hold such cells:
// `by_sheet[i]` lists those of sheet i + 1 in the part's order (by row, then
// column). A cell the part does not hold as written is left as it is.
[[nodiscard]] QwResult<void> xlsx_fix_cached_results(const std::string& path,
                                                     const std::vector<std::vector<XlsxCachedResult>>& by_sheet);

}  // namespace qw::app::commands
