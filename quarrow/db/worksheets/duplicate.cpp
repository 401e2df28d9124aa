#include "quarrow/db/worksheets/duplicate.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/crypto.hpp"
#include "base/json/value.hpp"
#include "base/try.hpp"
#include "cascade/lang/ast_blob.hpp"
#include "cascade/lang/expr.hpp"
#include "cascade/record_ops/bulk.hpp"
#include "cascade/record_ops/cell_table.hpp"
#include "cascade/record_ops/ids.hpp"
#include "cascade/record_ops/row_table.hpp"
#include "cascade/record_ops/rows.hpp"
#include "cascade/record_ops/sheet_table.hpp"
#include "quarrow/db/worksheets/worksheet.hpp"
#include "quarrow/db/worksheets/engine_cells.hpp"
#include "quarrow/db/worksheets/live.hpp"
#include "quarrow/db/worksheets/rows.hpp"
#include "quarrow/db/write_tx.hpp"

namespace qw::app::db {

namespace sql = base::sql;
namespace json = base::json;

namespace {

namespace lang = cascade::lang;

using ColumnMap = std::unordered_map<std::string, std::string>;
// One source cell as the copy stores it: the source column id, the text and
// the source's tree to keep (null: none).
struct SourceText {
  std::string col;
  std::string raw;
  const std::vector<std::uint8_t>* tree = nullptr;
};
// Source row id -> its cells in read order.
using CellsByRow = std::unordered_map<std::string, std::vector<SourceText>>;

// Source ids -> the copy's ids, to which a kept tree is bound again.
struct CopyIds {
  std::unordered_map<std::string_view, std::string_view> rows;
  const ColumnMap* columns = nullptr;
};

// The source's tree bound to the copy's rows and columns: a reference to a
// row or column of the source names the copy's at the same place; one the
// source no longer has stays as it is (it shows "#REF!" in both), and so does
// every reference to another sheet, as the copied text names them too. None
// when the tree does not decode: the copy then reads its text.
std::optional<std::string> copy_tree(const std::vector<std::uint8_t>& blob, const CopyIds& ids) {
  auto tree = lang::decode_ast_blob(std::span<const std::uint8_t>(blob));
  if (!tree) return std::nullopt;
  const auto column = [&](const std::string& id) -> const std::string* {
    auto it = ids.columns->find(id);
    return it == ids.columns->end() ? nullptr : &it->second;
  };
  const auto rebind = [&](lang::RefPart& r) {
    if (r.row.is_bound()) {
      if (auto it = ids.rows.find(r.row.id()); it != ids.rows.end()) r.row = lang::RowBinding::bound(std::string(it->second));
    }
    if (r.col.is_bound()) {
      if (const std::string* id = column(r.col.id())) r.col = lang::ColBinding::bound(*id);
    }
  };
  lang::visit_preorder(*tree, [&](lang::Expr& e) {
    if (auto* ref = std::get_if<lang::Expr::Ref>(&e.node)) {
      rebind(ref->ref);
    } else if (auto* range = std::get_if<lang::Expr::Range>(&e.node)) {
      rebind(range->start);
      rebind(range->end);
    } else if (auto* named = std::get_if<lang::Expr::StructuredRef>(&e.node); named && named->col_id) {
      if (const std::string* id = column(*named->col_id)) named->col_id = *id;
    }
    return lang::Walk::Descend;
  });
  return lang::encode_ast_blob(*tree);
}

std::optional<sql::BlobView> blob_view(const std::optional<std::string>& tree) {
  if (!tree) return std::nullopt;
  return sql::BlobView{std::span(reinterpret_cast<const std::uint8_t*>(tree->data()), tree->size())};
}

constexpr std::string_view kFrozenCopyKind = "custom";

QwResult<CellsByRow> read_cells_by_row(sql::Connection& conn, std::string_view sheet_id,
                                       const CopiedText& copied_text) {
  struct Cell {
    std::string row, col, raw;
  };
  // Both copies read the source's cells in key order, each source row's cells together.
  std::vector<Cell> cells;
  QW_TRY(cascade::record_ops::cell_table::each_sheet_text_in_key_order(
      conn, sheet_id, [&](std::string_view row, std::string_view col, std::string_view raw) -> sql::Result<void> {
        cells.push_back(Cell{std::string(row), std::string(col), std::string(raw)});
        return {};
      }));
  CellsByRow out;
  for (Cell& c : cells) {
    const std::vector<std::uint8_t>* tree = nullptr;
    if (c.raw.starts_with('=')) {
      QW_ASSIGN_OR_RETURN(auto copied, copied_text(c.row, c.col, c.raw));
      c.raw = std::move(copied.text);
      tree = copied.tree;
    }
    out[std::move(c.row)].push_back(SourceText{std::move(c.col), std::move(c.raw), tree});
  }
  return out;
}

QwResult<void> insert_sheet(WriteTx& tx, std::string_view id, std::string_view name, std::string_view kind,
                            const std::optional<std::string>& content_hash) {
  QW_TRY(cascade::record_ops::sheet_table::insert(tx.connection(), id, name, kind, content_hash, false));
  return {};
}

// Copies the columns under new ids (drawn one at a time, each right before its
// insert) and returns old id -> new id. `as_user` writes every source as user.
QwResult<ColumnMap> copy_columns(WriteTx& tx, std::string_view source_id, std::string_view new_id, bool as_user) {
  sql::Connection& conn = tx.connection();
  QW_ASSIGN_OR_RETURN(auto columns, list_worksheet_columns(conn, source_id));
  ColumnMap map;
  map.reserve(columns.size());
  for (const WorksheetColumn& c : columns) {
    QW_ASSIGN_OR_RETURN(auto id, cascade::record_ops::next_column_id(conn));
    const std::string column_id = std::to_string(id);
    WorksheetColumn copy = c;
    copy.id = column_id;
    copy.worksheet_id = new_id;
    if (as_user) copy.source = ColumnSource::user();
    auto r = upsert_worksheet_column(tx, copy);
    QW_TRY(r);
    map.emplace(c.id, column_id);
  }
  return map;
}

QwResult<void> insert_row(WriteTx& tx, std::string_view row_id, std::string_view sheet_id, const WorksheetRow& row,
                          std::int32_t position, const ColumnMap& map) {
  QW_TRY(cascade::record_ops::row_table::insert_unsized(
      tx.connection(), row_id, sheet_id, row.markup_id, row.session_id, row.link_mode,
      cascade::lang::row_source_name(row.source), position, remap_cell_format_columns(row.cell_format, map)));
  return {};
}

QwResult<void> insert_cell(WriteTx& tx, std::string_view sheet_id, std::string_view row_id, std::string_view column_id,
                           std::string_view raw, const std::optional<std::string>& tree) {
  QW_TRY(cascade::record_ops::cell_table::write_raw_with_blob(tx.connection(), sheet_id, row_id, column_id, raw,
                                                              blob_view(tree)));
  return {};
}

// The bulk road's copy of the rows and cells: the same statements, in the
// same order, as the one-row road below, without gathering every cell in a
// map of rows first or sorting them all by their new key. The cells are read
// in key order, so each source row's cells arrive together; the rows are put
// in the order of their new ids and each row's few cells in the order of their
// new column ids, which is the order the full sort gives.
QwResult<void> copy_rows_and_cells_in_bulk(WriteTx& tx, std::string_view source_id, std::string_view new_id,
                                           const std::vector<WorksheetRow>& rows, const ColumnMap& map,
                                           const CopiedText& copied_text) {
  sql::Connection& conn = tx.connection();
  const std::vector<std::string> row_ids = base::uuid_v4_many(rows.size());
  std::vector<std::optional<std::string>> formats;
  formats.reserve(rows.size());
  std::unordered_map<std::string_view, std::uint32_t> row_index;
  row_index.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    formats.push_back(remap_cell_format_columns(rows[i].cell_format, map));
    row_index.emplace(rows[i].id, static_cast<std::uint32_t>(i));
  }
  struct SourceCell {
    const std::string* column_id;  // the new column's id
    std::string raw;
    std::optional<std::string> tree;  // bound to the copy's ids
  };
  CopyIds ids{{}, &map};
  const auto copy_ids = [&]() -> const CopyIds& {
    if (ids.rows.empty()) {
      ids.rows.reserve(rows.size());
      for (std::size_t i = 0; i < rows.size(); ++i) ids.rows.emplace(rows[i].id, row_ids[i]);
    }
    return ids;
  };
  std::vector<SourceCell> cells;
  // Each row's cells as [first, end) in `cells`: one run, as the read is in key order.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges(rows.size(), {0, 0});
  // The texts are read in place; only the raws are kept.
  std::unordered_map<std::string_view, const std::string*> new_column;
  new_column.reserve(map.size());
  for (const auto& [old_id, copy_id] : map) new_column.emplace(old_id, &copy_id);
  std::string last_row;
  std::uint32_t last_index = 0;
  bool any = false;
  bool last_known = false;
  std::optional<QwError> failed;
  auto read = cascade::record_ops::cell_table::each_sheet_text_in_key_order(
      conn, source_id, [&](std::string_view row, std::string_view col, std::string_view raw) -> sql::Result<void> {
        if (!any || row != last_row) {
          any = true;
          last_row.assign(row);
          auto it = row_index.find(last_row);
          last_known = it != row_index.end();
          if (last_known) {
            last_index = it->second;
            const auto at = static_cast<std::uint32_t>(cells.size());
            ranges[last_index] = {at, at};
          }
        }
        if (!last_known) return {};
        auto mapped = new_column.find(col);
        if (mapped == new_column.end()) return {};
        if (raw.starts_with('=')) {
          auto text = copied_text(last_row, col, std::string(raw));
          if (!text) {
            failed = std::move(text.error());
            return std::unexpected(sql::Error{sql::Error::kMisuse, "copied formula text", sql::Error::Stage::Step});
          }
          std::optional<std::string> tree;
          if (text->tree != nullptr) tree = copy_tree(*text->tree, copy_ids());
          cells.push_back({mapped->second, std::move(text->text), std::move(tree)});
        } else {
          cells.push_back({mapped->second, std::string(raw), std::nullopt});
        }
        ranges[last_index].second = static_cast<std::uint32_t>(cells.size());
        return {};
      });
  if (failed) return std::unexpected(std::move(*failed));
  QW_TRY(read);

