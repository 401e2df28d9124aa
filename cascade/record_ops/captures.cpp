#include "cascade/record_ops/captures.hpp"

#include <algorithm>
#include <limits>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "base/sql_text.hpp"
#include "base/try.hpp"
#include "cascade/record_ops/bulk.hpp"
#include "cascade/record_ops/cell_table.hpp"
#include "cascade/record_ops/column_table.hpp"
#include "cascade/record_ops/reads.hpp"

namespace qw::cascade::record_ops {

namespace sql = base::sql;

namespace {

// The cells one read hands over (key, raw) folded into a map; a repeated key
// keeps the later raw.
template <typename Read>
[[nodiscard]] RecordOpResult<CellMap> capture_cells(std::string_view what, Read&& read) {
  CellMap out;
  QW_TRY(read([&](std::string key, std::string raw) { out.insert_or_assign(std::move(key), std::move(raw)); }),
         multi_row_failure(what, _));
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
        QW_ASSIGN_OR_RETURN(auto id, sql::checked::text(s, 0));
        QW_ASSIGN_OR_RETURN(auto pos, s.get<std::uint32_t>(1));
        QW_ASSIGN_OR_RETURN(auto src, sql::checked::text(s, 2));
        QW_ASSIGN_OR_RETURN(auto label, sql::checked::optional_text(s, 3));
        QW_ASSIGN_OR_RETURN(auto df, sql::checked::optional_text(s, 4));
        QW_ASSIGN_OR_RETURN(auto key, s.get<int>(5));
        QW_ASSIGN_OR_RETURN(auto fmt, sql::checked::optional_text(s, 6));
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
        QW_ASSIGN_OR_RETURN(auto r, sql::checked::text(s, 0));
        QW_ASSIGN_OR_RETURN(auto c, sql::checked::text(s, 1));
        QW_ASSIGN_OR_RETURN(auto v, sql::checked::text(s, 2));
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
        QW_ASSIGN_OR_RETURN(auto id, sql::checked::text(s, 0));
        QW_ASSIGN_OR_RETURN(auto pos, s.get<std::uint32_t>(1));
        QW_ASSIGN_OR_RETURN(auto src, sql::checked::text(s, 2));
        r.id = std::move(id);
        r.position = pos;
        r.source = *decode_row_source(src, Leniency::Lenient);
        std::optional<std::string>* opt[] = {&r.markup_id, &r.session_id, &r.link_mode, &r.cell_format};
        for (int i = 0; i < 4; ++i) {
          QW_ASSIGN_OR_RETURN(auto v, sql::checked::optional_text(s, 3 + i));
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
  auto created = conn.query_optional<std::string>(
      "SELECT created_at FROM worksheets WHERE id = ?1",
      [](const sql::Statement& s) { return sql::checked::text(s, 0); }, sheet);
  if (!created) return failure("capture_sheet_snapshot created_at", created.error());
  snap.created_at = std::move(*created);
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

// A column's stored sizing as a snapshot holds it: the width an unsigned
// 32-bit value, the wrap mode one of the two names the table's check allows.
using ColumnSizing = std::pair<std::optional<std::uint32_t>, lang::WrapMode>;

sql::Result<ColumnSizing> snapshot_sizing(const column_table::Sizing& z) {
  std::optional<std::uint32_t> width;
  if (z.width_px) {
    if (*z.width_px < 0 || *z.width_px > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(sql::Error{sql::Error::kColumnType,
                                        "Integer " + std::to_string(*z.width_px) + " out of range at index 1"});
    }
    width = static_cast<std::uint32_t>(*z.width_px);
  }
  auto mode = lang::wrap_mode_from_stored(z.wrap_mode);
  if (!mode) return std::unexpected(sql::Error{sql::Error::kColumnType, "invalid wrap_mode value in DB: " + z.wrap_mode});
  return ColumnSizing{width, *mode};
}

using BlobRow = std::pair<std::string, std::vector<std::uint8_t>>;

sql::Result<BlobRow> key_and_blob(const sql::Statement& s) {
  QW_ASSIGN_OR_RETURN(auto key, sql::checked::text(s, 0));
  QW_ASSIGN_OR_RETURN(auto blob, s.get<sql::Blob>(1));
  return BlobRow{std::move(key), std::move(blob)};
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
  auto cols = column_table::sizing(conn, sheet);
  if (!cols) return layout_error(what, cols.error());
  std::unordered_map<std::string_view, ColumnSizing> col_at;
  for (const auto& c : *cols) {
    auto sizing = snapshot_sizing(c);
    if (!sizing) return layout_error(what, sizing.error());
    col_at.emplace(c.id, *sizing);
  }
  for (auto& c : snap.columns) {
    if (auto it = col_at.find(c.id); it != col_at.end()) std::tie(c.width_px, c.wrap_mode) = it->second;
  }

  using RowHeight = std::pair<std::string, std::optional<std::uint32_t>>;
  auto heights = conn.query_all<RowHeight>(
      "SELECT id, height_px FROM worksheet_rows WHERE worksheet_id = ?1",
      [](const sql::Statement& s) -> sql::Result<RowHeight> {
        QW_ASSIGN_OR_RETURN(auto id, sql::checked::text(s, 0));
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
        QW_ASSIGN_OR_RETURN(auto r, sql::checked::text(s, 0));
        QW_ASSIGN_OR_RETURN(auto c, sql::checked::text(s, 1));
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
        QW_ASSIGN_OR_RETURN(auto link, sql::checked::optional_text(s, 0));
        QW_ASSIGN_OR_RETURN(auto fmt, sql::checked::optional_text(s, 1));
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
  auto cols = column_table::sizing(conn, sheet, col.id);
  if (!cols) return layout_error(what, cols.error());
  if (cols->empty()) return layout_error(what, sql::Error::no_rows());
  auto sizing = snapshot_sizing(cols->front());
  if (!sizing) return layout_error(what, sizing.error());
  std::tie(col.width_px, col.wrap_mode) = *sizing;
  auto blobs = conn.query_all<BlobRow>(
      "SELECT row_id, ast_blob FROM worksheet_cells\n"
      "             WHERE worksheet_id = ?1 AND col_id = ?2 AND ast_blob IS NOT NULL",
      key_and_blob, sheet, col.id);
  if (!blobs) return layout_error(what, blobs.error());
  col.ast_blobs = to_blob_map(std::move(*blobs));
  return {};
}

namespace {

// The four statements of a row's snapshot: identity, cells, then layout and
// blobs. Every failure of a capture is this road's.
RecordOpResult<RowSnapshot> capture_row_in_four(const engine::Engine& engine, Connection& conn,
                                                std::string_view sheet, std::uint32_t position) {
  QW_ASSIGN_OR_RETURN(auto identity, read_row_identity(engine, conn, sheet, position));
  QW_ASSIGN_OR_RETURN(auto cells, capture_row_cells(conn, sheet, identity.row_id));
  RowSnapshot row{std::move(identity.row_id), identity.source, std::move(identity.markup_id),
                  std::move(identity.session_id), std::move(cells)};
  QW_TRY(capture_row_layout(conn, sheet, row));
  return row;
}

// The stored row's columns from `first` on (source, markup_id, session_id,
// link_mode, cell_format, height_px) into the snapshot, read as the four
// statements read them. False when any does not read.
bool take_stored_row(const sql::Statement& s, int first, RowSnapshot& row) {
  auto source = sql::checked::text(s, first);
  if (!source) return false;
  auto decoded = decode_row_source(*source, Leniency::Strict);
  if (!decoded) return false;
  row.source = *decoded;
  std::optional<std::string>* texts[] = {&row.markup_id, &row.session_id, &row.link_mode, &row.cell_format};
  for (int i = 0; i < 4; ++i) {
    auto v = sql::checked::optional_text(s, first + 1 + i);
    if (!v) return false;
    *texts[i] = std::move(*v);
  }
  auto height = optional_u32(s, first + 5);
  if (!height) return false;
  row.height_px = *height;
  return true;
}

// A cell's columns from `first` on (col_id, raw, ast_blob) into the snapshot,
// in the order the statements step them. False when any does not read.
// The blobs are gathered to be mapped once at the end, as the blob
// statement's rows are.
bool take_cell(const sql::Statement& s, int first, RowSnapshot& row, std::vector<BlobRow>& blobs) {
  auto col = sql::checked::text(s, first);
  auto raw = sql::checked::text(s, first + 1);
  if (!col || !raw) return false;
  if (!s.is_null(first + 2)) {
    auto blob = s.get<sql::Blob>(first + 2);
    if (!blob) return false;
    blobs.emplace_back(*col, std::move(*blob));
  }
  row.cells.insert_or_assign(std::move(*col), std::move(*raw));
  return true;
}

// A stored row's snapshot in two statements: its entry, then its cells with
// their blobs. None when the row is not stored or a value does not read: the
// four statements then give the snapshot or the failure. A statement that
// fails fails the capture, named as the four statements name theirs.
std::optional<RecordOpResult<RowSnapshot>> capture_stored_row_in_two(Connection& conn, std::string_view sheet,
                                                                     const std::string& row_id) {
  RowSnapshot row;
  row.id = row_id;
  auto row_failed = [](const sql::Error& e) {
    sql::Error named = e;
    named.message.insert(0, "read_row_identity SQL: ");
    return std::optional<RecordOpResult<RowSnapshot>>(
        std::unexpected(RecordOpError(RecordOpError::Database{std::move(named)})));
  };
  {
    auto st = conn.prepare_cached(
        "SELECT source, markup_id, session_id, link_mode, cell_format, height_px FROM worksheet_rows\n"
        "             WHERE worksheet_id = ?1 AND id = ?2");
    if (!st) return row_failed(st.error());
    if (auto b = st->bind_all(sheet, row_id); !b) return row_failed(b.error());
    auto stepped = st->step();
    if (!stepped) {
      st->reset();
      return row_failed(stepped.error());
    }
    const bool ok = *stepped && take_stored_row(*st, 0, row);
    st->reset();
    if (!ok) return std::nullopt;
  }
  auto cells_failed = [](const sql::Error& e) {
    return std::optional<RecordOpResult<RowSnapshot>>(std::unexpected(multi_row_failure("capture_row_cells", e)));
  };
  auto st = conn.prepare_cached(
      "SELECT col_id, raw, ast_blob FROM worksheet_cells WHERE worksheet_id = ?1 AND row_id = ?2");
  if (!st) return cells_failed(st.error());
  if (auto b = st->bind_all(sheet, row_id); !b) return cells_failed(b.error());
  std::vector<BlobRow> blobs;
  while (true) {
    auto stepped = st->step();
    if (!stepped) {
      st->reset();
      return cells_failed(stepped.error());
    }
    if (!*stepped) break;
    if (!take_cell(*st, 0, row, blobs)) {
      st->reset();
      return std::nullopt;
    }
  }
  st->reset();
  row.ast_blobs = to_blob_map(std::move(blobs));
  return std::optional<RecordOpResult<RowSnapshot>>(std::move(row));
}

}  // namespace

RecordOpResult<RowSnapshot> capture_row_snapshot(const engine::Engine& engine, Connection& conn,
                                                              std::string_view sheet, std::uint32_t position) {
  if (!bulk_write_off()) {
    const engine::SheetLayout* layout = engine.find_layout(sheet);
    if (layout && position >= 1 && position <= layout->row_count()) {
      if (auto row = capture_stored_row_in_two(conn, sheet, layout->rows()[position - 1])) return std::move(*row);
    }
  }
  return capture_row_in_four(engine, conn, sheet, position);
}

namespace {

// The snapshots of a large share of a sheet's stored rows in two passes over
// the sheet, in table order: its rows, then its cells. `out[i]` is filled and
// `done[i]` set for each position whose row is stored and reads in full; a
// failing statement fails them all. A position repeated is left to the caller.
void capture_stored_rows_in_one_pass(Connection& conn, std::string_view sheet, const engine::SheetLayout& layout,
                                     const std::vector<std::uint32_t>& positions,
                                     std::vector<RecordOpResult<RowSnapshot>>& out, std::vector<char>& done) {
  std::unordered_map<std::string_view, std::size_t> wanted;
  wanted.reserve(positions.size());
  for (std::size_t i = 0; i < positions.size(); ++i) {
    const std::uint32_t p = positions[i];
    if (p >= 1 && p <= layout.row_count()) wanted.emplace(layout.rows()[p - 1], i);
  }
  std::vector<RowSnapshot> rows(positions.size());
  std::vector<std::vector<BlobRow>> blobs(positions.size());
  std::vector<char> read(positions.size(), 0);  // 1: stored and read; 2: stored, not readable
  // A statement that fails fails every capture, named as the four statements
  // name the one that plays its part.
  auto pass = [&](std::string_view text, auto&& take, auto&& failed) -> bool {
    auto fail = [&](const sql::Error& e) {
      const RecordOpError error = failed(e);
      for (std::size_t i = 0; i < positions.size(); ++i) {
        out[i] = std::unexpected(error);
        done[i] = 1;
      }
      return false;
    };
    auto st = conn.prepare_cached(text);
    if (!st) return fail(st.error());
    if (auto b = st->bind_all(sheet); !b) return fail(b.error());
    while (true) {
      auto stepped = st->step();
      if (!stepped) {
        st->reset();
        return fail(stepped.error());
      }
      if (!*stepped) break;
      if (auto it = wanted.find(st->text_at(0)); it != wanted.end()) take(*st, it->second);
    }
    st->reset();
    return true;
  };
  const bool rows_read =
      pass("SELECT id, source, markup_id, session_id, link_mode, cell_format, height_px FROM worksheet_rows\n"
           "             WHERE worksheet_id = ?1",
           [&](const sql::Statement& st, std::size_t i) {
             rows[i].id = layout.rows()[positions[i] - 1];
             read[i] = take_stored_row(st, 1, rows[i]) ? 1 : 2;
           },
           [](sql::Error e) {
             e.message.insert(0, "read_row_identity SQL: ");
             return RecordOpError(RecordOpError::Database{std::move(e)});
           });
  if (!rows_read) return;
  // Each row's cells in column id order, as its own statement steps them.
  const bool cells_read =
      pass("SELECT row_id, col_id, raw, ast_blob FROM worksheet_cells\n"
           "             WHERE worksheet_id = ?1 ORDER BY row_id, col_id",
           [&](const sql::Statement& st, std::size_t i) {
             if (read[i] == 1 && !take_cell(st, 1, rows[i], blobs[i])) read[i] = 2;
           },
           [](const sql::Error& e) { return multi_row_failure("capture_row_cells", e); });
  if (!cells_read) return;
  for (std::size_t i = 0; i < positions.size(); ++i) {
    if (read[i] != 1) continue;
    rows[i].ast_blobs = to_blob_map(std::move(blobs[i]));
    out[i] = std::move(rows[i]);
    done[i] = 1;
  }
}

}  // namespace

std::vector<RecordOpResult<RowSnapshot>> capture_row_snapshots(const engine::Engine& engine, Connection& conn,
                                                               std::string_view sheet,
                                                               const std::vector<std::uint32_t>& positions) {
  std::vector<RecordOpResult<RowSnapshot>> out(positions.size());
  std::vector<char> done(positions.size(), 0);
  const engine::SheetLayout* layout = engine.find_layout(sheet);
  // A large share of the sheet: two passes over it cost less than two
  // look-ups per row at random places in its tables.
  if (layout != nullptr && !bulk_write_off() && positions.size() * 8 >= layout->row_count()) {
    capture_stored_rows_in_one_pass(conn, sheet, *layout, positions, out, done);
  }
  // The rest one by one, in row id order: the ids are random, and list order
  // would visit the cells' index at random.
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < positions.size(); ++i) {
    if (!done[i]) order.push_back(i);
  }
  if (layout != nullptr) {
    const auto& rows = layout->rows();
    auto id = [&](std::size_t i) -> std::string_view {
      const std::uint32_t p = positions[i];
      return p >= 1 && p <= rows.size() ? std::string_view(rows[p - 1]) : std::string_view();
    };
    std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return id(x) < id(y); });
  }
  for (std::size_t i : order) out[i] = capture_row_snapshot(engine, conn, sheet, positions[i]);
  return out;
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
