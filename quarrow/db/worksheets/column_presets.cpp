/*
 * Stores, lists and deletes column presets, applies one to a worksheet, and works out beforehand
 * which user data that would cost. Applying and previewing share one path: read the preset's JSON,
 * list the sheet's columns, parse the definitions, then pair the two. The apply deletes the
 * unmatched user columns, renumbers the retained ones from 0 and writes the preset's columns after
 * them; the preview only checks which of those deletions would hit filled cells. Because both use
 * the same pairing helpers, they agree as long as neither preset nor sheet changes in between.
 */
#include "quarrow/db/worksheets/column_presets.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/json/codec.hpp"
#include "base/try.hpp"
#include "cascade/record_ops/column_table.hpp"
#include "cascade/record_ops/ids.hpp"
#include "quarrow/db/worksheets/column_preset_definitions.hpp"
#include "quarrow/db/worksheets/live_sheet.hpp"
#include "quarrow/db/worksheets/worksheet.hpp"
#include "quarrow/db/worksheets/rows.hpp"
#include "quarrow/db/write_tx.hpp"

namespace qw::app::db {

namespace sql = base::sql;

namespace {

QwResult<std::string> read_preset_columns_json(sql::Connection& conn, std::string_view preset_id) {
  auto r = conn.query_row<std::string>("SELECT columns FROM column_presets WHERE id = ?1",
                                       [](const sql::Statement& s) { return rows::text(s, 0); }, preset_id);
  // Must come before QW_TRY, which would hand the bare no-rows error to the caller instead of
  // PresetNotFound. Other database errors pass through unchanged.
  if (!r && r.error().is_no_rows()) return std::unexpected(QwError::PresetNotFound(std::string(preset_id)));
  QW_TRY(r);
  return std::move(*r);
}

bool matches(const PresetColumnDefinition& d, const WorksheetColumn& c) {
  return d.label == c.label && d.source == c.source;
}

// What the matching decides: for each definition the index of the sheet
// column it took over, if any, and for each sheet column whether it was taken.
struct Matching {
  // Both vectors hold or follow indexes into the lists given to match_columns, so those lists must
  // keep their order while a Matching is in use.
  std::vector<std::optional<std::size_t>> taken_by_definition;
  std::vector<bool> column_taken;
};

// Greedy, in array order of the definitions rather than by their `position`. With definitions A,
// A, B and sheet columns B, A, the first A takes column 1, the second A finds nothing and B takes
// column 0: taken_by_definition is {1, none, 0} and both columns are taken.
Matching match_columns(const std::vector<PresetColumnDefinition>& defs, const std::vector<WorksheetColumn>& current) {
  Matching m;
  m.taken_by_definition.resize(defs.size());
  m.column_taken.assign(current.size(), false);
  for (std::size_t d = 0; d < defs.size(); ++d) {
    for (std::size_t c = 0; c < current.size(); ++c) {
      // The taken check gives each sheet column to at most one definition, so two equal
      // definitions never end up sharing an id.
      if (!m.column_taken[c] && matches(defs[d], current[c])) {
        m.column_taken[c] = true;
        m.taken_by_definition[d] = c;
        break;
      }
    }
  }
  return m;
}

// The unmatched engine and engine-tag columns, which stay on the sheet.
std::vector<WorksheetColumn> retained_columns(const std::vector<WorksheetColumn>& current,
                                              const std::vector<bool>& taken) {
  std::vector<WorksheetColumn> out;
  for (std::size_t i = 0; i < current.size(); ++i) {
    if (!taken[i] && !current[i].source.is_user()) out.push_back(current[i]);
  }
  return out;
}

// The unmatched user columns: deleted by the application, reported by the preview.
std::vector<const WorksheetColumn*> unmatched_user_columns(const std::vector<WorksheetColumn>& current,
                                                           const std::vector<bool>& taken) {
  // The pointers reach into `current`, which must outlive the result and not be resized meanwhile.
  std::vector<const WorksheetColumn*> out;
  for (std::size_t i = 0; i < current.size(); ++i) {
    if (!taken[i] && current[i].source.is_user()) out.push_back(&current[i]);
  }
  return out;
}

}  // namespace

QwResult<ColumnPreset> insert_column_preset(WriteTx& tx, std::string_view id, std::string_view name,
                                            std::string_view columns) {
  sql::Connection& conn = tx.connection();
  QW_TRY(conn.execute(
      "INSERT INTO column_presets (id, name, columns, created_at)\n"
      "         VALUES (?1, ?2, ?3, datetime('now'))",
      id, name, columns));
  // Read back because created_at is set by SQLite, so the caller gets the stored value.
  QW_ASSIGN_OR_RETURN(auto preset, conn.query_row<ColumnPreset>(
                                       "SELECT id, name, columns, created_at FROM column_presets WHERE id = ?1",
                                       rows::column_preset, id));
  return preset;
}

QwResult<std::vector<ColumnPreset>> list_column_presets(sql::Connection& conn) {
  QW_ASSIGN_OR_RETURN(
      auto r, conn.query_all<ColumnPreset>(
                  "SELECT id, name, columns, created_at FROM column_presets ORDER BY created_at", rows::column_preset));
  return r;
}

QwResult<void> delete_column_preset(WriteTx& tx, std::string_view id) {
  QW_ASSIGN_OR_RETURN(auto n, tx.connection().execute("DELETE FROM column_presets WHERE id = ?1", id));
  // DELETE succeeds even when no row matches, so the row count is what reveals an unknown id.
  if (n == 0) return std::unexpected(QwError::PresetNotFound(std::string(id)));
  return {};
}

QwResult<std::vector<WorksheetColumn>> apply_preset(WriteTx& tx, std::string_view preset_id,
                                                    std::string_view sheet_id) {
  return in_savepoint(tx, [&] { return apply_preset_in_tx(tx, preset_id, sheet_id); });
}

QwResult<std::vector<WorksheetColumn>> apply_preset_in_tx(WriteTx& tx, std::string_view preset_id,
                                                          std::string_view sheet_id) {
  sql::Connection& conn = tx.connection();
  QW_ASSIGN_OR_RETURN(auto text, read_preset_columns_json(conn, preset_id));
  QW_ASSIGN_OR_RETURN(auto current, list_worksheet_columns(conn, sheet_id));
  // Every definition is read before anything is written.
  QW_ASSIGN_OR_RETURN(auto defs, parse_preset_columns(text));

  const Matching m = match_columns(defs, current);

  // A preset with an empty array matches nothing, so every user column is removed here and only
  // the retained ones remain.
  for (const WorksheetColumn* c : unmatched_user_columns(current, m.column_taken)) {
    QW_TRY(cascade::record_ops::column_table::remove(conn, c->id));
  }

  std::vector<WorksheetColumn> out = retained_columns(current, m.column_taken);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i].position = static_cast<std::int32_t>(i);
    QW_TRY(upsert_worksheet_column(tx, out[i]));
  }
  // Taken before the preset's columns are appended to `out`; it is the position of the first of
  // them.
  const std::size_t kept = out.size();

  // Sorts indexes instead of the definitions, since taken_by_definition is addressed by the
  // original array index. With two retained columns and definition positions 10, 5, 5, the order
  // is 1, 2, 0 and the sheet positions become 2, 3 and 4.
  std::vector<std::size_t> order(defs.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return (defs)[a].position < (defs)[b].position; });

  for (std::size_t rank = 0; rank < order.size(); ++rank) {
    const std::size_t d = order[rank];
    PresetColumnDefinition& def = (defs)[d];
    WorksheetColumn col;
    if (const auto& taken = m.taken_by_definition[d]) {
      // Writing under the existing id makes the upsert update that column instead of adding one.
      col.id = (current)[*taken].id;
    } else {
      // Drawn right before the write, so consecutive new columns never share an id.
      QW_ASSIGN_OR_RETURN(auto id, cascade::record_ops::next_column_id(conn));
      col.id = std::to_string(id);
    }
    col.worksheet_id = std::string(sheet_id);
    // Each definition occurs once in `order`, and matching is already done, so its strings can be
    // moved out.
    col.label = std::move(def.label);
    col.source = std::move(def.source);
    col.default_formula = std::move(def.default_formula);
    col.is_key = def.is_key;
    col.format = std::move(def.format);
    col.decimals = def.decimals;
    col.position = static_cast<std::int32_t>(kept + rank);
    QW_TRY(upsert_worksheet_column(tx, col));
    out.push_back(std::move(col));
  }

  // Reached only when every write succeeded, and also when the preset changed nothing.
  QW_TRY(bump_sheet_generation(tx, sheet_id));
  return out;
}

