#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/fatal.hpp"
#include "base/try.hpp"
#include "cascade/engine/fatal.hpp"
#include "cascade/verbs/row_verbs.hpp"
#include "quarrow/mcp/changeset_step_parts.hpp"
#include "quarrow/spreadsheet/verb_error_map.hpp"

namespace qw::app::mcp {

namespace verbs = cascade::verbs;
namespace lang = cascade::lang;
namespace inv = cascade::record_ops::inverse;

// What a batch's bracket recorded besides its rows' own steps (the restores
// of formulas the rows moved or reached): those recorded before the first
// row step replay after every row's, so they go first in the first step's
// record; the rest replay before, so they go last in the last step's.
struct AroundRows {
  std::vector<cascade::record_ops::InverseOp> before, after;
};
// The row steps themselves go to `rows` when given.
template <typename IsRow>
AroundRows ops_around_rows(std::vector<cascade::record_ops::InverseOp>& ops, IsRow&& is_row,
                           std::vector<cascade::record_ops::InverseOp>* rows = nullptr) {
  AroundRows out;
  bool seen = false;
  for (cascade::record_ops::InverseOp& op : ops) {
    if (is_row(op)) {
      seen = true;
      if (rows != nullptr) rows->push_back(std::move(op));
      continue;
    }
    (seen ? out.after : out.before).push_back(op);
  }
  return out;
}
// The record of step `i` of `n`: its own row step amid what goes around.
std::vector<cascade::record_ops::InverseOp> row_step_record(cascade::record_ops::InverseOp own, std::size_t i,
                                                            std::size_t n, AroundRows& around) {
  std::vector<cascade::record_ops::InverseOp> ops;
  if (i == 0) ops = std::move(around.before);
  ops.push_back(std::move(own));
  if (i + 1 == n)
    ops.insert(ops.end(), std::make_move_iterator(around.after.begin()), std::make_move_iterator(around.after.end()));
  return ops;
}

// Insert-row steps at P, P + 1, ... of one sheet as one batch of rows. A
// refusal can only come from the first row's checks (the later positions
// follow it), so it is that step's; each step gets the InsertRow its own
// insert would have recorded.
std::expected<void, RunFailure> insert_row_run(StepContext& ctx, std::span<const ChangesetStep> run,
                                               const StepOutcomeSink& sink) {
  const auto& head = std::get<step::InsertRow>(run.front().kind);
  std::vector<std::string> ids;
  AroundRows around;
  auto out = run_step_verb(ctx, "insert_row_at", [&](cascade::Bracket& b) -> verbs::VerbResult {
    auto r = verbs::insert_rows_at(b, head.sheet_id, head.position, lang::RowSource::User, std::nullopt,
                                   std::nullopt, std::vector<verbs::RowCells>(run.size()));
    if (r) {
      for (auto it = b.inverses().rbegin(); it != b.inverses().rend(); ++it) {
        if (const auto* ins = std::get_if<inv::InsertRows>(&*it); ins != nullptr && ins->sheet == head.sheet_id) {
          ids = ins->row_ids;
          break;
        }
      }
      around = ops_around_rows(b.inverses(), [](const cascade::record_ops::InverseOp& op) {
        return std::holds_alternative<inv::InsertRows>(op) || std::holds_alternative<inv::InsertRow>(op);
      });
    }
    return r;
  });
  QW_TRY(out, (RunFailure{0, std::move(_)}));
  for (std::size_t i = 0; i < run.size(); ++i) {
    const auto& s = std::get<step::InsertRow>(run[i].kind);
    std::string id;
    if (ids.size() == run.size()) {
      id = std::move(ids[i]);
    } else {
      QW_ASSIGN_OR_RETURN(auto found, row_at_position(ctx, s.sheet_id, s.position), (RunFailure{i, std::move(_)}));
      id = std::move(found);
    }
    ctx.row_handles.insert_or_assign(s.handle, id);
    StepOutcome step_out;
    step_out.inserted_row_id = id;
    step_out.own_cell_inverse.emplace();
    step_out.own_cell_inverse->push_back(row_step_record(
        cascade::record_ops::InverseOp(inv::InsertRow{s.sheet_id, s.position, std::move(id)}), i, run.size(), around));
    QW_TRY(sink(std::move(step_out)), (RunFailure{i, std::move(_)}));
  }
  return {};
}

// Delete-row steps on one sheet, each position counted after the steps
// before it, as one removal: the rows they name are found first (a Fenwick
// tree over the rows still there), then taken out together, each step with
// the DeleteRow its own delete would have recorded. From the first position
// out of range on, and for the whole run when the removal is refused (a row
// of the engine's region, a failed read), the steps go one by one, so each
// keeps its own error.
std::expected<void, RunFailure> delete_row_run(StepContext& ctx, std::span<const ChangesetStep> run,
                                               const StepOutcomeSink& sink) {
  const std::string& sheet = std::get<step::DeleteRow>(run.front().kind).sheet_id;
  const cascade::engine::SheetLayout* layout = ctx.engine.find_layout(sheet);
  const std::uint32_t n = layout != nullptr ? layout->row_count() : 0;
  std::vector<std::uint32_t> tree(static_cast<std::size_t>(n) + 1, 0);
  for (std::uint32_t i = 1; i <= n; ++i) {
    ++tree[i];
    if (const std::uint32_t up = i + (i & (~i + 1)); up <= n) tree[up] += tree[i];
  }
  std::uint32_t top = 1;
  while (top <= n / 2) top *= 2;
  std::vector<std::string> ids;
  std::size_t together = 0;
  for (; together < run.size(); ++together) {
    const std::uint32_t p = std::get<step::DeleteRow>(run[together].kind).position;
    if (p < 1 || p > n - together) break;
    // The p-th row still there.
    std::uint32_t at = 0, left = p;
    for (std::uint32_t step = top; step > 0; step /= 2) {
      if (at + step <= n && tree[at + step] < left) {
        at += step;
        left -= tree[at];
      }
    }
    ++at;
    ids.push_back(layout->rows()[at - 1]);
    for (std::uint32_t i = at; i <= n; i += i & (~i + 1)) --tree[i];
  }

  std::size_t next = 0;
  if (together > 1) {
    auto out = run_step_verb(ctx, "delete_row_at", [&](cascade::Bracket& b) {
      return verbs::delete_rows_in_turn(b, sheet, ids);
    });
    if (out) {
      auto entry = ctx.undo.pop_undo();
      const auto is_row = [](const cascade::record_ops::InverseOp& op) {
        return std::holds_alternative<inv::DeleteRow>(op);
      };
      std::vector<cascade::record_ops::InverseOp> rows;
      AroundRows around;
      if (entry) around = ops_around_rows(entry->ops, is_row, &rows);
      if (rows.size() != together) base::fatal("delete_rows_in_turn did not record one delete per row");
      for (std::size_t i = 0; i < together; ++i) {
        StepOutcome step_out;
        step_out.own_cell_inverse.emplace();
        step_out.own_cell_inverse->push_back(row_step_record(std::move(rows[i]), i, together, around));
        QW_TRY(sink(std::move(step_out)), (RunFailure{i, std::move(_)}));
      }
      next = together;
    }
  }
  for (std::size_t i = next; i < run.size(); ++i) {
    QW_ASSIGN_OR_RETURN(auto out, apply_changeset_verb(ctx, run[i]), (RunFailure{i, std::move(_)}));
    QW_TRY(sink(std::move(out)), (RunFailure{i, std::move(_)}));
  }
  return {};
}

std::size_t step_run_length(std::span<const ChangesetStep> steps, std::size_t first) {
  if (first >= steps.size()) return 0;
  std::size_t end = first + 1;
  if (const auto* head = std::get_if<step::InsertRow>(&steps[first].kind)) {
    for (std::uint32_t position = head->position; end < steps.size(); ++end) {
      const auto* next = std::get_if<step::InsertRow>(&steps[end].kind);
      if (next == nullptr || next->sheet_id != head->sheet_id || next->position != position + 1) break;
      position = next->position;
    }
  } else if (const auto* del = std::get_if<step::DeleteRow>(&steps[first].kind)) {
    for (; end < steps.size(); ++end) {
      const auto* next = std::get_if<step::DeleteRow>(&steps[end].kind);
      if (next == nullptr || next->sheet_id != del->sheet_id) break;
    }
  } else if (const auto* cell = std::get_if<step::SetCell>(&steps[first].kind)) {
    for (; end < steps.size(); ++end) {
      const auto* next = std::get_if<step::SetCell>(&steps[end].kind);
      if (next == nullptr || next->sheet_id != cell->sheet_id) break;
    }
  }
  return end - first;
}

std::expected<void, RunFailure> apply_changeset_run(StepContext& ctx, std::span<const ChangesetStep> run,
                                                    const StepOutcomeSink& sink) {
  if (run.empty()) return {};
  try {
    if (std::holds_alternative<step::InsertRow>(run.front().kind)) return insert_row_run(ctx, run, sink);
    if (std::holds_alternative<step::SetCell>(run.front().kind)) return set_cell_run(ctx, run, sink);
    if (std::holds_alternative<step::DeleteRow>(run.front().kind)) return delete_row_run(ctx, run, sink);
    for (std::size_t i = 0; i < run.size(); ++i) {
      QW_ASSIGN_OR_RETURN(auto out, apply_step(ctx, run[i].kind), (RunFailure{i, std::move(_)}));
      QW_TRY(sink(std::move(out)), (RunFailure{i, std::move(_)}));
    }
    return {};
  } catch (const cascade::engine::FatalError& e) {
    // As for one step: the change set's engine goes with the call.
    return std::unexpected(RunFailure{0, spreadsheet::map_fatal_verb_error(e)});
  }
}

}  // namespace qw::app::mcp
