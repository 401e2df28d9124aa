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

#include <array>
#include <string_view>

namespace qw::cascade::record_ops {

// The four tables with the two cell indexes (tables first in reference order).
extern const std::string_view kWorksheetTablesSql;
// The column and row indexes, the two unique sheet indexes and the trigger.
// Runs after the tables, once tables that reference them exist.
extern const std::string_view kWorksheetIndexesSql;

// A column that older files lack, added in place when its table exists: a
// query true when the table exists, one true when the column exists, and
// the statement that adds it.
struct LegacyColumnSql {
  std::string_view table_query;
  std::string_view column_query;
  std::string_view alter;
};
inline constexpr std::array<LegacyColumnSql, 3> kWorksheetLegacyColumns = {{
    {"SELECT COUNT(*) > 0 FROM sqlite_master WHERE type='table' AND name='worksheet_columns'",
     "SELECT COUNT(*) > 0 FROM pragma_table_info('worksheet_columns') WHERE name='width_px'",
     "ALTER TABLE worksheet_columns ADD COLUMN width_px INTEGER"},
    {"SELECT COUNT(*) > 0 FROM sqlite_master WHERE type='table' AND name='worksheet_columns'",
     "SELECT COUNT(*) > 0 FROM pragma_table_info('worksheet_columns') WHERE name='wrap_mode'",
     "ALTER TABLE worksheet_columns ADD COLUMN wrap_mode TEXT NOT NULL DEFAULT 'nowrap'"},
    {"SELECT COUNT(*) > 0 FROM sqlite_master WHERE type='table' AND name='worksheet_rows'",
     "SELECT COUNT(*) > 0 FROM pragma_table_info('worksheet_rows') WHERE name='height_px'",
     "ALTER TABLE worksheet_rows ADD COLUMN height_px INTEGER"},
}};

// The trigger that keeps custom sheets from taking another kind's name, and
// the database error text it raises.
inline constexpr std::string_view kCustomNameTrigger = "trg_worksheets_custom_name_global_unique";
inline constexpr std::string_view kCustomNameTriggerMessage =
    "UNIQUE constraint failed: trg_worksheets_custom_name_global_unique";

}  // namespace qw::cascade::record_ops
