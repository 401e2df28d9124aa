#include <algorithm>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/release.hpp"
#include "base/try.hpp"
#include "cascade/record_ops/cell_table.hpp"
#include "cascade/record_ops/flush.hpp"
#include "cascade/record_ops/row_table.hpp"
#include "cascade/record_ops/rows.hpp"
#include "cascade/record_ops/sheet_table.hpp"
#include "quarrow/mcp/changeset_step_parts.hpp"
#include "quarrow/spreadsheet/persistence.hpp"

namespace qw::app::mcp {

namespace sql = base::sql;
namespace lang = cascade::lang;
namespace inv = cascade::record_ops::inverse;

namespace {

// The stored state of the rows a set-cell run writes: whether the sheet
// stores each row, and its cells. Row ids are random, so the rows are read in
// key order, all before the run's first write, rather than in run order
// (which would visit the indexes at random); the state is then kept in step
// with the run's own writes. A row a step outside the run's writes may have
// changed is forgotten and read again when next needed.
class RunRows {
 public:
  struct Row {
    bool stored = false;
    // Column id -> raw; the texts live in the steps or in `read_`.
    std::vector<std::pair<std::string_view, std::string_view>> cells;
    // Columns whose text above a step of the run wrote, not the file.
    std::vector<std::string_view> written;
    bool written_here(std::string_view col) const {
      return std::find(written.begin(), written.end(), col) != written.end();
    }
    std::string_view* find(std::string_view col) {
      for (auto& [c, raw] : cells) {
        if (c == col) return &raw;
      }
      return nullptr;
    }
  };

  RunRows(sql::Connection& conn, std::string_view sheet) : conn_(conn), sheet_(sheet) {}

  // `sheet_rows`: about how many rows the sheet has.
  QwResult<void> read_all(std::vector<std::string> rows, std::size_t sheet_rows) {
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    // For a large share of the sheet's rows, which of them the sheet stores
    // is learnt in one pass over its rows in table order: looking each up by
    // id would visit the rows table at random.
    std::optional<std::unordered_set<std::string>> sheet_ids;
    if (rows.size() >= 256 && rows.size() * 4 >= sheet_rows) {
      QW_ASSIGN_OR_RETURN(auto ids, cascade::record_ops::stored_row_ids(conn_, sheet_), read_error(_));
      sheet_ids.emplace();
      sheet_ids->reserve(ids.size());
      for (std::string& id : ids) sheet_ids->insert(std::move(id));
    }
    for (std::string& row : rows) {
      const std::optional<bool> stored =
          sheet_ids ? std::optional<bool>(sheet_ids->contains(row)) : std::nullopt;
      QW_TRY(read(std::move(row), stored));
    }
    return {};
  }
  // The row's state; the map's nodes stay where they are, so the key and
  // the state may be held on to until `forget`.
  QwResult<std::pair<const std::string*, Row*>> get(const std::string& row) {
    auto it = rows_.find(row);
    if (it == rows_.end()) {
      QW_ASSIGN_OR_RETURN(it, read(row));
    }
    return std::pair{&it->first, &it->second};
  }
  void forget(const std::string& row) { rows_.erase(row); }

 private:
  using Map = std::unordered_map<std::string, Row>;
  // `known`: whether the sheet stores the row, when already known.
  QwResult<Map::iterator> read(std::string row, std::optional<bool> known = std::nullopt) {
    Row state;
    if (known) {
      state.stored = *known;
    } else {
      QW_ASSIGN_OR_RETURN(auto stored, cascade::record_ops::row_table::stored(conn_, sheet_, row));
      state.stored = stored;
    }
    if (state.stored) {
      auto cells = cascade::record_ops::cell_table::each_in_row(
          conn_, sheet_, row, [&](std::string stored_col, std::string stored_raw) {
            const std::string_view col = read_.emplace_back(std::move(stored_col));
            const std::string_view raw = read_.emplace_back(std::move(stored_raw));
            if (std::string_view* at = state.find(col)) {
              *at = raw;
            } else {
              state.cells.emplace_back(col, raw);
            }
          });
      QW_TRY(cells);
    }
    return rows_.insert_or_assign(std::move(row), std::move(state)).first;
  }