  namespace ro = cascade::record_ops;
  QW_TRY(ro::insert_row_records(conn, rows.size(), [&](std::size_t i) {
    const WorksheetRow& row = rows[i];
    return ro::RowRecord{.id = row_ids[i],
                         .sheet = new_id,
                         .markup_id = row.markup_id,
                         .session_id = row.session_id,
                         .link_mode = row.link_mode,
                         .source = cascade::lang::row_source_name(row.source),
                         .position = static_cast<std::int64_t>(i),
                         .cell_format = formats[i]};
  }));

  std::vector<std::uint32_t> by_new_id(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) by_new_id[i] = static_cast<std::uint32_t>(i);
  std::sort(by_new_id.begin(), by_new_id.end(),
            [&](std::uint32_t a, std::uint32_t b) { return row_ids[a] < row_ids[b]; });
  struct CopiedCell {
    const std::string* row_id;
    const SourceCell* cell;
  };
  std::vector<CopiedCell> copied;
  copied.reserve(cells.size());
  for (std::uint32_t r : by_new_id) {
    const std::size_t first = copied.size();
    for (std::uint32_t k = ranges[r].first; k < ranges[r].second; ++k) copied.push_back({&row_ids[r], &cells[k]});
    std::sort(copied.begin() + static_cast<std::ptrdiff_t>(first), copied.end(),
              [](const CopiedCell& a, const CopiedCell& b) { return *a.cell->column_id < *b.cell->column_id; });
  }
  QW_TRY(ro::cell_table::upsert_cell_records(conn, copied.size(), [&](std::size_t i) {
    const CopiedCell& c = copied[i];
    return ro::cell_table::CellRecord{
        .sheet = new_id, .row = *c.row_id, .col = *c.cell->column_id, .raw = c.cell->raw, .tree = blob_view(c.cell->tree)};
  }));
  return {};
}

QwResult<void> copy_in_kind(WriteTx& tx, const Worksheet& source, std::string_view new_id, std::string_view new_name,
                            const CopiedText& copied_text) {
  sql::Connection& conn = tx.connection();
  QW_TRY(insert_sheet(tx, new_id, new_name, source.kind, source.content_hash));
  QW_TRY(get_worksheet(conn, new_id));
  if (source.is_lookup_table) {
    QW_TRY(cascade::record_ops::sheet_table::mark_lookup_table(conn, new_id));
  }
  QW_ASSIGN_OR_RETURN(auto map, copy_columns(tx, source.id, new_id, false));
  QW_ASSIGN_OR_RETURN(auto rows, list_worksheet_rows(conn, source.id));
  if (!cascade::record_ops::bulk_write_off())
    return copy_rows_and_cells_in_bulk(tx, source.id, new_id, rows, map, copied_text);
  auto cells = read_cells_by_row(conn, source.id, copied_text);
  QW_TRY(cells);

  // Rows go in position order; their cells after them, in key order, so the
  // cells table and its indexes are written in sequence rather than at random.
  struct CopiedCell {
    const std::string* row_id;
    const std::string* column_id;
    const SourceText* cell;
  };
  std::vector<std::string> row_ids;
  row_ids.reserve(rows.size());
  CopyIds ids{{}, &map};
  std::vector<CopiedCell> copied;
  std::int32_t position = 0;
  for (const WorksheetRow& row : rows) {
    const std::string& row_id = row_ids.emplace_back(base::uuid_v4());
    ids.rows.emplace(row.id, row_id);
    QW_TRY(insert_row(tx, row_id, new_id, row, position++, map));
    auto it = cells->find(row.id);
    if (it == cells->end()) continue;
    for (const SourceText& cell : it->second) {
      auto mapped = map.find(cell.col);
      if (mapped == map.end()) continue;
      copied.push_back({&row_id, &mapped->second, &cell});
    }
  }
  std::sort(copied.begin(), copied.end(), [](const CopiedCell& a, const CopiedCell& b) {
    return std::tie(*a.row_id, *a.column_id) < std::tie(*b.row_id, *b.column_id);
  });
  for (const CopiedCell& c : copied) {
    std::optional<std::string> tree;
    if (c.cell->tree != nullptr) tree = copy_tree(*c.cell->tree, ids);
    QW_TRY(insert_cell(tx, new_id, *c.row_id, *c.column_id, c.cell->raw, tree));
  }
  return {};
}

QwResult<void> copy_live(WriteTx& tx, const Worksheet& source, const std::string& content_hash, std::string_view new_id,
                         std::string_view new_name, const CopiedText& copied_text) {
  sql::Connection& conn = tx.connection();
  QW_TRY(insert_sheet(tx, new_id, new_name, kFrozenCopyKind, std::nullopt));
  QW_TRY(get_worksheet(conn, new_id));
  QW_ASSIGN_OR_RETURN(auto map, copy_columns(tx, source.id, new_id, true));
  QW_ASSIGN_OR_RETURN(auto cells, read_cells_by_row(conn, source.id, copied_text));
  auto rows = list_projected_rows(conn, source.id, content_hash);
  QW_TRY(rows);
  // What the live sheet shows for its markup and series rows.
  QW_ASSIGN_OR_RETURN(auto shown, engine_cells_for_live_hydrate(conn, source.id, content_hash));
  std::unordered_map<std::string, std::vector<const EngineRowCell*>> shown_by_row;
  for (const EngineRowCell& c : shown) shown_by_row[c.row_id].push_back(&c);

  // Every row's id first: a kept tree may name a row further down.
  std::vector<std::string> row_ids;
  row_ids.reserve(rows->size());
  CopyIds ids{{}, &map};
  for (const WorksheetRow& row : *rows) ids.rows.emplace(row.id, row_ids.emplace_back(base::uuid_v4()));
  std::int32_t position = 0;
  for (std::size_t i = 0; i < rows->size(); ++i) {
    const WorksheetRow& row = (*rows)[i];
    WorksheetRow frozen;
    frozen.cell_format = row.cell_format;  // a plain user row: no markup link, no series
    const std::string& row_id = row_ids[i];
    QW_TRY(insert_row(tx, row_id, new_id, frozen, position++, map));
    // Column id -> the text and the tree to keep.
    using Value = std::pair<std::string, const std::vector<std::uint8_t>*>;
    std::unordered_map<std::string, Value> values;
    if (auto it = shown_by_row.find(row.id); it != shown_by_row.end()) {
      for (const EngineRowCell* c : it->second) values.insert_or_assign(c->column_id, Value(c->raw, nullptr));
    }
    if (auto it = cells.find(row.id); it != cells.end()) {
      for (const SourceText& c : it->second) values.insert_or_assign(c.col, Value(c.raw, c.tree));
    }
    for (const auto& [col, value] : values) {
      auto mapped = map.find(col);
      if (mapped == map.end()) continue;
      std::optional<std::string> tree;
      if (value.second != nullptr) tree = copy_tree(*value.second, ids);
      QW_TRY(insert_cell(tx, new_id, row_id, mapped->second, value.first, tree));
    }
  }
  return {};
}

}  // namespace

