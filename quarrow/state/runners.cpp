#include "quarrow/state/runners.hpp"

#include <string>

#include "base/log.hpp"

namespace qw::app::state {

void report_poisoned(Runner runner) {
  base::log::error(kStateLogTarget, "{}", kRunnerPoisonTexts[static_cast<std::size_t>(runner)]);
}

QwError busy_project_error(QwError cause) {
  if (cause.kind() == ErrorKind::DatabaseBusy) return cause;
  return QwError::DatabaseBusy(std::string(kBusyProjectText) + " (" + cause.message() + ")");
}

}  // namespace qw::app::state
