/*
 * Turns a list of inverse records into JSON text and back, packing neighbours of the same kind
 * into runs. On writing, `InverseTextWriter::add` extends the open run when a record is a lone
 * cell write or row insert for the same sheet, and otherwise closes it; `finish` must come last to
 * end the final run and the list. On reading, `read_list` tells runs from plain records by their
 * first key and expands a run into one record per cell or row. Within a run, the raws left are
 * matched to their cells by order alone.
 */
#include "quarrow/types/changeset_inverse.hpp"

#include <algorithm>
#include <cstdint>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "base/json/codec.hpp"
#include "base/json/cursor.hpp"
#include "base/json/struct_variant.hpp"
#include "base/json/two_level.hpp"
#include "base/json/write.hpp"

namespace qw::app {

namespace side {

void write_json(std::string& out, const SideInverse& v) { json::write_struct_variant(out, v); }

bool read_json(json::Cursor& cur, SideInverse& out) { return json::read_struct_variant(cur, out); }

}  // namespace side

namespace {

namespace inv = cascade::record_ops::inverse;
using cascade::lang::CellKey;
using cascade::record_ops::InverseOp;

// A record as stored: what it always held, with the cells' raws left either
// named cell by cell (`cells_left`) or aligned with the cells the record
// restores (`raws_left`).
struct StoredRecord {
  std::vector<std::vector<InverseOp>> cell_inverse;
  std::optional<SideInverse> side_inverse;
  std::vector<CellLeft> cells_left;
  json::TwoLevel<ArtifactsLeft> left;
  json::TwoLevel<std::vector<std::optional<std::string>>> raws_left;
};
// A record without the later members (keys missing, or an array of two)
// still reads, and the length message names the two members it always had.
constexpr auto json_record(json::tag_t<StoredRecord>) {
  using R = StoredRecord;
  return json::counted_as(
      json::record("OpInverse", json::field("cell_inverse", &R::cell_inverse),
                   json::field("side_inverse", &R::side_inverse),
                   json::field("cells_left", &R::cells_left, json::defaulted),
                   json::field("left", &R::left, json::defaulted),
                   json::field("raws_left", &R::raws_left, json::defaulted)),
      2);
}

// One row's entry of a cell run: its id, then per cell [column index, raw
// to restore or null].
struct RunRow {
  std::string row_id;
  std::vector<std::pair<std::uint32_t, std::optional<std::string>>> cells;
};
// Reads `["r1",[0,"5"],[2,null]]` as row r1 with two cells, the second having no raw to restore.
// An id alone is a row without cells; an empty array is an error.
bool read_json(json::Cursor& cur, RunRow& out) {
  if (cur.peek_byte() != '[') return cur.invalid_type("a row of a cell run");
  if (!cur.enter_array()) return false;
  bool first = true;
  const json::Next id = cur.next_element(first);
  if (id == json::Next::Fail) return false;
  if (id == json::Next::End) return cur.fail("a row of a cell run starts with its row id");
  if (!cur.read_string(out.row_id)) return false;
  for (;;) {
    const json::Next n = cur.next_element(first);
    if (n == json::Next::End) return true;
    if (n == json::Next::Fail) return false;
    if (!json::read(cur, out.cells.emplace_back())) return false;
  }
}

// The cell writes of one sheet. Column numbers in the rows index `cols`, so a name is stored once,
// and `raws_left` runs through all rows in order, one for each cell.
struct CellRun {
  std::string sheet_id;
  std::vector<RunRow> rows;
  std::vector<std::string> cols;
  std::vector<std::optional<std::string>> raws_left;
};
constexpr auto json_record(json::tag_t<CellRun>) {
  return json::record("CellRun", json::field("sheet_id", &CellRun::sheet_id), json::field("rows", &CellRun::rows),
                      json::field("cols", &CellRun::cols), json::field("raws_left", &CellRun::raws_left));
}

struct RowRun {
  std::string sheet;
  std::vector<std::pair<std::uint32_t, std::string>> rows;  // position, row id
};
constexpr auto json_record(json::tag_t<RowRun>) {
  return json::record("RowRun", json::field("sheet", &RowRun::sheet), json::field("rows", &RowRun::rows));
}

// `InverseTextWriter::add` spells these two names out in its own literals, so a change here must
// be made there too, or written runs no longer read back as runs.
constexpr std::string_view kCellRunKey = "cell_writes";
constexpr std::string_view kRowRunKey = "row_inserts";

OpInverse one_step(InverseOp op) {
  OpInverse out;
  out.cell_inverse.emplace_back().push_back(std::move(op));
  return out;
}

bool read_cell_run(json::Cursor& cur, std::vector<OpInverse>& out) {
  CellRun run;
  if (!json::read(cur, run)) return false;
  // Counted before any record is built: rows of 2 and 1 cells need 3 raws left. This check is what
  // keeps the `at++` below in range.
  std::size_t cells = 0;
  for (const RunRow& row : run.rows) cells += row.cells.size();
  if (run.raws_left.size() != cells) {
    return cur.fail(fmt::format("a cell run holds {} raws left for {} cells", run.raws_left.size(), cells));
  }
  std::size_t at = 0;
  for (RunRow& row : run.rows) {
    for (auto& [col, old] : row.cells) {
      if (col >= run.cols.size()) {
        return cur.fail(fmt::format("a cell run names column {} of {}", col, run.cols.size()));
      }
      CellKey cell(run.sheet_id, row.row_id, run.cols[col]);
      // A null raw becomes an empty `old_raw` with the no-stored-raw mark set. `cell` is copied
      // here because the next line moves it into the cell left.
      OpInverse& r = out.emplace_back(one_step(inv::SetCellRaw{cell, old.value_or(std::string()), !old, {}}));
      r.cells_left.push_back(CellLeft{std::move(cell), std::move(run.raws_left[at++])});
    }
  }
  return true;
}

bool read_row_run(json::Cursor& cur, std::vector<OpInverse>& out) {
  RowRun run;
  if (!json::read(cur, run)) return false;
  for (auto& [position, id] : run.rows) out.push_back(one_step(inv::InsertRow{run.sheet, position, std::move(id)}));
  return true;
}

bool read_record(json::Cursor& cur, std::vector<OpInverse>& out) {
  StoredRecord stored;
  if (!json::read(cur, stored)) return false;
  OpInverse& op = out.emplace_back();
  op.cell_inverse = std::move(stored.cell_inverse);
  op.side_inverse = std::move(stored.side_inverse);
  op.cells_left = std::move(stored.cells_left);
  op.left = std::move(stored.left);
  if (!stored.raws_left || !*stored.raws_left) return true;
  std::vector<std::optional<std::string>>& raws = **stored.raws_left;
  if (!op.cells_left.empty()) return cur.fail("a record holds both `cells_left` and `raws_left`");
  // Needs `op.cell_inverse` already moved in, since the pointers lead into it. They stay good
  // while `cells_left` is filled, which is a different vector.
  const std::vector<const CellKey*> cells = restored_cells(op);
  if (raws.size() != cells.size()) {
    return cur.fail(fmt::format("a record holds {} raws left for the {} cells it restores", raws.size(), cells.size()));
  }
  op.cells_left.reserve(cells.size());
  for (std::size_t i = 0; i < cells.size(); ++i) op.cells_left.push_back(CellLeft{*cells[i], std::move(raws[i])});
  return true;
}

bool read_list(json::Cursor& cur, std::vector<OpInverse>& out) {
  if (cur.peek_byte() != '[') return cur.invalid_type("a sequence");
  if (!cur.enter_array()) return false;
  bool first = true;
  for (;;) {
    const json::Next n = cur.next_element(first);
    if (n == json::Next::End) return true;
    if (n == json::Next::Fail) return false;
    if (cur.peek_byte() == '{') {
      // A run is an object whose one member is named for it; anything else
      // is read again from its start as a record.
      const json::Cursor::Mark at = cur.mark();
      if (!cur.enter_object()) return false;
      bool first_key = true;
      std::string_view key;
      const json::Next k = cur.next_key(first_key, key);
      if (k == json::Next::Fail) return false;
      const bool cells = k == json::Next::Item && key == kCellRunKey;
      if (cells || (k == json::Next::Item && key == kRowRunKey)) {
        if (!cur.colon()) return false;
        if (!(cells ? read_cell_run(cur, out) : read_row_run(cur, out))) return false;
        const json::Next end = cur.next_key(first_key, key);
        if (end == json::Next::Fail) return false;
        if (end == json::Next::Item) return cur.fail(fmt::format("a run of records holds one member, not `{}`", key));
        continue;
      }
      // An empty object or one with another first key lands here; the cursor goes back to the
      // opening brace so that `read_record` sees the whole object.
      cur.reset(at);
    }
    if (!read_record(cur, out)) return false;
  }
}

// The raw a lone cell write restores, when its record can stand in a cell
// run: one restore of one cell with no tree beside it, nothing else, and
// the cell's raw left.
const inv::SetCellRaw* lone_cell_write(const OpInverse& op) {
  if (op.cell_inverse.size() != 1 || op.cell_inverse[0].size() != 1 || op.side_inverse || op.left) return nullptr;
  const auto* w = std::get_if<inv::SetCellRaw>(&op.cell_inverse[0][0]);
  // A run has no place for a tree, and its null raw reads back as empty text with the mark set. A
  // marked write that also carries text would lose that text, so it stays a full record.
  if (w == nullptr || w->old_ast_blob || (w->no_stored_raw && !w->old_raw.empty())) return nullptr;
  if (op.cells_left.size() != 1 || !(op.cells_left[0].cell == w->cell)) return nullptr;
  return w;
}

// The row insert a record takes back, when it can stand in a row run.
const inv::InsertRow* lone_row_insert(const OpInverse& op) {
  if (op.cell_inverse.size() != 1 || op.cell_inverse[0].size() != 1 || op.side_inverse || op.left ||
      !op.cells_left.empty()) {
    return nullptr;
  }
  return std::get_if<inv::InsertRow>(&op.cell_inverse[0][0]);
}

// Whether the record's cells left name exactly the cells it restores, in
// that order, so that their raws alone can stand for them.
bool lefts_follow_cells(const OpInverse& op) {
  // Restoring A then B with cells left A, B passes; cells left B, A do not, since raws matched by
  // position would then go to the wrong cells.
  const std::vector<const CellKey*> cells = restored_cells(op);
  if (cells.size() != op.cells_left.size()) return false;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (!(*cells[i] == op.cells_left[i].cell)) return false;
  }
  return true;
}

}  // namespace

