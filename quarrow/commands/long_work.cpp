/*
 * Tests the stop flag, a null one counting as not set, and builds the error for work cut short.
 */
#include "quarrow/commands/long_work.hpp"

#include <string>

namespace qw::app::commands {

bool stop_requested(WorkStop stop) { return stop != nullptr && stop->load(std::memory_order_relaxed); }

QwError work_stopped(std::string_view what) {
  return QwError::WorkStopped("The " + std::string(what) + " stopped: the program is closing.");
}

}  // namespace qw::app::commands
