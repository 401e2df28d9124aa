// The solve context of every solve the application runs: the engine's
// SolveContext with the project's scope resolver installed, bound to the
// connection the solve reads. A context built without it reads every scoped
// call (SUM.project([:Qty])) as an empty scope, so the streamed solves, the
// snapshots and exports, the key columns and the key ledger, and the MCP
// server's solve all build this one.
//
// The resolver lives as long as the context and keeps nothing but the
// connection; callers still add what their road needs (a shape provider, a
// cancel flag, worker connections).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/sqlite.hpp"
#include "cascade/solver/context.hpp"
#include "quarrow/db/worksheets/scope_resolver.hpp"

namespace qw::app::spreadsheet {

class ProjectSolveContext : public cascade::solver::SolveContext {
 public:
  ProjectSolveContext(std::uint32_t call_id, base::sql::Connection& conn);
  ProjectSolveContext(std::uint32_t call_id, base::sql::Connection& conn,
                      std::shared_ptr<std::atomic<bool>> cancel);

 private:
  db::DbScopeResolver scopes_;
};

}  // namespace qw::app::spreadsheet
