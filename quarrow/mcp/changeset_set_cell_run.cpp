#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/try.hpp"
#include "cascade/record_ops/cell_table.hpp"
#include "cascade/record_ops/flush.hpp"
#include "cascade/record_ops/row_table.hpp"
#include "cascade/record_ops/rows.hpp"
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

// A run of set-cell steps on one sheet. A raw that is not empty, on a stored
// row and a cell of the engine's layout, is held: the text to restore from the
// row's stored cells, the write held back for the record layer's batch (a
// formula with the tree the drain would store, parsed against one world of
// shapes: no step of the run changes a shape), the sheet's generation raised
// once per step (added up and written with the held writes). Every other step
// runs on its own, which also gives it its own error; the writes held back
// are written before it.
class SetCellRun {
 public:
  SetCellRun(StepContext& ctx, std::span<const ChangesetStep> run, const StepOutcomeSink& sink,
             cascade::record_ops::CellWrites& writes)
      : ctx_(ctx),
        run_(run),
        sink_(sink),
        sheet_(std::get<step::SetCell>(run.front().kind).sheet_id),
        stored_(ctx.conn, sheet_),
        held_(writes, sheet_),
        writes_(writes) {}

  std::expected<void, RunFailure> apply() {
    std::vector<std::string> to_read = find_rows();
    const cascade::engine::SheetLayout* layout = ctx_.engine.find_layout(sheet_);
    QW_TRY(stored_.read_all(std::move(to_read), layout != nullptr ? layout->row_count() : 0),
           (RunFailure{0, std::move(_)}));
    held_.reserve(run_.size());
    for (std::size_t i = 0; i < run_.size(); ++i) {
      std::pair<const std::string*, RunRows::Row*> row{nullptr, nullptr};
      if (candidate_[i]) {
        QW_ASSIGN_OR_RETURN(auto got, stored_.get(*rows_[i]), (RunFailure{i, std::move(_)}));
        if (got.second->stored) row = got;
      }
      QW_TRY(row.second != nullptr ? hold(i, *row.first, *row.second) : alone(i));
    }
    return write_out(run_.size() - 1);
  }

 private:
  const step::SetCell& cell(std::size_t i) const { return std::get<step::SetCell>(run_[i].kind); }

  spreadsheet::ParseWorld& world() {
    if (ctx_.formulas != nullptr) return *ctx_.formulas;
    if (!own_world_) own_world_.emplace(ctx_.conn);
    return *own_world_;
  }

  // The checks that need no file, and the rows of the steps that pass them,
  // each row listed once per stretch of its cells. Each row id where it is
  // kept (the step, or the handles, which no set-cell step changes) rather
  // than a copy per cell.
  std::vector<std::string> find_rows() {
    rows_.assign(run_.size(), nullptr);
    candidate_.assign(run_.size(), false);
    std::vector<std::string> to_read;
    for (std::size_t i = 0; i < run_.size(); ++i) {
      const auto& s = cell(i);
      const std::string* row = &s.row.text;
      if (s.row.kind != RowRef::Kind::Id) {
        auto handle = ctx_.row_handles.find(s.row.text);
        if (handle == ctx_.row_handles.end()) continue;
        row = &handle->second;
      }
      if (!s.raw.empty() && ctx_.engine.cell_in_layout(sheet_, *row, s.col_id)) {
        candidate_[i] = true;
        if (to_read.empty() || to_read.back() != *row) to_read.push_back(*row);
      }
      rows_[i] = row;
    }
    return to_read;
  }

  // The held writes, then the generation raises they stand for.
  std::expected<void, RunFailure> write_out(std::size_t blamed) {
    QW_TRY(held_.write_out(), (RunFailure{_.tag, QwError(std::move(_.error))}));
    if (raises_ == 0) return {};
    QW_TRY(writes_.raise_generation_by(sheet_, raises_), (RunFailure{blamed, QwError(_)}));
    raises_ = 0;
    return {};
  }

  std::expected<void, RunFailure> alone(std::size_t i) {
    QW_TRY(write_out(i));
    QW_ASSIGN_OR_RETURN(auto out, apply_changeset_verb(ctx_, run_[i]), (RunFailure{i, std::move(_)}));
    // A clear or a write of its own changes the row's stored cells.
    if (rows_[i]) stored_.forget(*rows_[i]);
    QW_TRY(sink_(std::move(out)), (RunFailure{i, std::move(_)}));
    return {};
  }

  // The tree the drain stores beside the formula `raw` (none: a plain text,
  // or a formula that does not parse). Rows of one formula share one parse.
  QwResult<const std::string*> tree_of(const step::SetCell& s, const std::string& row) {
    if (s.raw.front() != '=') return nullptr;
    if (auto known = trees_.find(s.raw); known != trees_.end()) return &known->second;
    QW_ASSIGN_OR_RETURN(auto made, spreadsheet::formula_ast_blob(s.raw, world(), sheet_, row, s.col_id));
    // A formula that does not parse is parsed again each time, so that each
    // cell logs its own warning.
    if (!made) return nullptr;
    return &trees_.emplace(s.raw, std::move(*made)).first->second;
  }

