/*
 * Fills the sheet tables once, then points the parse and print contexts at them. The contexts hold
 * addresses of sibling members, so they are usable only while the object lives.
 */
#include "fuzz/sheets.hpp"

#include "cascade/lang/names.hpp"

namespace qw::fuzz {

namespace lang = cascade::lang;

Sheets::Sheets() : home({"r1", "r2", "r3"}, {"c1", "c2", "c3"}) {
  layouts.insert("s2", lang::SimpleLayout({"s2r1", "s2r2", "s2r3", "s2r4", "s2r5"}, {"s2c1", "s2c2", "s2c3"}));
  layouts.insert("s3", lang::SimpleLayout({"s3r1"}, {"s3c1"}));
  layouts.insert("s4", lang::SimpleLayout({"s4r1", "s4r2"}, {"s4c1", "s4c2"}));
  // "GHOST" maps to an id that has no layout, which exercises that lookup miss.
  sheet_ids = {{"SHEET2", "s2"}, {"MY SHEET", "s3"}, {"Q1", "s4"}, {"GHOST", "gone"}};
  home_labels = {{"c1", "Qty"}, {"c2", "Unit Price"}, {"c3", "Größe"}};
  labels = {{"s2", lang::NameMap{{"s2c1", "Code"}, {"s2c2", "rate"}}},
            {"s4", lang::NameMap{{"s4c1", "Amount"}, {"s4c2", "Café"}}}};
  parse.home = &home;
  parse.layouts = &layouts;
  parse.sheet_ids = &sheet_ids;
  parse.home_labels = &home_labels;
  // As a sheet's shape indexes its labels: "[:Qty]" binds the column "A:A" does.
  for (const auto& [id, label] : home_labels) {
    // Inverts home_labels: label key to column id. A label without a key is skipped, and of equal
    // keys the last wins.
    if (auto key = lang::label_key(label)) home_col_ids.insert_or_assign(*key, id);
  }
  parse.home_col_ids = &home_col_ids;
  parse.labels = &labels;
  print.home = &home;
  print.layouts = &layouts;
}

const Sheets& sheets() {
  static const Sheets s;
  return s;
}

}  // namespace qw::fuzz
