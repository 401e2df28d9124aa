#include "cascade/verbs/row_verbs.hpp"

#include <algorithm>
#include <unordered_set>

#include "base/crypto.hpp"
#include "base/try.hpp"
#include "cascade/record_ops/bulk.hpp"
#include "cascade/record_ops/captures.hpp"
#include "cascade/record_ops/reads.hpp"
#include "cascade/record_ops/rows.hpp"
#include "cascade/verbs/default_formula_shift.hpp"

namespace qw::cascade::verbs {

namespace {

namespace ro = record_ops;
namespace inv = record_ops::inverse;
using lang::RowSource;


VerbError row_out_of_range(std::uint32_t position, std::uint32_t max) {
  return VerbError::PositionOutOfRange{"row", position, max};
}

// A user row names no markup or session; a markup-fed row names exactly one.
bool source_matches(RowSource source, const std::optional<std::string>& markup_id,
                    const std::optional<std::string>& session_id) {
  if (source == RowSource::User) return !markup_id && !session_id;
  return markup_id.has_value() != session_id.has_value();
}

// The tests both inserts share: source, range, engine region.
VerbResult check_insert(const Bracket& b, std::string_view sheet, std::uint32_t position, RowSource source,
                        const std::optional<std::string>& markup_id, const std::optional<std::string>& session_id) {
  if (!source_matches(source, markup_id, session_id)) return std::unexpected(VerbError(VerbError::SourceMismatch{}));
  const std::uint32_t rows = b.engine().count_rows(sheet);
  if (position < 1 || position > rows + 1) return std::unexpected(row_out_of_range(position, rows + 1));
  if (user_driven(b) && position <= ro::engine_region_len(b.engine(), sheet)) {
    return std::unexpected(VerbError(VerbError::InsertIntoEngineRegion{}));
  }
  return {};
}

// Stages the raws of the sheet's columns that the map names, in column order.
void stage_row_cells(Bracket& b, std::string_view sheet, const std::string& row_id,
                     const std::vector<std::pair<std::string, std::optional<std::string>>>& columns,
                     const RowCells& cells) {
  for (const auto& [col, default_formula] : columns) {
    if (auto it = cells.find(col); it != cells.end()) b.stage_pending_raw(lang::CellKey(sheet, row_id, col), it->second);
  }
}

// The bulk road's staging: the row's map is handed over whole, less the
// columns the sheet lacks (which the per-cell staging skips too).
void stage_row_cells_whole(Bracket& b, std::string_view sheet, const std::string& row_id,
                           const std::unordered_set<std::string_view>& sheet_columns, RowCells cells) {
  std::erase_if(cells, [&](const auto& cell) { return !sheet_columns.contains(cell.first); });
  b.stage_pending_row(sheet, row_id, std::move(cells));
}

// Stages every inserted row's raws, on the road the switch picks.
template <typename RowAt>
void stage_inserted_rows(Bracket& b, std::string_view sheet, const std::vector<std::string>& ids,
                         const std::vector<std::pair<std::string, std::optional<std::string>>>& columns,
                         RowAt&& row_at) {
  if (ro::bulk_write_off()) {
    for (std::size_t j = 0; j < ids.size(); ++j) stage_row_cells(b, sheet, ids[j], columns, row_at(j));
    return;
  }
  std::unordered_set<std::string_view> sheet_columns;
  for (const auto& column : columns) sheet_columns.insert(column.first);
  for (std::size_t j = 0; j < ids.size(); ++j) {
    stage_row_cells_whole(b, sheet, ids[j], sheet_columns, std::move(row_at(j)));
  }
}

// The rows of one insert, under ids drawn here or the caller's `given` ids
// (refused whole when any is taken). A row failing part-way takes the rows
// before it back with it; the raws are staged only once the rows stand.
template <typename RowAt>
VerbResult insert_rows(Bracket& b, std::string_view sheet, std::uint32_t position, RowSource source,
                       const std::optional<std::string>& markup_id, const std::optional<std::string>& session_id,
                       std::size_t count, const std::vector<std::string>* given, std::string_view savepoint,
                       RowAt&& row_at) {
  if (count == 0) return {};
  QW_TRY(check_insert(b, sheet, position, source, markup_id, session_id));
  QW_ASSIGN_OR_RETURN(auto columns, ro::list_columns(b.connection(), sheet), read_failed(_));
  std::vector<std::string> ids;
  ids.reserve(count);
  QW_ASSIGN_OR_RETURN(auto shift, DefaultFormulaShift::bind(b));
  auto inserted = all_or_nothing(b, savepoint, [&]() -> VerbResult {
    if (!ro::bulk_write_off()) {
      if (given) {
        ids = *given;
      } else {
        // Drawn at random, handed out in ascending order: the rows' id index,
        // and the cells' indexes keyed by row id, then grow in sheet order
        // instead of at random places, which a sheet of a million rows
        // cannot hold in the page cache.
        ids = base::uuid_v4_many(count);
        std::sort(ids.begin(), ids.end());
      }
      QW_TRY(ro::record_rows(b.connection(), b.engine(), sheet, position, ids, given != nullptr, source, markup_id,
                             session_id),
             record_op_failed(_));
      b.push_inverse(inv::InsertRows{std::string(sheet), ids});
      // Inside the unit: what the rows reach binds with them or not at all.
      return shift.store(b);
    }
    for (std::size_t j = 0; j < count; ++j) {
      const auto at = position + static_cast<std::uint32_t>(j);
      auto id = given ? ro::record_row_with_id(b.connection(), b.engine(), sheet, at, (*given)[j], source, markup_id,
                                               session_id)
                      : ro::record_row(b.connection(), b.engine(), sheet, at, source, markup_id, session_id);
      QW_TRY(id, record_op_failed(_));
      ids.push_back(std::move(*id));
    }
    b.push_inverse(inv::InsertRows{std::string(sheet), ids});
    return shift.store(b);
  });
  QW_TRY(inserted);
  stage_inserted_rows(b, sheet, ids, columns, row_at);
  return {};
}

}  // namespace

VerbResult insert_row_at(Bracket& b, std::string_view sheet, std::uint32_t position, RowSource source,
                         std::optional<std::string> markup_id, std::optional<std::string> session_id,
                         RowCells cells) {
  QW_TRY(check_insert(b, sheet, position, source, markup_id, session_id));
  QW_ASSIGN_OR_RETURN(auto columns, ro::list_columns(b.connection(), sheet), read_failed(_));
  QW_ASSIGN_OR_RETURN(auto shift, DefaultFormulaShift::bind(b));
  std::string id;
  // Inside the unit: what the row reaches binds with it or not at all.
  QW_TRY(all_or_nothing(b, "qw_insert_row", [&]() -> VerbResult {
    QW_ASSIGN_OR_RETURN(id,
                        ro::record_row(b.connection(), b.engine(), sheet, position, source, std::move(markup_id),
                                       std::move(session_id)),
                        record_op_failed(_));
    b.push_inverse(inv::InsertRow{std::string(sheet), position, id});
    return shift.store(b);
  }));
  stage_row_cells(b, sheet, id, columns, cells);
  return {};
}

VerbResult insert_row_with_id(Bracket& b, std::string_view sheet, std::uint32_t position, std::string row_id,
                              RowSource source, std::optional<std::string> markup_id,
                              std::optional<std::string> session_id, RowCells cells) {
  QW_TRY(check_insert(b, sheet, position, source, markup_id, session_id));
  QW_ASSIGN_OR_RETURN(auto columns, ro::list_columns(b.connection(), sheet), read_failed(_));
  QW_ASSIGN_OR_RETURN(auto shift, DefaultFormulaShift::bind(b));
  std::string id;
  QW_TRY(all_or_nothing(b, "qw_insert_row", [&]() -> VerbResult {
    QW_ASSIGN_OR_RETURN(id,
                        ro::record_row_with_id(b.connection(), b.engine(), sheet, position, std::move(row_id), source,
                                               std::move(markup_id), std::move(session_id)),
                        record_op_failed(_));
    b.push_inverse(inv::InsertRow{std::string(sheet), position, id});
    return shift.store(b);
  }));
  stage_row_cells(b, sheet, id, columns, cells);
  return {};
}

VerbResult insert_rows_at(Bracket& b, std::string_view sheet, std::uint32_t position, RowSource source,
                          std::optional<std::string> markup_id, std::optional<std::string> session_id,
                          std::vector<RowCells> rows) {
  return insert_rows(b, sheet, position, source, markup_id, session_id, rows.size(), nullptr, "qw_insert_rows",
                     [&](std::size_t j) -> RowCells& { return rows[j]; });
}

VerbResult insert_rows_with_ids(Bracket& b, std::string_view sheet, std::uint32_t position, RowSource source,
                                std::optional<std::string> markup_id, std::optional<std::string> session_id,
                                std::vector<std::pair<std::string, RowCells>> rows) {
  std::vector<std::string> given;
  given.reserve(rows.size());
  for (const auto& row : rows) given.push_back(row.first);
  return insert_rows(b, sheet, position, source, markup_id, session_id, rows.size(), &given, "qw_insert_rows_ids",
                     [&](std::size_t j) -> RowCells& { return rows[j].second; });
}

std::expected<bool, VerbError> insert_rows_in_turn(Bracket& b, std::string_view sheet,
                                                   std::vector<RowInTurnWithCells> rows) {
  if (rows.size() < 2 || ro::bulk_write_off() || user_driven(b)) return false;
  // Whatever would refuse or fail here is left to the row-by-row road, which
  // meets it at the row where it happens.
  auto columns = ro::list_columns(b.connection(), sheet);
  if (!columns) return false;
  auto shift = DefaultFormulaShift::bind(b);
  if (!shift) return false;
  std::vector<ro::RowInTurn> records;
  records.reserve(rows.size());
  for (const auto& r : rows) {
    if (!source_matches(r.row.source, r.row.markup_id, r.row.session_id)) return false;
    records.push_back(r.row);
  }
  auto taken = ro::record_rows_in_turn(b.connection(), b.engine(), sheet, records);
  if (!taken || !*taken) return false;
  std::vector<std::string> ids;
  ids.reserve(rows.size());
  b.inverses().reserve(b.inverses().size() + rows.size());
  for (auto& r : rows) {
    b.push_inverse(inv::InsertRow{std::string(sheet), r.row.position, r.row.id});
    ids.push_back(std::move(r.row.id));
  }
  QW_TRY(shift->store(b));
  // Staged cell by cell as each row's own insert stages them, so the flush
  // writes the cells in the same order.
  for (std::size_t j = 0; j < ids.size(); ++j) stage_row_cells(b, sheet, ids[j], *columns, rows[j].cells);
  return true;
}

VerbResult delete_row_at(Bracket& b, std::string_view sheet, std::uint32_t position) {
  const std::uint32_t rows = b.engine().count_rows(sheet);
  if (position < 1 || position > rows) return std::unexpected(row_out_of_range(position, rows));
  // Identity, cells, and the layout and blobs an undo must restore.
  QW_ASSIGN_OR_RETURN(auto snapshot, ro::capture_row_snapshot(b.engine(), b.connection(), sheet, position),
                      read_failed(_));
  if (user_driven(b) && snapshot.source == RowSource::EngineMarkup) {
    return std::unexpected(VerbError(VerbError::DeleteFromEngineRegion{}));
  }
  QW_ASSIGN_OR_RETURN(auto shift, DefaultFormulaShift::bind(b));
  b.push_inverse(inv::DeleteRow{std::string(sheet), position, std::move(snapshot)});
  // The record operation changes nothing when it fails; neither does the verb.
  if (auto r = ro::remove_row(b.connection(), b.engine(), sheet, position); !r) {
    b.inverses().pop_back();
    return std::unexpected(record_op_failed(r.error()));
  }
  return shift.store(b);
}

VerbResult delete_rows(Bracket& b, std::string_view sheet, std::vector<std::string> row_ids) {
  if (row_ids.empty()) return {};
  std::unordered_set<std::string_view> seen;
  for (const std::string& id : row_ids) {
    if (!seen.insert(id).second) return std::unexpected(VerbError(VerbError::DuplicateIdInBatch{id}));
  }
  const engine::SheetLayout layout = b.engine().layout_of(sheet);
  std::vector<std::uint32_t> positions;
  positions.reserve(row_ids.size());
  for (const std::string& id : row_ids) {
    auto index = layout.row_index(id);
    if (!index) return std::unexpected(VerbError(VerbError::RowIdNotFound{id}));
    positions.push_back(*index + 1);
  }
  std::vector<std::pair<std::uint32_t, ro::RowSnapshot>> snapshots;
  snapshots.reserve(row_ids.size());
  auto captured = ro::capture_row_snapshots(b.engine(), b.connection(), sheet, positions);
  // The snapshots have just read every cell these rows hold.
  std::unordered_set<std::string_view> without_cells;
  for (std::size_t i = 0; i < positions.size(); ++i) {
    QW_TRY(captured[i], read_failed(_));
    if (captured[i]->cells.empty()) without_cells.insert(row_ids[i]);
    snapshots.emplace_back(positions[i], std::move(*captured[i]));
  }
  if (user_driven(b) && std::any_of(snapshots.begin(), snapshots.end(), [](const auto& s) {
        return s.second.source == RowSource::EngineMarkup;
      })) {
    return std::unexpected(VerbError(VerbError::DeleteFromEngineRegion{}));
  }
  std::sort(snapshots.begin(), snapshots.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<std::uint32_t> descending;
  descending.reserve(snapshots.size());
  for (auto it = snapshots.rbegin(); it != snapshots.rend(); ++it) descending.push_back(it->first);
  QW_ASSIGN_OR_RETURN(auto shift, DefaultFormulaShift::bind(b));
  // A removal failing part-way puts the rows removed before it back.
  auto removed = all_or_nothing(b, "qw_delete_rows", [&]() -> VerbResult {
    b.push_inverse(inv::DeleteRows{std::string(sheet), std::move(snapshots)});
    if (!ro::bulk_write_off()) {
      QW_TRY(ro::remove_rows(b.connection(), b.engine(), sheet, std::move(descending), &without_cells),
             record_op_failed(_));
      return {};
    }
    // Highest first, so each removal leaves the positions still to remove in place.
    for (std::uint32_t position : descending) {
      QW_TRY(ro::remove_row(b.connection(), b.engine(), sheet, position), record_op_failed(_));
    }
    return {};
  });
  QW_TRY(removed);
  return shift.store(b);
}

VerbResult delete_rows_in_turn(Bracket& b, std::string_view sheet, const std::vector<std::string>& row_ids) {
  if (row_ids.empty()) return {};
  const engine::SheetLayout* layout = b.engine().find_layout(sheet);
  const std::uint32_t rows = layout ? layout->row_count() : 0;
  // Each row's position now, and the position its turn finds it at: one
  // less for every row removed before it from above it (counted in a
  // Fenwick tree over the positions).
  std::vector<std::uint32_t> now, at_turn;
  now.reserve(row_ids.size());
  at_turn.reserve(row_ids.size());
  std::vector<std::uint32_t> removed(static_cast<std::size_t>(rows) + 1, 0);
  for (const std::string& id : row_ids) {
    auto index = layout ? layout->row_index(id) : std::nullopt;
    if (!index) return std::unexpected(VerbError(VerbError::RowIdNotFound{id}));
    const std::uint32_t p = *index + 1;
    std::uint32_t before = 0;
    for (std::uint32_t i = p - 1; i > 0; i -= i & (~i + 1)) before += removed[i];
    for (std::uint32_t i = p; i <= rows; i += i & (~i + 1)) ++removed[i];
    now.push_back(p);
    at_turn.push_back(p - before);
  }
  auto captured = ro::capture_row_snapshots(b.engine(), b.connection(), sheet, now);
  for (const auto& snapshot : captured) {
    QW_TRY(snapshot, read_failed(_));
    if (user_driven(b) && snapshot->source == RowSource::EngineMarkup) {
      return std::unexpected(VerbError(VerbError::DeleteFromEngineRegion{}));
    }
  }
  // The snapshots go straight into the entry, sized once: at many thousand
  // rows, a list grown step by step moved them into fresh memory over and over.
  QW_ASSIGN_OR_RETURN(auto shift, DefaultFormulaShift::bind(b));
  // The snapshots have just read every cell these rows hold.
  std::unordered_set<std::string_view> without_cells;
  for (std::size_t i = 0; i < row_ids.size(); ++i) {
    if (captured[i]->cells.empty()) without_cells.insert(row_ids[i]);
  }
  const std::size_t inverses_before = b.inverses().size();
  b.inverses().reserve(inverses_before + row_ids.size());
  for (std::size_t i = 0; i < row_ids.size(); ++i) {
    b.push_inverse(inv::DeleteRow{std::string(sheet), at_turn[i], std::move(*captured[i])});
  }
  if (auto r = ro::remove_rows(b.connection(), b.engine(), sheet, std::move(now), &without_cells); !r) {
    b.inverses().resize(inverses_before);
    return std::unexpected(record_op_failed(r.error()));
  }
  return shift.store(b);
}

VerbResult register_row(Bracket& b, std::string_view sheet, std::uint32_t position, std::string row_id,
                        RowCells cells) {
  if (b.engine().row_position(sheet, row_id)) {
    return std::unexpected(VerbError(VerbError::RowAlreadyRegistered{std::string(sheet), row_id}));
  }
  const std::uint32_t rows = b.engine().count_rows(sheet);
  if (position < 1 || position > rows + 1) return std::unexpected(row_out_of_range(position, rows + 1));
  QW_TRY(ro::register_row_in_layout(b.connection(), b.engine(), sheet, position, row_id), record_op_failed(_));
  for (auto& [col, raw] : cells) {
    if (!raw.empty()) b.stage_pending_raw(lang::CellKey(sheet, row_id, col), std::move(raw));
  }
  return {};
}

VerbResult unregister_row(Bracket& b, std::string_view sheet, std::uint32_t position) {
  const std::uint32_t rows = b.engine().count_rows(sheet);
  if (position < 1 || position > rows) return std::unexpected(row_out_of_range(position, rows));
  QW_TRY(ro::unregister_row_in_layout(b.connection(), b.engine(), sheet, position), record_op_failed(_));
  return {};
}

}  // namespace qw::cascade::verbs
