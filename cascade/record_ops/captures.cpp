#include "cascade/record_ops/captures.hpp"

#include <unordered_map>

namespace qw::cascade::record_ops {

namespace sql = base::sql;

namespace {

// Two texts per row (key, raw) folded into a map; a repeated key keeps the later raw.
[[nodiscard]] std::expected<CellMap, CascadeError> capture_cells(Connection& conn, std::string_view what,
                                                                 std::string_view text, std::string_view a,
                                                                 std::string_view b) {
  CellMap out;
  auto r = conn.for_each_row(
      text,
      [&](const sql::Statement& s) -> sql::Result<void> {
        auto row = s.get_tuple<std::string, std::string>();
        if (!row) return std::unexpected(std::move(row.error()));
        out.insert_or_assign(std::move(std::get<0>(*row)), std::move(std::get<1>(*row)));
        return {};
      },
      a, b);
  if (!r) return std::unexpected(multi_row_failure(what, r.error()));
  return out;
}

}  // namespace

std::expected<CellMap, CascadeError> capture_row_cells(Connection& conn, std::string_view sheet,
                                                       std::string_view row_id) {
  return capture_cells(conn, "capture_row_cells",
                       "SELECT col_id, raw FROM worksheet_cells WHERE worksheet_id = ?1 AND row_id = ?2", sheet,
                       row_id);
}

std::expected<CellMap, CascadeError> capture_column_cells(Connection& conn, std::string_view sheet,
                                                          std::string_view col_id) {
  return capture_cells(conn, "capture_column_cells",
                       "SELECT row_id, raw FROM worksheet_cells WHERE worksheet_id = ?1 AND col_id = ?2", sheet,
                       col_id);
}

std::expected<SheetSnapshot, VerbError> capture_sheet_snapshot(Connection& conn, std::string_view sheet,
                                                               std::string name, std::string kind,
                                                               std::optional<std::string> content_hash,
                                                               bool is_lookup_table) {
  // The sheet capture names binding, stepping and row failures alike "query".
  auto failure = [](std::string_view what, const sql::Error& e) {
    return std::unexpected(VerbError(multi_row_failure(what, e, " query: ")));
  };

  auto columns = conn.query_all<SheetSnapshotColumn>(
      "SELECT id, position, source, label, default_formula,\n"
      "                    is_key, format, decimals\n"
      "             FROM worksheet_columns WHERE worksheet_id = ?1 ORDER BY position",
      [](const sql::Statement& s) -> sql::Result<SheetSnapshotColumn> {
        auto row = s.get_tuple<std::string, int, std::string, std::optional<std::string>, std::optional<std::string>,
                               int, std::optional<std::string>, std::optional<int>>();
        if (!row) return std::unexpected(std::move(row.error()));
        auto& [id, position, source, label, df, key, fmt, dec] = *row;
        SheetSnapshotColumn c;
        c.id = std::move(id);
        c.position = position;
        c.source = *decode_column_source(source, Leniency::Lenient, {});
        c.label = std::move(label);
        c.default_formula = std::move(df);
        c.is_key = key != 0;
        c.format = std::move(fmt);
        c.decimals = dec;
        return c;
      },
      sheet);
  if (!columns) return failure("capture_sheet_snapshot cols", columns.error());

  std::unordered_map<std::string, CellMap> by_row;
  auto cells = conn.for_each_row(
      "SELECT row_id, col_id, raw FROM worksheet_cells\n"
      "             WHERE worksheet_id = ?1 ORDER BY row_id",
      [&](const sql::Statement& s) -> sql::Result<void> {
        auto row = s.get_tuple<std::string, std::string, std::string>();
        if (!row) return std::unexpected(std::move(row.error()));
        auto& [r, c, v] = *row;
        by_row[std::move(r)].insert_or_assign(std::move(c), std::move(v));
        return {};
      },
      sheet);
  if (!cells) return failure("capture_sheet_snapshot cells", cells.error());

  auto rows = conn.query_all<SheetSnapshotRow>(
      "SELECT id, position, source, markup_id, session_id, link_mode, cell_format\n"
      "             FROM worksheet_rows WHERE worksheet_id = ?1 ORDER BY position",
      [](const sql::Statement& s) -> sql::Result<SheetSnapshotRow> {
        auto row = s.get_tuple<std::string, int, std::string, std::optional<std::string>, std::optional<std::string>,
                               std::optional<std::string>, std::optional<std::string>>();
        if (!row) return std::unexpected(std::move(row.error()));
        auto& [id, position, source, markup_id, session_id, link_mode, cell_format] = *row;
        SheetSnapshotRow r;
        r.id = std::move(id);
        r.position = position;
        r.source = *decode_row_source(source, Leniency::Lenient);
        r.markup_id = std::move(markup_id);
        r.session_id = std::move(session_id);
        r.link_mode = std::move(link_mode);
        r.cell_format = std::move(cell_format);
        return r;
      },
      sheet);
  if (!rows) return failure("capture_sheet_snapshot rows", rows.error());
  for (auto& row : *rows) {
    if (auto it = by_row.find(row.id); it != by_row.end()) {
      row.cells = std::move(it->second);
      by_row.erase(it);
    }
  }
  return SheetSnapshot{std::move(name), std::move(kind), std::move(content_hash), is_lookup_table,
                       std::move(*columns), std::move(*rows)};
}

}  // namespace qw::cascade::record_ops
