#include "quarrow/dispatch/typed_body.hpp"

#include <utility>

#include "quarrow/spreadsheet/changeset_revert.hpp"
#include "quarrow/state/app_state.hpp"
#include "quarrow/watch/external_change.hpp"

namespace qw::app::dispatch {

std::expected<cascade::solver::SolveRequest, std::string> ArgReader<cascade::solver::SolveRequest>::read(
    const CommandCall& call, std::string_view key) {
  auto found = find_arg(call, key);
  if (!found) return std::unexpected(invalid_args_text(call.name, key, found.error()));
  if (*found == nullptr) return std::unexpected(invalid_args_text(call.name, key, missing_key_text(call.name, key)));
  auto request = cascade::solver::solve_request_from_value(**found);
  if (!request) return std::unexpected(invalid_args_text(call.name, key, request.error().message));
  return std::move(*request);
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