// The pointers lead into `op` and last only while `op.cell_inverse` is unchanged. A cell restored
// more than once is listed at its first place: A, B, A gives A, B.
std::vector<const CellKey*> restored_cells(const OpInverse& op) {
  std::vector<const CellKey*> out;
  std::unordered_set<CellKey, cascade::lang::CellKeyHash> seen;  // for long lists only
  for (const auto& bracket : op.cell_inverse) {
    for (const InverseOp& step : bracket) {
      const auto* restore = std::get_if<inv::SetCellRaw>(&step);
      if (restore == nullptr) continue;
      // Short lists are scanned directly. Once 32 distinct cells are listed, `seen` is filled from
      // them one time and from then on grows together with `out`, so both hold the same cells.
      if (out.size() < 32) {
        if (std::any_of(out.begin(), out.end(), [&](const CellKey* k) { return *k == restore->cell; })) continue;
      } else {
        if (seen.empty()) {
          for (const CellKey* k : out) seen.insert(*k);
        }
        if (!seen.insert(restore->cell).second) continue;
      }
      out.push_back(&restore->cell);
    }
  }
  return out;
}

// Takes the record by value because `keep_` gets its cell left by reference and may move the raw
// out. Writes to r1/A, r1/B and r2/A of one sheet share one run, with rows such as
// `["r1",[0,"x"],[1,null]],["r2",[0,"y"]]`.
void InverseTextWriter::add(std::string& out, OpInverse op) {
  if (const inv::SetCellRaw* w = lone_cell_write(op)) {
    if (run_ != Run::Cells || run_sheet_ != w->cell.sheet_id) {
      close_run(out);
      out.push_back(started_ ? ',' : '[');
      started_ = true;
      out += "{\"cell_writes\":{\"sheet_id\":";
      json::write_string(out, w->cell.sheet_id);
      out += ",\"rows\":[";
      run_ = Run::Cells;
      run_sheet_ = w->cell.sheet_id;
      run_row_.clear();
    } else if (run_row_ != w->cell.row_id) {
      out += "],";
    }
    // The count opens the first row of a run whatever its id, as `run_row_` was only cleared and
    // names no row yet.
    if (run_cells_ == 0 || run_row_ != w->cell.row_id) {
      out.push_back('[');
      json::write_string(out, w->cell.row_id);
      run_row_ = w->cell.row_id;
    }
    // Columns are numbered as first met: B, A, B gives 0, 1, 0. `close_run` writes the list
    // itself, once every column of the run is known.
    auto col = std::find(run_cols_.begin(), run_cols_.end(), w->cell.col);
    if (col == run_cols_.end()) col = run_cols_.insert(col, w->cell.col);
    out += ",[";
    json::write_u64(out, static_cast<std::uint64_t>(col - run_cols_.begin()));
    out.push_back(',');
    if (w->no_stored_raw) {
      json::write_null(out);
    } else {
      json::write_string(out, w->old_raw);
    }
    out.push_back(']');
    // Called in the order the cells are written and counted with `run_cells_`, since `raws_left_`
    // later asks for that many raws in that order.
    keep_(op.cells_left[0]);
    ++run_cells_;
    return;
  }
  if (const inv::InsertRow* r = lone_row_insert(op)) {
    if (run_ != Run::Rows || run_sheet_ != r->sheet) {
      close_run(out);
      out.push_back(started_ ? ',' : '[');
      started_ = true;
      out += "{\"row_inserts\":{\"sheet\":";
      json::write_string(out, r->sheet);
      out += ",\"rows\":[";
      run_ = Run::Rows;
      run_sheet_ = r->sheet;
    } else {
      out.push_back(',');
    }
    out.push_back('[');
    json::write_u64(out, r->position);
    out.push_back(',');
    json::write_string(out, r->row_id);
    out.push_back(']');
    return;
  }
  // Closing first also writes the raws the run kept, before `write_record` keeps its own;
  // otherwise the two would mix.
  close_run(out);
  out.push_back(started_ ? ',' : '[');
  started_ = true;
  write_record(out, op);
}

