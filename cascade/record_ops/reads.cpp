#include "cascade/record_ops/reads.hpp"

#include <fmt/format.h>

#include "base/sql_text.hpp"
#include "base/try.hpp"
#include "cascade/record_ops/sheet_shape.hpp"
#include "cascade/lang/names.hpp"
#include "cascade/lang/parse_context.hpp"
#include "cascade/record_ops/column_table.hpp"
#include "cascade/record_ops/sheet_table.hpp"

namespace qw::cascade::record_ops {

namespace sql = base::sql;

namespace {

RecordOpError failed(std::string_view prefix, sql::Error e) {
  e.message.insert(0, prefix);
  return RecordOpError::Database{std::move(e)};
}

// A single-row read whose missing row is a value (none).
template <typename T, typename F, typename... Args>
[[nodiscard]] RecordOpResult<std::optional<T>> optional_row(Connection& c, std::string_view prefix, std::string_view text,
                                                        F&& f, const Args&... args) {
  QW_ASSIGN_OR_RETURN(auto row, c.query_optional<T>(text, std::forward<F>(f), args...), failed(prefix, _));
  return row;
}

// A single-row read whose missing row fails with prefix + "Query returned no rows".
template <typename T, typename F, typename... Args>
[[nodiscard]] RecordOpResult<T> required_row(Connection& c, std::string_view prefix, std::string_view text, F&& f,
                                         const Args&... args) {
  QW_ASSIGN_OR_RETURN(auto row, c.query_row<T>(text, std::forward<F>(f), args...), failed(prefix, _));
  return row;
}

// COUNT(*) always yields its one row.
template <typename... Args>
[[nodiscard]] RecordOpResult<std::int64_t> count_of(Connection& c, std::string_view prefix, std::string_view text,
                                                const Args&... args) {
  QW_ASSIGN_OR_RETURN(const std::int64_t n, c.query_scalar<std::int64_t>(text, args...), failed(prefix, _));
  return n;
}

// Stored text goes through the one checked rule, so damaged bytes are refused
// naming their column instead of travelling on.
auto checked_text_reader(int i) {
  return [i](const sql::Statement& s) { return sql::checked::text(s, i); };
}
auto checked_optional_text_reader(int i) {
  return [i](const sql::Statement& s) { return sql::checked::optional_text(s, i); };
}

std::uint32_t low32(std::int64_t v) { return static_cast<std::uint32_t>(static_cast<std::uint64_t>(v)); }

}  // namespace

RecordOpResult<lang::RowSource> decode_row_source(std::string_view stored, Leniency leniency) {
  if (auto s = lang::row_source_from_stored(stored)) return *s;
  if (leniency == Leniency::Lenient) return lang::RowSource::User;
  return std::unexpected(RecordOpError::Unusable{"invalid row source: " + std::string(stored)});
}

RecordOpResult<lang::ColumnSource> decode_column_source(std::string_view stored, Leniency leniency,
                                                    std::string_view prefix) {
  auto parsed = lang::column_source_from_text(stored);
  if (parsed) return std::move(*parsed);
  if (leniency == Leniency::Lenient) return lang::ColumnSource::user();
  return std::unexpected(RecordOpError::Json{std::string(prefix) + parsed.error().message});
}

sql::Result<std::pair<ColumnIdentity, std::string>> decode_column_identity(const sql::Statement& s, int first) {
  ColumnIdentity c;
  QW_ASSIGN_OR_RETURN(c.id, sql::checked::text(s, first));
  QW_ASSIGN_OR_RETURN(auto source, sql::checked::text(s, first + 1));
  QW_ASSIGN_OR_RETURN(c.label, sql::checked::optional_text(s, first + 2));
  QW_ASSIGN_OR_RETURN(c.default_formula, sql::checked::optional_text(s, first + 3));
  QW_ASSIGN_OR_RETURN(auto key, s.get<int>(first + 4));
  QW_ASSIGN_OR_RETURN(c.format, sql::checked::optional_text(s, first + 5));
  QW_ASSIGN_OR_RETURN(c.decimals, s.get<std::optional<int>>(first + 6));
  c.is_key = key != 0;
  return std::pair{std::move(c), std::move(source)};
}

RecordOpError multi_row_failure(std::string_view name, const sql::Error& e, std::string_view row_step) {
  std::string_view step = row_step;
  if (e.stage == sql::Error::Stage::Prepare) step = " prepare: ";
  if (e.stage == sql::Error::Stage::Bind) step = " query: ";
  return failed(fmt::format("{}{}", name, step), e);
}

RecordOpResult<std::uint32_t> count_columns(Connection& conn, std::string_view sheet) {
  QW_ASSIGN_OR_RETURN(auto n,
                      count_of(conn, "count_columns: ", "SELECT COUNT(*) FROM worksheet_columns WHERE worksheet_id = ?1", sheet));
  return low32(n);
}

RecordOpResult<std::uint32_t> engine_column_count(Connection& conn, std::string_view sheet) {
  QW_ASSIGN_OR_RETURN(auto n, count_of(conn, "engine_column_count: ",
                    "SELECT COUNT(*) FROM worksheet_columns\n"
                    "             WHERE worksheet_id = ?1\n"
                    "               AND (json_extract(source, '$.kind') = 'engine'\n"
                    "                 OR json_extract(source, '$.kind') = 'engine_tag')",
                    sheet));
  return low32(n);
}

RecordOpResult<bool> sheet_id_exists(Connection& conn, std::string_view sheet) {
  QW_ASSIGN_OR_RETURN(const bool found, sheet_table::exists(conn, sheet), failed("sheet_id_exists: ", _));
  return found;
}

RecordOpResult<bool> sheet_name_exists(Connection& conn, std::string_view name, std::string_view exclude_sheet) {
  QW_ASSIGN_OR_RETURN(auto n, count_of(conn, "sheet_name_exists: ",
                                       // One part per kind (the table allows only these two), so that each
                                       // part reads its partial index instead of every sheet.
                                       "SELECT (SELECT COUNT(*) FROM worksheets\n"
                                       "         WHERE kind = 'custom' AND UPPER(name) = UPPER(?1) AND id != ?2)\n"
                                       "     + (SELECT COUNT(*) FROM worksheets\n"
                                       "         WHERE kind = 'live' AND UPPER(name) = UPPER(?1) AND id != ?2)",
                                       name, exclude_sheet));
  return n > 0;
}

RecordOpResult<bool> column_exists_on_sheet(Connection& conn, std::string_view sheet, std::string_view col_id) {
  QW_ASSIGN_OR_RETURN(const bool on, column_table::on_sheet(conn, sheet, col_id),
                      failed("column_exists_on_sheet: ", _));
  return on;
}

RecordOpResult<std::string> read_sheet_kind(Connection& conn, std::string_view sheet) {
  return required_row<std::string>(conn, "read_sheet_kind: ", "SELECT kind FROM worksheets WHERE id = ?1",
                                   checked_text_reader(0), sheet);
}

RecordOpResult<std::string> read_sheet_name(Connection& conn, std::string_view sheet) {
  QW_ASSIGN_OR_RETURN(auto name, sheet_table::name(conn, sheet), failed("read_sheet_name: ", _));
  if (!name) return std::unexpected(failed("read_sheet_name: ", sql::Error::no_rows()));
  return std::move(*name);
}

RecordOpResult<bool> is_sheet_promoted(Connection& conn, std::string_view sheet) {
  QW_ASSIGN_OR_RETURN(auto flag, sheet_table::is_lookup_table(conn, sheet), failed("is_sheet_promoted: ", _));
  if (!flag) return std::unexpected(failed("is_sheet_promoted: ", sql::Error::no_rows()));
  return *flag;
}

RecordOpResult<SheetHeader> read_sheet_header(Connection& conn, std::string_view sheet) {
  auto r = optional_row<SheetHeader>(
      conn, "read_sheet_header: ",
      "SELECT name, kind, content_hash, is_lookup_table\n"
      "             FROM worksheets WHERE id = ?1",
      [](const sql::Statement& s) -> sql::Result<SheetHeader> {
        SheetHeader h;
        QW_ASSIGN_OR_RETURN(h.name, sql::checked::text(s, 0));
        QW_ASSIGN_OR_RETURN(h.kind, sql::checked::text(s, 1));
        QW_ASSIGN_OR_RETURN(h.content_hash, sql::checked::optional_text(s, 2));
        QW_ASSIGN_OR_RETURN(auto flag, s.get<int>(3));
        h.is_lookup_table = flag != 0;
        return h;
      },
      sheet);
  QW_TRY(r);
  if (!*r) return std::unexpected(RecordOpError::SheetNotFound{std::string(sheet)});
  return std::move(**r);
}

RecordOpResult<std::optional<std::string>> read_column_label(Connection& conn, std::string_view col_id) {
  return required_row<std::optional<std::string>>(
      conn, "read_column_label: ", "SELECT label FROM worksheet_columns WHERE id = ?1",
      checked_optional_text_reader(0), col_id);
}

RecordOpResult<std::optional<lang::ColumnSource>> read_column_source(Connection& conn, std::string_view col_id) {
  QW_ASSIGN_OR_RETURN(auto text, optional_row<std::string>(
      conn, "worksheet_columns lookup: ", "SELECT source FROM worksheet_columns WHERE id = ?1",
      checked_text_reader(0), col_id));
  if (!text) return std::optional<lang::ColumnSource>();
  QW_ASSIGN_OR_RETURN(auto source, decode_column_source(*text, Leniency::Strict, "column source JSON parse: "));
  return std::optional<lang::ColumnSource>(std::move(source));
}

RecordOpResult<std::string> read_promoted_key_column(Connection& conn, std::string_view sheet) {
  return required_row<std::string>(conn, "read_promoted_key_column: ",
                                   "SELECT id FROM worksheet_columns\n"
                                   "             WHERE worksheet_id = ?1 AND is_key = 1",
                                   checked_text_reader(0), sheet);
}

RecordOpResult<ColumnIdentity> read_column_identity(Connection& conn, std::string_view sheet, std::uint32_t position) {
  if (position == 0) {
    return std::unexpected(RecordOpError::Unusable{"read_column_identity: position 0 out of engine layout"});
  }
  auto row = required_row<std::pair<ColumnIdentity, std::string>>(
      conn, "read_column_identity: ",
      "SELECT id, source, label, default_formula, is_key, format, decimals\n"
      "             FROM worksheet_columns\n"
      "             WHERE worksheet_id = ?1 AND position = ?2",
      [](const sql::Statement& s) { return decode_column_identity(s, 0); }, sheet,
      static_cast<std::int32_t>(position - 1));
  QW_TRY(row);
  QW_ASSIGN_OR_RETURN(auto source, decode_column_source(row->second, Leniency::Strict, "column source JSON: "));
  row->first.source = std::move(source);
  return std::move(row->first);
}

RecordOpResult<RowIdentity> read_row_identity(const engine::Engine& engine, Connection& conn, std::string_view sheet,
                                          std::uint32_t position) {
  if (position == 0) {
    return std::unexpected(RecordOpError::Unusable{"read_row_identity: position 0 out of engine layout"});
  }
  const engine::SheetLayout* layout = engine.find_layout(sheet);
  if (!layout || position - 1 >= layout->row_count()) {
    return std::unexpected(RecordOpError::Unusable{
        fmt::format("read_row_identity: position {} out of engine layout for sheet {}", position, sheet)});
  }
  const std::string& row_id = layout->rows()[position - 1];
  using Stored = std::tuple<std::string, std::optional<std::string>, std::optional<std::string>>;
  auto stored = optional_row<Stored>(
      conn, "read_row_identity SQL: ",
      "SELECT source, markup_id, session_id FROM worksheet_rows\n"
      "             WHERE worksheet_id = ?1 AND id = ?2",
      [](const sql::Statement& s) -> sql::Result<Stored> {
        QW_ASSIGN_OR_RETURN(auto source, sql::checked::text(s, 0));
        QW_ASSIGN_OR_RETURN(auto markup_id, sql::checked::optional_text(s, 1));
        QW_ASSIGN_OR_RETURN(auto session_id, sql::checked::optional_text(s, 2));
        return Stored{std::move(source), std::move(markup_id), std::move(session_id)};
      },
      sheet, row_id);
  QW_TRY(stored);
  if (*stored) {
    auto& [text, markup_id, session_id] = **stored;
    QW_ASSIGN_OR_RETURN(auto source, decode_row_source(text, Leniency::Strict));
    return RowIdentity{row_id, source, std::move(markup_id), std::move(session_id)};
  }
  auto prov = engine.row_provenance(sheet, row_id);
  if (!prov) {
    return std::unexpected(RecordOpError::Unusable{
        fmt::format("read_row_identity: row {} on sheet {} has no worksheet_rows entry and no engine row provenance; "
                    "refusing to fabricate markup identity",
                    row_id, sheet)});
  }
  RowIdentity out{row_id, lang::RowSource::EngineMarkup, {}, {}};
  if (prov->is_markup()) {
    out.markup_id = prov->id;
  } else {
    out.session_id = prov->id;
  }
  return out;
}

RecordOpResult<std::vector<std::pair<std::string, std::optional<std::string>>>> list_columns(Connection& conn,
                                                                                         std::string_view sheet) {
  using Row = std::pair<std::string, std::optional<std::string>>;
  auto rows = conn.query_all<Row>(
      "SELECT id, default_formula FROM worksheet_columns\n"
      "             WHERE worksheet_id = ?1 ORDER BY position",
      [](const sql::Statement& s) -> sql::Result<Row> {
        QW_ASSIGN_OR_RETURN(auto id, sql::checked::text(s, 0));
        QW_ASSIGN_OR_RETURN(auto df, sql::checked::optional_text(s, 1));
        return Row{std::move(id), std::move(df)};
      },
      sheet);
  QW_TRY(rows, multi_row_failure("list_columns", _));
  return std::move(*rows);
}

std::unordered_map<std::string, std::string> default_formula_map(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& columns) {
  std::unordered_map<std::string, std::string> out;
  for (const auto& [id, df] : columns) {
    if (df && !df->empty()) {
      out.insert_or_assign(id, *df);
    } else {
      out.erase(id);
    }
  }
  return out;
}

RecordOpResult<bool> column_name_collides(Connection& conn, std::string_view sheet, std::string_view new_label,
                                      std::string_view exclude_col) {
  QW_ASSIGN_OR_RETURN(
      auto labels,
      conn.query_all<std::string>("SELECT label FROM worksheet_columns\n"
                                  "             WHERE worksheet_id = ?1 AND label IS NOT NULL AND id != ?2",
                                  checked_text_reader(0), sheet, exclude_col),
      multi_row_failure("column_name_collides", _));
  const lang::CollisionKeys keys = lang::collision_keys(new_label);
  for (const auto& label : labels) {
    if (lang::collision_keys(label).collides_with(keys)) return true;
  }
  // A column without a label is named by its id: a label taking that name
  // would take its references too.
  const auto key = lang::label_key(new_label);
  if (!key) return false;
  auto others = conn.query_all<std::tuple<std::string, std::optional<std::string>>>(
      "SELECT id, label FROM worksheet_columns WHERE worksheet_id = ?1 AND id != ?2",
      [](const sql::Statement& s) -> sql::Result<std::tuple<std::string, std::optional<std::string>>> {
        QW_ASSIGN_OR_RETURN(auto id, sql::checked::text(s, 0));
        QW_ASSIGN_OR_RETURN(auto label, sql::checked::optional_text(s, 1));
        return std::tuple{std::move(id), std::move(label)};
      },
      sheet,
      exclude_col);
  QW_TRY(others, multi_row_failure("column_name_collides", _));
  for (const auto& [id, label] : *others) {
    if ((!label || !lang::label_key(*label)) && lang::label_key(id) == key) return true;
  }
  return false;
}

std::uint32_t engine_region_len(const engine::Engine& engine, std::string_view sheet) {
  const engine::RowCounts counts = engine.row_counts(sheet);
  const std::uint32_t user_rows =
      counts.sql_markup_rows > counts.sql_rows ? 0 : counts.sql_rows - counts.sql_markup_rows;
  const engine::SheetLayout* layout = engine.find_layout(sheet);
  if (!layout) return 0;
  const std::uint32_t len = layout->row_count();
  return user_rows > len ? 0 : len - user_rows;
}

}  // namespace qw::cascade::record_ops