QwResult<Worksheet> duplicate_worksheet(WriteTx& tx, std::string_view source_id, std::string_view new_id,
                                        std::string_view new_name, const CopiedText& copied_text) {
  sql::Connection& conn = tx.connection();
  QW_ASSIGN_OR_RETURN(auto source, get_worksheet(conn, source_id));
  const bool live = source.is_live();
  if (live && !source.content_hash) {
    return std::unexpected(QwError::Io("duplicate_worksheet: Live sheet '" + source.id +
                                       "' has no content_hash \u2014 schema invariant violated"));
  }
  auto copied = in_savepoint(tx, [&]() -> QwResult<void> {
    return live ? copy_live(tx, source, *source.content_hash, new_id, new_name, copied_text)
                : copy_in_kind(tx, source, new_id, new_name, copied_text);
  });
  QW_TRY(copied);
  return get_worksheet(conn, new_id);
}

std::optional<std::string> remap_cell_format_columns(const std::optional<std::string>& cell_format,
                                                     const std::unordered_map<std::string, std::string>& column_map) {
  if (!cell_format) return std::nullopt;
  auto parsed = json::parse(*cell_format);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  json::Object out;
  for (const auto& [key, value] : parsed->as_object()) {
    if (auto it = column_map.find(key); it != column_map.end()) out.insert_or_assign(it->second, value);
  }
  return json::to_string(json::Value(std::move(out)));
}

}  // namespace qw::app::db
