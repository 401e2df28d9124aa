#include "quarrow/dispatch/typed_body.hpp"

#include <utility>

#include "base/try.hpp"
#include "quarrow/spreadsheet/changeset_revert.hpp"
#include "quarrow/state/app_state.hpp"
#include "quarrow/watch/external_change.hpp"

namespace qw::app::dispatch {

std::expected<cascade::solver::SolveRequest, std::string> ArgReader<cascade::solver::SolveRequest>::read(
    const CommandCall& call, std::string_view key) {
  QW_ASSIGN_OR_RETURN(const base::json::Value* found, find_arg(call, key), invalid_args_text(call.name, key, _));
  if (found == nullptr) return std::unexpected(invalid_args_text(call.name, key, missing_key_text(call.name, key)));
  QW_ASSIGN_OR_RETURN(auto request, cascade::solver::solve_request_from_value(*found),
                      invalid_args_text(call.name, key, _.message));
  return request;
}

spreadsheet::SolveApp solve_app(const DispatchContext& ctx, state::AppState& st, SolvesOn where) {
  spreadsheet::SolveApp app;
  app.state = &st;
  app.events = &ctx.app->events();
  switch (where) {
    case SolvesOn::Workers: app.pool = &worker_pool(ctx); break;
    case SolvesOn::Blocking: app.pool = &blocking_pool(ctx); break;
    case SolvesOn::SolvePool:
    case SolvesOn::None: app.pool = &spreadsheet::solve_pool(); break;
  }
  return app;
}

commands::RevertSteps revert_steps(state::AppState& st, state::ProjectServices& services) {
  commands::RevertSteps steps;
  steps.revert = [](base::sql::Connection& conn, std::int64_t seq) { return spreadsheet::revert_changeset(conn, seq); };
  steps.hard_refresh = [&st, &services] { return watch::hard_refresh(st, services); };
  return steps;
}

}  // namespace qw::app::dispatch
