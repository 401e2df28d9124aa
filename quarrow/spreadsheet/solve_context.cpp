/*
 * Builds a solve context that points its scope provider at the resolver it owns; both constructors
 * set the pointer in the body, once base and member exist.
 */
#include "quarrow/spreadsheet/solve_context.hpp"

#include <utility>

namespace qw::app::spreadsheet {

ProjectSolveContext::ProjectSolveContext(std::uint32_t call_id, base::sql::Connection& conn)
    : SolveContext(call_id, conn), scopes_(conn) {
  scope_provider = &scopes_;
}

ProjectSolveContext::ProjectSolveContext(std::uint32_t call_id, base::sql::Connection& conn,
                                         std::shared_ptr<std::atomic<bool>> cancel)
    : SolveContext(call_id, conn, std::move(cancel)), scopes_(conn) {
  scope_provider = &scopes_;
}

}  // namespace qw::app::spreadsheet
