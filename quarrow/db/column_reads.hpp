// The reading rule of each kind of column, shared by every row decoder of the
// project's tables (the rules are listed in worksheets/rows.hpp). A failing
// column fails with the database layer's error; text that is not valid UTF-8
// fails as a wrong storage class would, naming the column.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/sqlite.hpp"

namespace qw::app::db::rows {

namespace sql = base::sql;

[[nodiscard]] sql::Result<std::string> text(const sql::Statement& s, int i);
[[nodiscard]] sql::Result<std::optional<std::string>> optional_text(const sql::Statement& s, int i);
[[nodiscard]] sql::Result<std::int32_t> int32(const sql::Statement& s, int i);
[[nodiscard]] sql::Result<std::optional<std::int32_t>> optional_int32(const sql::Statement& s, int i);
[[nodiscard]] sql::Result<bool> flag(const sql::Statement& s, int i);
[[nodiscard]] sql::Result<std::int64_t> int64(const sql::Statement& s, int i);
[[nodiscard]] sql::Result<bool> boolean(const sql::Statement& s, int i);

// `text` and `optional_text` without the copy: the view lasts until the
// statement's next step.
[[nodiscard]] sql::Result<std::string_view> text_view(const sql::Statement& s, int i);
[[nodiscard]] sql::Result<std::optional<std::string_view>> optional_text_view(const sql::Statement& s, int i);

}  // namespace qw::app::db::rows
