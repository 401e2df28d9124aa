// Record operations on worksheets and lookup tables: write `worksheets` (and
// the `is_key` flags of a sheet's columns) and keep the engine's name
// registry, promoted sheets, labels, counts and layouts in step. Conventions
// as in rows.hpp; no name checks here (the sheet verbs make them).
//
// A promoted sheet's engine entry is stored under its name upper-cased and
// maps canonical column labels to column ids; labels are read in position
// order and the first column wins a canonical-name clash.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/sqlite.hpp"
#include "cascade/engine/engine.hpp"
#include "cascade/record_ops/record_op_error.hpp"

namespace qw::cascade::record_ops {

using base::sql::Connection;
using engine::Engine;

[[nodiscard]] RecordOpResult<void> register_sheet(Connection& conn, Engine& engine, std::string_view sheet,
                                                 std::string_view name, std::string_view kind,
                                                 std::optional<std::string> content_hash, bool is_lookup_table);
// Deletes the sheet (its columns, rows and cells go by cascade) and clears its
// engine state, keeping the now empty layout entry.
[[nodiscard]] RecordOpResult<void> unregister_sheet(Connection& conn, Engine& engine, std::string_view sheet);
[[nodiscard]] RecordOpResult<void> update_sheet_name(Connection& conn, Engine& engine, std::string_view sheet,
                                                    std::string_view new_name);
[[nodiscard]] RecordOpResult<void> mark_promoted(Connection& conn, Engine& engine, std::string_view sheet,
                                                std::string_view key_col);
[[nodiscard]] RecordOpResult<void> update_key_column(Connection& conn, Engine& engine, std::string_view sheet,
                                                    std::string_view key_col);
[[nodiscard]] RecordOpResult<void> mark_demoted(Connection& conn, Engine& engine, std::string_view sheet);

}  // namespace qw::cascade::record_ops
