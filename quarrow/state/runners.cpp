#include "quarrow/state/runners.hpp"

#include <string>

#include "base/log.hpp"

namespace qw::app::state {

void report_poisoned(Runner runner) {
  base::log::error(kStateLogTarget, "{}", kRunnerPoisonTexts[static_cast<std::size_t>(runner)]);
}

QwError busy_project_error(QwError cause) {
  if (cause.kind() == ErrorKind::DatabaseBusy) return cause;
  // The user is told only that the file is busy; what the refusal became on
  // its way up is for the log.
  base::log::warn(kStateLogTarget, "{}: the refused operation failed with: {}", kBusyProjectText, cause.message());
  return QwError::DatabaseBusy(std::string(kBusyProjectText));
}

}  // namespace qw::app::state
