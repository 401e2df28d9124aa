// The reading rule of each kind of column, shared by every row decoder of the
// project's tables (the rules are listed in worksheets/rows.hpp). A failing
// column fails with the database layer's error; the text rule is base's one
// checked rule (base/sql_text.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/sql_text.hpp"
#include "base/sqlite.hpp"

namespace qw::app::db::rows {

namespace sql = base::sql;

using sql::checked::optional_text;
using sql::checked::text;
[[nodiscard]] sql::Result<std::int32_t> int32(const sql::Statement& s, int i);
[[nodiscard]] sql::Result<bool> flag(const sql::Statement& s, int i);
[[nodiscard]] sql::Result<bool> boolean(const sql::Statement& s, int i);

// `text` and `optional_text` without the copy: the view lasts until the
// statement's next step.
using sql::checked::optional_text_view;
using sql::checked::text_view;

}  // namespace qw::app::db::rows
