/*
 * Builds the values a change set's log row and its revert rely on. One function queries the
 * database through the caller's connection and gathers linked rows with their cells into one
 * snapshot; the others work in memory on lists the caller collected while applying steps. They
 * share no state and can be called in any order. Where there is nothing to report, the summaries
 * come back as nullopt, not as an empty JSON array.
 */
#include "quarrow/mcp/changeset_records.hpp"

#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/json/codec.hpp"
#include "base/sqlite.hpp"
#include "base/try.hpp"
#include "cascade/record_ops/cell_table.hpp"
#include "cascade/record_ops/row_table.hpp"

namespace qw::app::mcp {

namespace sql = base::sql;

namespace {

std::optional<std::string> json_text_list(const std::vector<std::string>& texts) {
  if (texts.empty()) return std::nullopt;
  return base::json::to_string(texts);
}

}  // namespace

QwResult<LinkedCascadeSnapshot> capture_linked_cascade(sql::Connection& conn, std::string_view markup_id) {
  LinkedCascadeSnapshot snapshot;
  QW_ASSIGN_OR_RETURN(auto rows, cascade::record_ops::row_table::linked_to_markup(conn, markup_id));
  snapshot.rows.reserve(rows.size());
  for (auto& r : rows) {
    snapshot.rows.push_back(LinkedRowSnapshot{std::move(r.id), std::move(r.worksheet_id), std::move(r.markup_id),
                                              std::move(r.session_id), std::move(r.link_mode), std::move(r.source),
                                              r.position, std::move(r.cell_format), r.height_px});
  }
  // The ids come from the snapshot because the loop above moved the strings out of `rows`. Cells
  // of all rows land in one flat list, tied to their row by `row_id`.
  for (const LinkedRowSnapshot& row : snapshot.rows) {
    QW_ASSIGN_OR_RETURN(auto cells, cascade::record_ops::cell_table::cells_of_row(conn, row.id));
    for (auto& c : cells) {
      snapshot.cells.push_back(LinkedCellSnapshot{std::move(c.sheet_id), std::move(c.row_id), std::move(c.col_id),
                                                  std::move(c.raw), std::move(c.ast_blob)});
    }
  }
  return snapshot;
}

std::optional<std::string> artifact_created_text(std::span<const CreatedArtifact> created) {
  std::vector<std::string> texts;
  texts.reserve(created.size());
  for (const CreatedArtifact& a : created) {
    // There is no default case: a new kind needs its own line here, or its artifacts add no text.
    switch (a.kind) {
      case CreatedArtifact::Kind::Sheet: texts.push_back("sheet:" + a.id); break;
      case CreatedArtifact::Kind::Column: texts.push_back("column:" + a.id); break;
      case CreatedArtifact::Kind::Row: texts.push_back("row:" + a.id); break;
    }
  }
  return json_text_list(texts);
}

std::optional<std::string> artifact_touched_text(const TouchedCells& touched_cells,
                                                 std::span<const std::string> touched_markups) {
  if (touched_cells.empty() && touched_markups.empty()) return std::nullopt;
  // The list of a large change set runs to tens of megabytes: each entry is
  // written where it goes, in a text sized once, and an entry met before is
  // known by its place in the text rather than by a copy of it.
  std::size_t size = 2;
  // The 11 covers `cell:`, two slashes, two quotes and a comma, with one byte to spare. Escaped
  // characters can still outgrow the estimate, in which case `out` reallocates.
  touched_cells.for_each([&](std::string_view sheet, std::string_view row, std::string_view col) {
    size += sheet.size() + row.size() + col.size() + 11;
  });
  for (const std::string& m : touched_markups) size += m.size() + 10;
  std::string out;
  out.reserve(size);
  out.push_back('[');
  // Offsets rather than string views, since views would dangle if `out` reallocated.
  struct Entry {
    std::size_t at, size;
  };
  auto text_of = [&out](const Entry& e) { return std::string_view(out).substr(e.at, e.size); };
  auto hash = [&](const Entry& e) { return std::hash<std::string_view>{}(text_of(e)); };
  auto same = [&](const Entry& a, const Entry& b) { return text_of(a) == text_of(b); };
  std::unordered_set<Entry, decltype(hash), decltype(same)> seen(touched_cells.size() + touched_markups.size(), hash,
                                                                 same);
  std::string text;
  // The entry is written before the lookup because hashing reads it from `out`. The comma stays
  // outside the Entry, so a first and a later copy compare equal. With `["markup:a"` (11
  // characters) and a second `a`, the comma goes at 11 and the entry at 12; the insert fails and
  // `out` shrinks back to 11, dropping both.
  auto keep = [&] {
    const std::size_t before = out.size();
    if (before > 1) out.push_back(',');
    const std::size_t at = out.size();
    base::json::write_string(out, text);
    if (!seen.insert(Entry{at, out.size() - at}).second) out.resize(before);
  };
  touched_cells.for_each([&](std::string_view sheet, std::string_view row, std::string_view col) {
    text.assign("cell:").append(sheet).append("/").append(row).append("/").append(col);
    keep();
  });
  for (const std::string& m : touched_markups) {
    text.assign("markup:").append(m);
    keep();
  }
  out.push_back(']');
  return out;
}

// The first markup inverse in the span's order decides; later ones are not looked at.
MarkupPreimageColumns markup_preimage_columns(std::span<const OpInverse> inverses) {
  for (const OpInverse& op : inverses) {
    if (!op.side_inverse) continue;
    if (const auto* restore = std::get_if<side::RestoreMarkup>(&*op.side_inverse)) {
      return {base::json::to_string(restore->row), restore->row.id, restore->row.content_hash};
    }
    if (const auto* created = std::get_if<side::DeleteMarkup>(&*op.side_inverse)) {
      return {std::nullopt, created->markup_id, created->content_hash};
    }
  }
  return {};
}

}  // namespace qw::app::mcp
