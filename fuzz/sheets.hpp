// The fixed sheets the formula targets parse and print against: a home sheet
// of 3 rows and 3 labelled columns, "Sheet2" (5 rows, two of three columns
// labelled), "My Sheet" (1 row, 1 column), "Q1" and a sheet registered
// without a layout. Built once, read only.
#pragma once

#include "cascade/lang/parse_context.hpp"
#include "cascade/lang/printer.hpp"

namespace qw::fuzz {

struct Sheets {
  Sheets();
  Sheets(const Sheets&) = delete;  // the contexts point into the object
  Sheets& operator=(const Sheets&) = delete;

  cascade::lang::SimpleLayout home;
  cascade::lang::SimpleLayoutMap layouts;
  cascade::lang::NameMap sheet_ids;
  cascade::lang::NameMap home_labels;
  cascade::lang::NameMap home_col_ids;
  cascade::lang::LabelsBySheet labels;
  cascade::lang::ParseContext parse;
  cascade::lang::PrintContext print;
};

const Sheets& sheets();

}  // namespace qw::fuzz