void InverseTextWriter::finish(std::string& out) {
  close_run(out);
  // With no record added nothing has opened the list, so the result is `[]`.
  if (!started_) out.push_back('[');
  out.push_back(']');
}

void InverseTextWriter::close_run(std::string& out) {
  if (run_ == Run::Cells) {
    // Ends the open row and then `rows`. A run of cells is opened only to take a cell at once, so
    // there is a row to end.
    out += "]],\"cols\":";
    json::write(out, run_cols_);
    out += ",\"raws_left\":[";
    raws_left_(out, run_cells_);
    out += "]}}";
    run_cols_.clear();
    run_cells_ = 0;
  } else if (run_ == Run::Rows) {
    out += "]}}";
  }
  run_ = Run::None;
}

void InverseTextWriter::write_record(std::string& out, OpInverse& op) {
  out += "{\"cell_inverse\":";
  json::write(out, op.cell_inverse);
  out += ",\"side_inverse\":";
  json::write(out, op.side_inverse);
  if (!op.cells_left.empty()) {
    // Raws alone are shorter but rely on order; when the order differs, the cells are named too.
    // Just one of the two forms is written, as `read_record` refuses a record that fills both.
    if (lefts_follow_cells(op)) {
      for (CellLeft& cell : op.cells_left) keep_(cell);
      out += ",\"raws_left\":[";
      raws_left_(out, op.cells_left.size());
      out.push_back(']');
    } else {
      out += ",\"cells_left\":";
      json::write(out, op.cells_left);
    }
  }
  if (op.left) {
    out += ",\"left\":";
    json::write(out, *op.left);
  }
  out.push_back('}');
}

std::expected<std::vector<OpInverse>, json::Error> parse_changeset_inverses(std::string_view text) {
  json::Cursor cur(text, json::Mode::Text);
  std::vector<OpInverse> out;
  // Records already read are dropped when a later part fails: the caller gets the whole list or an
  // error.
  if (read_list(cur, out) && cur.finish()) return out;
  return std::unexpected(json::stored_text_error(text, cur));
}

std::string changeset_inverses_to_json(const std::vector<OpInverse>& inverses) {
  std::vector<std::optional<std::string>> raws;
  // `raws` is never shortened, so `written` carries on from run to run: if the first writes 2
  // raws, the next starts at index 2.
  std::size_t written = 0;
  InverseTextWriter writer([&](CellLeft& cell) { raws.push_back(std::move(cell.raw)); },
                           [&](std::string& out, std::size_t count) {
                             for (std::size_t i = 0; i < count; ++i) {
                               if (i > 0) out.push_back(',');
                               json::write(out, raws[written++]);
                             }
                           });
  std::string out;
  for (const OpInverse& op : inverses) writer.add(out, op);
  writer.finish(out);
  return out;
}

}  // namespace qw::app
