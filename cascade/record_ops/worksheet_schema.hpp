// The worksheet tables' layout: `worksheets`, `worksheet_columns`,
// `worksheet_rows` and `worksheet_cells`, their indexes and the trigger that
// keeps custom sheet names apart from other kinds' names. The record
// operations beside this file are the tables' lowest writers, so their DDL
// lives here; the application's schema batch places these two texts at their
// fixed places in its order, byte for byte.
//
// Every statement is a create with IF NOT EXISTS. The cell, column and row
// deletes of the record operations rely on the ON DELETE CASCADE clauses here.
#pragma once

#include <string_view>

namespace qw::cascade::record_ops {

// The four tables with the two cell indexes (tables first in reference order).
extern const std::string_view kWorksheetTablesSql;
// The column and row indexes, the two unique sheet indexes and the trigger.
// Runs after the tables, once tables that reference them exist.
extern const std::string_view kWorksheetIndexesSql;

// The trigger that keeps custom sheets from taking another kind's name, and
// the database error text it raises.
inline constexpr std::string_view kCustomNameTrigger = "trg_worksheets_custom_name_global_unique";
inline constexpr std::string_view kCustomNameTriggerMessage =
    "UNIQUE constraint failed: trg_worksheets_custom_name_global_unique";

}  // namespace qw::cascade::record_ops