  // The stored tree of a cell the run has not written yet.
  QwResult<std::optional<std::vector<std::uint8_t>>> file_tree(const std::string& row, const std::string& col) {
    QW_ASSIGN_OR_RETURN(auto stored, cascade::record_ops::cell_table::raw_and_tree_at(ctx_.conn, sheet_, row, col),
                        QwError(_));
    if (!stored) return std::nullopt;
    return std::move(stored->tree);
  }

  // What the inverse restores of the cell before step `i` writes `tree`
  // there: none when the write changes nothing.
  struct Before {
    std::optional<std::string> raw;
    std::optional<std::vector<std::uint8_t>> tree;
  };
  QwResult<Before> before(const step::SetCell& s, const std::string& row, RunRows::Row& state, std::string_view* at,
                          const std::string* tree) {
    Before out;
    if (at == nullptr) {
      out.raw.emplace();
      return out;
    }
    const bool written_here = state.written_here(s.col_id);
    if (*at != s.raw) {
      out.raw = std::string(*at);
      // The tree beside a replaced formula goes with its text into the
      // inverse: an earlier step's own, or the file's.
      if (!out.raw->starts_with('=')) return out;
      if (!written_here) {
        QW_ASSIGN_OR_RETURN(out.tree, file_tree(row, s.col_id));
      } else if (auto earlier = trees_.find(*at); earlier != trees_.end()) {
        out.tree.emplace(earlier->second.begin(), earlier->second.end());
      }
      return out;
    }
    if (s.raw.front() != '=' || written_here) return out;
    // The same text over a formula whose tree names moved or gone cells
    // binds afresh: a change, which the inverse undoes with the old tree.
    QW_ASSIGN_OR_RETURN(auto same_text_tree, file_tree(row, s.col_id));
    if (same_text_tree &&
        (tree == nullptr ||
         !std::ranges::equal(std::span(reinterpret_cast<const std::uint8_t*>(tree->data()), tree->size()),
                             *same_text_tree))) {
      out.raw = s.raw;
      out.tree = std::move(same_text_tree);
    }
    return out;
  }

  std::expected<void, RunFailure> hold(std::size_t i, const std::string& row, RunRows::Row& state) {
    const auto& s = cell(i);
    std::string_view* at = state.find(s.col_id);
    const bool absent = at == nullptr;
    QW_ASSIGN_OR_RETURN(const std::string* tree, tree_of(s, row), (RunFailure{i, std::move(_)}));
    QW_ASSIGN_OR_RETURN(Before previous, before(s, row, state, at, tree), (RunFailure{i, std::move(_)}));
    held_.hold(i, row, s.col_id, s.raw, tree, absent);
    ++raises_;
    if (absent) {
      state.cells.emplace_back(s.col_id, s.raw);
    } else {
      *at = s.raw;
    }
    if (!state.written_here(s.col_id)) state.written.push_back(s.col_id);

    lang::CellKey key(sheet_, row, s.col_id);
    ctx_.touched_cells.add(key);
    StepOutcome out;
    out.own_cell_inverse.emplace();
    if (previous.raw) {
      out.own_cell_inverse->push_back({cascade::record_ops::InverseOp(
          inv::restore_cell(std::move(key), std::move(*previous.raw), std::move(previous.tree), absent))});
    }
    QW_TRY(sink_(std::move(out)), (RunFailure{i, std::move(_)}));
    return {};
  }

  StepContext& ctx_;
  std::span<const ChangesetStep> run_;
  const StepOutcomeSink& sink_;
  const std::string& sheet_;
  RunRows stored_;
  cascade::record_ops::HeldCellWrites held_;
  cascade::record_ops::CellWrites& writes_;
  std::optional<spreadsheet::ParseWorld> own_world_;
  std::vector<const std::string*> rows_;
  std::vector<bool> candidate_;
  // A formula's tree depends on its text and the shapes alone, and no step
  // of the run changes a shape: keyed by the steps' own texts, which outlive
  // the run.
  std::unordered_map<std::string_view, std::string> trees_;
  std::int64_t raises_ = 0;
};

}  // namespace

std::expected<void, RunFailure> set_cell_run(StepContext& ctx, std::span<const ChangesetStep> run,
                                             const StepOutcomeSink& sink) {
  QW_ASSIGN_OR_RETURN(auto writes, cascade::record_ops::CellWrites::prepare(ctx.conn), (RunFailure{0, QwError(_)}));
  return SetCellRun(ctx, run, sink, writes).apply();
}

}  // namespace qw::app::mcp
