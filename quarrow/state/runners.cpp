#include "quarrow/state/runners.hpp"

#include "base/log.hpp"

namespace qw::app::state {

void report_poisoned(Runner runner) {
  base::log::error(kStateLogTarget, "{}", kRunnerSpecs[static_cast<std::size_t>(runner)].poison_text);
}

}  // namespace qw::app::state
