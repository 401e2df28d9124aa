#include "quarrow/bindings/catalogue.hpp"

#include "quarrow/bindings/solve_commands.hpp"

namespace qw::app::bindings {

base::bindings::Catalogue build_catalogue() {
  base::bindings::Catalogue out;
  out.commands = describe_commands(out.types, kSolveCellsStreamRow, kSolveViewportStreamRow, kCancelSolveRow);
  out.events.push_back({std::string(spreadsheet::kSolveStreamEventName),
                        base::bindings::register_type<spreadsheet::SolveStreamEvent>(out.types)});
  return out;
}

}  // namespace qw::app::bindings
