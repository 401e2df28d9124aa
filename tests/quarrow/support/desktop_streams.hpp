// Test support: the desktop's streamed solves called as the grid calls them
// (the command bodies, on a pool of the test's own, their events recorded),
// their values keyed as a cold solve's (see cold_solve.hpp).
// - `viewport_answer`: one `solve_viewport_stream` call over the given cells,
//   which the command answers by their index in the sorted request; a
//   requested cell no batch returned is empty, as the grid shows it.
// - `cell_stream_answer`: one `solve_cells_stream` call of a whole sheet.
#pragma once

#include <fmt/core.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/json/value.hpp"
#include "base/threads.hpp"
#include "cascade/solver/request.hpp"
#include "quarrow/commands/solve.hpp"
#include "quarrow/spreadsheet/solve_stream.hpp"
#include "quarrow/spreadsheet/solve_tasks.hpp"
#include "quarrow/state/app_state.hpp"
#include "tests/quarrow/support/cold_solve.hpp"
#include "tests/quarrow/support/event_recorder.hpp"

namespace qw::test_support::streams {

// The values of call `call` among the events recorded from `from` on; by
// the request's `indexed` keys where a batch lists indices, else by each
// change's own key. `failure` says how a call that ended otherwise ended.
inline cold::Answer values_of_call(const EventRecorder& events, std::size_t from, std::uint32_t call,
                                   const std::vector<std::string>& indexed) {
  cold::Answer a;
  bool ended = false;
  const auto all = events.events();
  for (std::size_t k = from; k < all.size(); ++k) {
    if (all[k].name != "solve-stream-event") continue;
    auto v = base::json::parse(all[k].payload);
    if (!v || !v->is_object() || v->find("kind") == nullptr) continue;
    const bool terminal = v->find("kind")->as_string() == "terminal";
    const base::json::Value* body = terminal ? &*v : v->find("event");
    if (body == nullptr || body->find("callId") == nullptr ||
        static_cast<std::uint32_t>(body->find("callId")->as_f64()) != call)
      continue;
    if (terminal) {
      ended = true;
      const base::json::Value* t = v->find("terminal");
      if (t != nullptr && t->find("status") != nullptr && t->find("status")->as_string() != "ok")
        a.failure = "ended " + t->find("status")->as_string();
      continue;
    }
    const base::json::Value* changes = body->find("changes");
    const base::json::Value* indices = body->find("cellIndices");
    if (changes == nullptr || !changes->is_array()) continue;
    for (std::size_t i = 0; i < changes->as_array().size(); ++i) {
      const base::json::Value& c = changes->as_array()[i];
      std::string key;
      if (indices != nullptr && indices->is_array()) {
        if (i >= indices->as_array().size()) continue;
        const auto at = static_cast<std::size_t>(indices->as_array()[i].as_f64());
        if (at < indexed.size()) key = indexed[at];
      } else if (const base::json::Value* ck = c.find("key"); ck != nullptr) {
        key = cold::key_of(ck->find("sheet_id")->as_string(), ck->find("row_id")->as_string(),
                           ck->find("col")->as_string());
      }
      if (!key.empty()) a.values[key] = cold::canon(c.find("value"));
    }
  }
  if (!ended && !a.failure) a.failure = "no terminal";
  return a;
}

// One viewport call over `cells` (sheet, row, column), waited for on `pool`.
inline cold::Answer viewport_answer(app::state::AppState& state, EventRecorder& events, base::TaskPool& pool,
                                    std::vector<std::tuple<std::string, std::string, std::string>> cells) {
  std::ranges::sort(cells);
  cells.erase(std::unique(cells.begin(), cells.end()), cells.end());
  app::spreadsheet::SolveViewportRequest req;
  std::vector<std::string> indexed;
  for (const auto& [sheet, row, col] : cells) {
    req.cells.push_back(app::spreadsheet::ViewportCell{sheet, row, col});
    indexed.push_back(cold::key_of(sheet, row, col));
  }
  req.world_epoch = state.world_epoch();
  const std::size_t from = events.events().size();
  const app::spreadsheet::SolveApp solve{&state, &events, &pool};
  const auto accepted = app::commands::solve_viewport_stream(solve, std::move(req));
  pool.wait_idle();
  cold::Answer a = values_of_call(events, from, accepted.call_id, indexed);
  for (const std::string& k : indexed) a.values.try_emplace(k, std::string());
  return a;
}

// One cell stream of every cell of `sheet_id`, waited for on `pool`.
inline cold::Answer cell_stream_answer(app::state::AppState& state, EventRecorder& events, base::TaskPool& pool,
                                       const std::string& sheet_id) {
  cascade::solver::SolveRequest req;
  req.cells.push_back(cascade::solver::CellTarget{cascade::solver::CellTarget::Sheet{sheet_id}});
  const std::size_t from = events.events().size();
  const app::spreadsheet::SolveApp solve{&state, &events, &pool};
  const auto accepted = app::commands::solve_cells_stream(solve, std::move(req));
  pool.wait_idle();
  return values_of_call(events, from, accepted.call_id, {});
}

}  // namespace qw::test_support::streams
