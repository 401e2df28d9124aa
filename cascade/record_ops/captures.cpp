#include "cascade/record_ops/captures.hpp"

#include <tuple>
#include <unordered_map>
#include <vector>

#include "base/try.hpp"
#include "cascade/record_ops/cell_table.hpp"
#include "cascade/record_ops/reads.hpp"

namespace qw::cascade::record_ops {

namespace sql = base::sql;

namespace {

// The cells one read hands over (key, raw) folded into a map; a repeated key
// keeps the later raw.
template <typename Read>
[[nodiscard]] RecordOpResult<CellMap> capture_cells(std::string_view what, Read&& read) {
  CellMap out;
  auto r = read([&](std::string key, std::string raw) { out.insert_or_assign(std::move(key), std::move(raw)); });
  if (!r) return std::unexpected(multi_row_failure(what, r.error()));
  return out;
}

// A nullable integer column read as an unsigned 32-bit value.
sql::Result<std::optional<std::uint32_t>> optional_u32(const sql::Statement& s, int i) {
  if (s.is_null(i)) return std::optional<std::uint32_t>();
  QW_ASSIGN_OR_RETURN(auto v, s.get<std::uint32_t>(i));
  return std::optional<std::uint32_t>(v);
}

}  // namespace

RecordOpResult<CellMap> capture_row_cells(Connection& conn, std::string_view sheet,
                                                       std::string_view row_id) {
  return capture_cells("capture_row_cells", [&](const cell_table::CellVisit& visit) {
    return cell_table::each_in_row(conn, sheet, row_id, visit);
  });
}

RecordOpResult<CellMap> capture_column_cells(Connection& conn, std::string_view sheet,
                                                          std::string_view col_id) {
  return capture_cells("capture_column_cells", [&](const cell_table::CellVisit& visit) {
    return cell_table::each_in_column(conn, sheet, col_id, visit);
  });
}

RecordOpResult<SheetSnapshot> capture_sheet_snapshot(Connection& conn, std::string_view sheet,
                                                               std::string name, std::string kind,
                                                               std::optional<std::string> content_hash,
                                                               bool is_lookup_table) {
  // The sheet capture names binding, stepping and row failures alike "query".
  auto failure = [](std::string_view what, const sql::Error& e) {
    return std::unexpected(multi_row_failure(what, e, " query: "));
  };

  auto columns = conn.query_all<SheetSnapshotColumn>(
      "SELECT id, position, source, label, default_formula,\n"
      "                    is_key, format, decimals\n"
      "             FROM worksheet_columns WHERE worksheet_id = ?1 ORDER BY position",
      [](const sql::Statement& s) -> sql::Result<SheetSnapshotColumn> {
        SheetSnapshotColumn c;
        QW_ASSIGN_OR_RETURN(auto id, s.get<std::string>(0));
        QW_ASSIGN_OR_RETURN(auto pos, s.get<std::uint32_t>(1));
        QW_ASSIGN_OR_RETURN(auto src, s.get<std::string>(2));
        QW_ASSIGN_OR_RETURN(auto label, s.get<std::optional<std::string>>(3));
        QW_ASSIGN_OR_RETURN(auto df, s.get<std::optional<std::string>>(4));
        QW_ASSIGN_OR_RETURN(auto key, s.get<int>(5));
        QW_ASSIGN_OR_RETURN(auto fmt, s.get<std::optional<std::string>>(6));
        QW_ASSIGN_OR_RETURN(auto dec, s.get<std::optional<std::int32_t>>(7));
        c.id = std::move(id);
        c.position = pos;
        c.source = *decode_column_source(src, Leniency::Lenient, {});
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
        QW_ASSIGN_OR_RETURN(auto row, s.get_tuple<std::string, std::string, std::string>());
        auto& [r, c, v] = row;
        by_row[std::move(r)].insert_or_assign(std::move(c), std::move(v));
        return {};
      },
      sheet);
  if (!cells) return failure("capture_sheet_snapshot cells", cells.error());

  auto rows = conn.query_all<SheetSnapshotRow>(
      "SELECT id, position, source, markup_id, session_id, link_mode, cell_format\n"
      "             FROM worksheet_rows WHERE worksheet_id = ?1 ORDER BY position",
      [](const sql::Statement& s) -> sql::Result<SheetSnapshotRow> {
        SheetSnapshotRow r;
        QW_ASSIGN_OR_RETURN(auto id, s.get<std::string>(0));
        QW_ASSIGN_OR_RETURN(auto pos, s.get<std::uint32_t>(1));
        QW_ASSIGN_OR_RETURN(auto src, s.get<std::string>(2));
        r.id = std::move(id);
        r.position = pos;
        r.source = *decode_row_source(src, Leniency::Lenient);
        std::optional<std::string>* opt[] = {&r.markup_id, &r.session_id, &r.link_mode, &r.cell_format};
        for (int i = 0; i < 4; ++i) {
          QW_ASSIGN_OR_RETURN(auto v, s.get<std::optional<std::string>>(3 + i));
          *opt[i] = std::move(v);
        }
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
  SheetSnapshot snap{std::move(name), std::move(kind), std::move(content_hash), is_lookup_table,
                     std::move(*columns), std::move(*rows)};
  QW_TRY(capture_sheet_layout(conn, sheet, snap));
  return snap;
}

// ------------------------------------------------------------ layout and blobs
//
// What the three snapshot statements above leave out: widths, wraps, heights,
// a single row's link mode and cell format, and the cells' AST blobs. Each
// capture below runs its own statements so that a restore puts back the sheet,
// column or row as it stood.

namespace {

std::unexpected<RecordOpError> layout_error(std::string_view what, sql::Error e) {
  e.message.insert(0, std::string(what) + ": ");
  return std::unexpected(RecordOpError(RecordOpError::Database{std::move(e)}));
}

// The stored wrap mode; the table's check allows only the two names.
sql::Result<lang::WrapMode> stored_wrap_mode(const sql::Statement& s, int i) {
  QW_ASSIGN_OR_RETURN(auto text, s.get<std::string>(i));
  if (auto mode = lang::wrap_mode_from_stored(text)) return *mode;
  return std::unexpected(sql::Error{sql::Error::kColumnType, "invalid wrap_mode value in DB: " + text});
}

using BlobRow = std::pair<std::string, std::vector<std::uint8_t>>;

sql::Result<BlobRow> key_and_blob(const sql::Statement& s) {
  QW_ASSIGN_OR_RETURN(auto key, s.get<std::string>(0));
  QW_ASSIGN_OR_RETURN(auto blob, s.get<sql::Blob>(1));
  return BlobRow{std::move(key), std::move(blob)};
}

using ColumnLayout = std::tuple<std::string, std::optional<std::uint32_t>, lang::WrapMode>;

sql::Result<ColumnLayout> column_layout_row(const sql::Statement& s) {
  QW_ASSIGN_OR_RETURN(auto id, s.get<std::string>(0));
  QW_ASSIGN_OR_RETURN(auto width, optional_u32(s, 1));
  QW_ASSIGN_OR_RETURN(auto wrap, stored_wrap_mode(s, 2));
  return ColumnLayout{std::move(id), width, wrap};
}

AstBlobMap to_blob_map(std::vector<BlobRow>&& rows) {
  AstBlobMap out;
  out.reserve(rows.size());
  for (auto& [k, b] : rows) out.insert_or_assign(std::move(k), std::move(b));
  return out;
}

}  // namespace

RecordOpResult<void> capture_sheet_layout(Connection& conn, std::string_view sheet,
                                                       SheetSnapshot& snap) {
  constexpr std::string_view what = "capture_sheet_layout";
  auto cols = conn.query_all<ColumnLayout>(
      "SELECT id, width_px, wrap_mode FROM worksheet_columns WHERE worksheet_id = ?1", column_layout_row, sheet);
  if (!cols) return layout_error(what, cols.error());
  std::unordered_map<std::string_view, const ColumnLayout*> col_at;
  for (const auto& c : *cols) col_at.emplace(std::get<0>(c), &c);
  for (auto& c : snap.columns) {
    if (auto it = col_at.find(c.id); it != col_at.end()) {
      c.width_px = std::get<1>(*it->second);
      c.wrap_mode = std::get<2>(*it->second);
    }
  }

  using RowHeight = std::pair<std::string, std::optional<std::uint32_t>>;
  auto heights = conn.query_all<RowHeight>(
      "SELECT id, height_px FROM worksheet_rows WHERE worksheet_id = ?1",
      [](const sql::Statement& s) -> sql::Result<RowHeight> {
        QW_ASSIGN_OR_RETURN(auto id, s.get<std::string>(0));
        QW_ASSIGN_OR_RETURN(auto h, optional_u32(s, 1));
        return RowHeight{std::move(id), h};
      },
      sheet);
  if (!heights) return layout_error(what, heights.error());
  std::unordered_map<std::string_view, std::size_t> row_at;
  for (std::size_t i = 0; i < snap.rows.size(); ++i) row_at.emplace(snap.rows[i].id, i);
  for (const auto& [id, h] : *heights) {
    if (auto it = row_at.find(id); it != row_at.end()) snap.rows[it->second].height_px = h;
  }

  using CellBlob = std::tuple<std::string, std::string, std::vector<std::uint8_t>>;
  auto blobs = conn.query_all<CellBlob>(
      "SELECT row_id, col_id, ast_blob FROM worksheet_cells\n"
      "             WHERE worksheet_id = ?1 AND ast_blob IS NOT NULL",
      [](const sql::Statement& s) -> sql::Result<CellBlob> {
        QW_ASSIGN_OR_RETURN(auto r, s.get<std::string>(0));
        QW_ASSIGN_OR_RETURN(auto c, s.get<std::string>(1));
        QW_ASSIGN_OR_RETURN(auto b, s.get<sql::Blob>(2));
        return CellBlob{std::move(r), std::move(c), std::move(b)};
      },
      sheet);
  if (!blobs) return layout_error(what, blobs.error());
  // Like the cell maps: blobs of cells whose row is not on the sheet are dropped.
  for (auto& [r, c, b] : *blobs) {
    if (auto it = row_at.find(r); it != row_at.end())
      snap.rows[it->second].ast_blobs.insert_or_assign(std::move(c), std::move(b));
  }
  return {};
}

RecordOpResult<void> capture_row_layout(Connection& conn, std::string_view sheet, RowSnapshot& row) {
  constexpr std::string_view what = "capture_row_layout";
  using Stored = std::tuple<std::optional<std::string>, std::optional<std::string>, std::optional<std::uint32_t>>;
  auto stored = conn.query_optional<Stored>(
      "SELECT link_mode, cell_format, height_px FROM worksheet_rows WHERE worksheet_id = ?1 AND id = ?2",
      [](const sql::Statement& s) -> sql::Result<Stored> {
        QW_ASSIGN_OR_RETURN(auto link, s.get<std::optional<std::string>>(0));
        QW_ASSIGN_OR_RETURN(auto fmt, s.get<std::optional<std::string>>(1));
        QW_ASSIGN_OR_RETURN(auto h, optional_u32(s, 2));
        return Stored{std::move(link), std::move(fmt), h};
      },
      sheet, row.id);
  if (!stored) return layout_error(what, stored.error());
  if (*stored) std::tie(row.link_mode, row.cell_format, row.height_px) = std::move(**stored);
  auto blobs = conn.query_all<BlobRow>(
      "SELECT col_id, ast_blob FROM worksheet_cells\n"
      "             WHERE worksheet_id = ?1 AND row_id = ?2 AND ast_blob IS NOT NULL",
      key_and_blob, sheet, row.id);
  if (!blobs) return layout_error(what, blobs.error());
  row.ast_blobs = to_blob_map(std::move(*blobs));
  return {};
}

RecordOpResult<void> capture_column_layout(Connection& conn, std::string_view sheet,
                                                        ColumnSnapshot& col) {
  constexpr std::string_view what = "capture_column_layout";
  auto stored = conn.query_row<ColumnLayout>(
      "SELECT id, width_px, wrap_mode FROM worksheet_columns WHERE worksheet_id = ?1 AND id = ?2",
      column_layout_row, sheet, col.id);
  if (!stored) return layout_error(what, stored.error());
  col.width_px = std::get<1>(*stored);
  col.wrap_mode = std::get<2>(*stored);
  auto blobs = conn.query_all<BlobRow>(
      "SELECT row_id, ast_blob FROM worksheet_cells\n"
      "             WHERE worksheet_id = ?1 AND col_id = ?2 AND ast_blob IS NOT NULL",
      key_and_blob, sheet, col.id);
  if (!blobs) return layout_error(what, blobs.error());
  col.ast_blobs = to_blob_map(std::move(*blobs));
  return {};
}

RecordOpResult<RowSnapshot> capture_row_snapshot(const engine::Engine& engine, Connection& conn,
                                                              std::string_view sheet, std::uint32_t position) {
  QW_ASSIGN_OR_RETURN(auto identity, read_row_identity(engine, conn, sheet, position));
  QW_ASSIGN_OR_RETURN(auto cells, capture_row_cells(conn, sheet, identity.row_id));
  RowSnapshot row{std::move(identity.row_id), identity.source, std::move(identity.markup_id),
                  std::move(identity.session_id), std::move(cells)};
  QW_TRY(capture_row_layout(conn, sheet, row));
  return row;
}

RecordOpResult<ColumnSnapshot> capture_column_snapshot(Connection& conn, std::string_view sheet,
                                                                    std::uint32_t position) {
  QW_ASSIGN_OR_RETURN(auto identity, read_column_identity(conn, sheet, position));
  QW_ASSIGN_OR_RETURN(auto cells, capture_column_cells(conn, sheet, identity.id));
  ColumnSnapshot col;
  col.id = std::move(identity.id);
  col.source = std::move(identity.source);
  col.label = std::move(identity.label);
  col.default_formula = std::move(identity.default_formula);
  col.is_key = identity.is_key;
  col.format = std::move(identity.format);
  col.decimals = identity.decimals;
  col.cells = std::move(cells);
  QW_TRY(capture_column_layout(conn, sheet, col));
  return col;
}

}  // namespace qw::cascade::record_ops