  sql::Connection& conn_;
  std::string sheet_;
  Map rows_;
  std::deque<std::string> read_;  // the texts read from the file
};

// The cell writes of a set-cell run, held back and written together in key
// order, so that the three indexes of the cells table grow in order rather
// than at random. A cell the run creates gets the row id (rowid) it would
// have got written in step order, so the table's physical order is the same;
// a cell written twice keeps its last text.
class HeldCellWrites {
 public:
  HeldCellWrites(sql::Connection& conn, cascade::record_ops::CellWrites& writes, std::string_view sheet)
      : conn_(conn), writes_(writes), sheet_(sheet) {}

  void reserve(std::size_t writes) { held_.reserve(writes); }
  // `row`, `col`, `raw` and `blob` (null for none) outlive the next `write_out`.
  void hold(std::size_t step, const std::string* row, std::string_view col, std::string_view raw,
            const std::string* blob, bool created) {
    held_.push_back(Held{row, col, raw, blob, step, created ? created_++ : kNotCreated});
  }

  std::expected<void, RunFailure> write_out() {
    if (held_.empty()) return {};
    std::expected<void, RunFailure> out = write_in_key_order();
    held_.clear();
    created_ = 0;
    return out;
  }

 private:
  static constexpr std::int64_t kNotCreated = -1;
  struct Held {
    const std::string* row;
    std::string_view col, raw;
    const std::string* blob;
    std::size_t step;
    std::int64_t created;  // the order among the cells the run creates; kNotCreated for a stored cell
  };

  static std::optional<sql::BlobView> view(const std::string* blob) {
    if (blob == nullptr) return std::nullopt;
    return sql::BlobView{std::span(reinterpret_cast<const std::uint8_t*>(blob->data()), blob->size())};
  }
  static std::optional<std::string_view> text(const std::string* blob) {
    if (blob == nullptr) return std::nullopt;
    return std::string_view(*blob);
  }

  // Every write in step order, as each step would make it.
  std::expected<void, RunFailure> write_in_step_order() {
    for (const Held& h : held_) {
      QW_TRY(writes_.write_raw_with_blob(sheet_, *h.row, h.col, h.raw, text(h.blob)), (RunFailure{h.step, QwError(_)}));
    }
    return {};
  }

  std::expected<void, RunFailure> write_in_key_order() {
    // A new cell's rowid is one more than the largest in the table.
    std::int64_t base = 0;
    if (created_ > 0) {
      QW_ASSIGN_OR_RETURN(auto last, cascade::record_ops::cell_table::rowid_bound(conn_),
                          (RunFailure{held_.front().step, QwError(_)}));
      base = last;
      // Near the end of the range SQLite picks rowids of its own.
      if (base > std::numeric_limits<std::int64_t>::max() - created_) return write_in_step_order();
    }
    // Sorted first on the row id's first eight bytes, held in the list, so
    // that the sort seldom reads the rows' scattered strings.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> keys(held_.size());
    for (std::uint32_t i = 0; i < keys.size(); ++i) {
      const std::string& row = *held_[i].row;
      std::uint64_t prefix = 0;
      for (std::size_t k = 0; k < 8; ++k) prefix = (prefix << 8) | (k < row.size() ? std::uint8_t(row[k]) : 0u);
      keys[i] = {prefix, i};
    }
    std::sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
      if (a.first != b.first) return a.first < b.first;
      const Held& x = held_[a.second];
      const Held& y = held_[b.second];
      if (const int c = x.row->compare(*y.row); c != 0) return c < 0;
      if (const int c = x.col.compare(y.col); c != 0) return c < 0;
      return a.second < b.second;
    });
    std::vector<std::uint32_t> order(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) order[i] = keys[i].second;
    base::release(keys);
    for (std::size_t i = 0; i < order.size();) {
      // The cell's writes, oldest first: the first says whether the run
      // creates it, the last what it holds.
      std::size_t end = i + 1;
      const Held& first = held_[order[i]];
      while (end < order.size() && *held_[order[end]].row == *first.row && held_[order[end]].col == first.col) ++end;
      const Held& last_write = held_[order[end - 1]];
      if (first.created == kNotCreated) {
        QW_TRY(writes_.write_raw_with_blob(sheet_, *first.row, first.col, last_write.raw, text(last_write.blob)),
               (RunFailure{first.step, QwError(_)}));
      } else {
        QW_TRY(cascade::record_ops::cell_table::insert_with_rowid(conn_, base + 1 + first.created, sheet_, *first.row,
                                                                  first.col, last_write.raw, view(last_write.blob)),
               (RunFailure{first.step, QwError(_)}));
      }
      i = end;
    }
    return {};
  }