QwResult<std::vector<WorksheetColumn>> user_columns_with_data_to_delete(sql::Connection& conn,
                                                                       std::string_view preset_id,
                                                                       std::string_view sheet_id) {
  QW_ASSIGN_OR_RETURN(auto text, read_preset_columns_json(conn, preset_id));
  QW_ASSIGN_OR_RETURN(auto current, list_worksheet_columns(conn, sheet_id));
  QW_ASSIGN_OR_RETURN(auto defs, parse_preset_columns(text));

  const Matching m = match_columns(defs, current);
  std::vector<WorksheetColumn> out;
  for (const WorksheetColumn* c : unmatched_user_columns(current, m.column_taken)) {
    QW_ASSIGN_OR_RETURN(auto has, column_has_data(conn, sheet_id, c->id));
    // Copied whole, because the pointer refers to the local `current`.
    if (has) out.push_back(*c);
  }
  return out;
}

QwResult<ColumnPresetApplyPreview> preview_apply_preset(sql::Connection& conn, std::string_view preset_id,
                                                        std::string_view sheet_id) {
  // The list belongs to this call, so the labels can be moved out of it below.
  QW_ASSIGN_OR_RETURN(auto doomed, user_columns_with_data_to_delete(conn, preset_id, sheet_id));
  ColumnPresetApplyPreview preview;
  for (WorksheetColumn& c : doomed) {
    // Labels are shown as stored; only a missing or empty one gets a stand-in.
    preview.user_columns_with_data_to_delete.push_back(c.label && !c.label->empty() ? std::move(*c.label)
                                                                                    : std::string("(unnamed)"));
  }
  return preview;
}

}  // namespace qw::app::db

// The writers that column_presets.hpp leaves to this file.
namespace qw::base::json {
// Pairs with the `extern template` in the header, which stops including files from instantiating
// this writer themselves; without this line their calls would not link.
template void write(std::string&, const app::db::ColumnPresetApplyPreview&);
}  // namespace qw::base::json