  sql::Connection& conn_;
  cascade::record_ops::CellWrites& writes_;
  std::string sheet_;
  std::vector<Held> held_;
  std::int64_t created_ = 0;
};

}  // namespace

// Set-cell steps on one sheet. A raw that is not empty, on a stored row and
// a cell of the engine's layout, is written here: the text to restore from
// the row's stored cells, the write with the statement the drain uses (a
// formula with the tree the drain would store, parsed against one world of
// shapes: no step of the run changes a shape), the sheet's generation raised
// once per step (added up and written before anything else could read it).
// Every other step runs on its own, which also gives it its own error; the
// writes held back are written before it.
std::expected<void, RunFailure> set_cell_run(StepContext& ctx, std::span<const ChangesetStep> run,
                                             const StepOutcomeSink& sink) {
  const std::string& sheet = std::get<step::SetCell>(run.front().kind).sheet_id;
  QW_ASSIGN_OR_RETURN(auto writes, cascade::record_ops::CellWrites::prepare(ctx.conn), (RunFailure{0, QwError(_)}));
  std::optional<spreadsheet::ParseWorld> own_world;
  auto world = [&]() -> spreadsheet::ParseWorld& {
    if (ctx.formulas != nullptr) return *ctx.formulas;
    if (!own_world) own_world.emplace(ctx.conn);
    return *own_world;
  };
  std::int64_t raises = 0;
  auto raise_generation = [&](std::size_t blamed) -> std::expected<void, RunFailure> {
    if (raises == 0) return {};
    QW_TRY(cascade::record_ops::sheet_table::raise_generation_by(ctx.conn, sheet, raises),
           (RunFailure{blamed, QwError(_)}));
    raises = 0;
    return {};
  };

  // The checks that need no file, and the rows of the steps that pass them.
  // Each row id where it is kept (the step, or the handles, which no
  // set-cell step changes) rather than a copy per cell.
  std::vector<const std::string*> rows(run.size(), nullptr);
  std::vector<bool> candidate(run.size(), false);
  std::vector<std::string> to_read;
  for (std::size_t i = 0; i < run.size(); ++i) {
    const auto& s = std::get<step::SetCell>(run[i].kind);
    const std::string* row = &s.row.text;
    if (s.row.kind != RowRef::Kind::Id) {
      auto handle = ctx.row_handles.find(s.row.text);
      if (handle == ctx.row_handles.end()) continue;
      row = &handle->second;
    }
    if (!s.raw.empty() && ctx.engine.cell_in_layout(sheet, *row, s.col_id)) {
      candidate[i] = true;
      // A row's cells mostly come one after another: each row is listed
      // once per stretch rather than once per cell.
      if (to_read.empty() || to_read.back() != *row) to_read.push_back(*row);
    }
    rows[i] = row;
  }
  RunRows stored(ctx.conn, sheet);
  const cascade::engine::SheetLayout* layout = ctx.engine.find_layout(sheet);
  QW_TRY(stored.read_all(std::move(to_read), layout != nullptr ? layout->row_count() : 0),
         (RunFailure{0, std::move(_)}));
  HeldCellWrites held(ctx.conn, writes, sheet);
  held.reserve(run.size());
  // A formula's tree depends on its text and the shapes alone, and no step
  // of the run changes a shape: rows of one formula share one parse and one
  // tree. Keyed by the steps' own texts, which outlive the run.
  std::unordered_map<std::string_view, std::string> blobs;

  for (std::size_t i = 0; i < run.size(); ++i) {
    const auto& s = std::get<step::SetCell>(run[i].kind);
    std::pair<const std::string*, RunRows::Row*> row{nullptr, nullptr};
    if (candidate[i]) {
      QW_ASSIGN_OR_RETURN(auto got, stored.get(*rows[i]), (RunFailure{i, std::move(_)}));
      if (got.second->stored) row = got;
    }
    if (row.second == nullptr) {
      QW_TRY(held.write_out());
      QW_TRY(raise_generation(i));
      QW_ASSIGN_OR_RETURN(auto out, apply_changeset_verb(ctx, run[i]), (RunFailure{i, std::move(_)}));
      // A clear or a write of its own changes the row's stored cells.
      if (rows[i]) stored.forget(*rows[i]);
      QW_TRY(sink(std::move(out)), (RunFailure{i, std::move(_)}));
      continue;
    }

    std::optional<std::string> previous;
    std::optional<std::vector<std::uint8_t>> previous_tree;
    std::optional<std::vector<std::uint8_t>> same_text_tree;  // the file's, beside the text written again
    std::string_view* at = row.second->find(s.col_id);
    const bool absent = at == nullptr;
    if (absent) {
      previous.emplace();
    } else if (*at == s.raw) {
      if (s.raw.front() == '=' && !row.second->written_here(s.col_id)) {
        QW_ASSIGN_OR_RETURN(auto cell,
                            cascade::record_ops::cell_table::raw_and_tree_at(ctx.conn, sheet, *row.first, s.col_id),
                            (RunFailure{i, QwError(_)}));
        if (cell) same_text_tree = std::move(cell->tree);
      }
    } else if (*at != s.raw) {
      previous = std::string(*at);
      // The tree beside a replaced formula goes with its text into the
      // inverse: an earlier step's own, or the file's.
      if (previous->front() == '=') {
        if (row.second->written_here(s.col_id)) {
          if (auto held_tree = blobs.find(*at); held_tree != blobs.end()) {
            previous_tree.emplace(held_tree->second.begin(), held_tree->second.end());
          }
        } else {
          QW_ASSIGN_OR_RETURN(auto cell,
                              cascade::record_ops::cell_table::raw_and_tree_at(ctx.conn, sheet, *row.first, s.col_id),
                              (RunFailure{i, QwError(_)}));
          if (cell) previous_tree = std::move(cell->tree);
        }
      }
    }
    const std::string* blob = nullptr;
    if (s.raw.front() == '=') {
      if (auto known = blobs.find(s.raw); known != blobs.end()) {
        blob = &known->second;
      } else {
        QW_ASSIGN_OR_RETURN(auto made, spreadsheet::formula_ast_blob(s.raw, world(), sheet, *row.first, s.col_id),
                            (RunFailure{i, std::move(_)}));
        // A formula that does not parse is parsed again each time, so that
        // each cell logs its own warning.
        if (made) blob = &blobs.emplace(s.raw, std::move(*made)).first->second;
      }
    }
    // The same text over a formula whose tree names moved or gone cells
    // binds afresh: a change, which the inverse undoes with the old tree.
    if (same_text_tree &&
        (blob == nullptr || !std::ranges::equal(std::span(reinterpret_cast<const std::uint8_t*>(blob->data()),
                                                          blob->size()),
                                                *same_text_tree))) {
      previous = s.raw;
      previous_tree = std::move(same_text_tree);
    }
    held.hold(i, row.first, s.col_id, s.raw, blob, absent);
    ++raises;
    if (absent) {
      row.second->cells.emplace_back(s.col_id, s.raw);
    } else {
      *at = s.raw;
    }
    if (!row.second->written_here(s.col_id)) row.second->written.push_back(s.col_id);

    lang::CellKey key(sheet, *row.first, s.col_id);
    ctx.touched_cells.add(key);
    StepOutcome out;
    out.own_cell_inverse.emplace();
    if (previous) {
      out.own_cell_inverse->push_back(
          {cascade::record_ops::InverseOp(
              inv::restore_cell(std::move(key), std::move(*previous), std::move(previous_tree), absent))});
    }
    QW_TRY(sink(std::move(out)), (RunFailure{i, std::move(_)}));
  }
  QW_TRY(held.write_out());
  return raise_generation(run.size() - 1);
}

}  // namespace qw::app::mcp
