// Long work and the end of the program. A command that can run for seconds
// (an export, an import, a sheet copied or a column cut from a large sheet, a
// large paste) watches the state's long_work_stop flag: between its steps, and
// in its statements through the connection's interrupt guard. Once the
// program is ending it stops, leaves the file and the engine as they were
// before it, and answers work_stopped.
#pragma once

#include <atomic>
#include <string_view>

#include "quarrow/error.hpp"

namespace qw::app::commands {

// The flag long work watches: set once the program is ending (the state's
// long_work_stop), none where nothing stops it.
using WorkStop = const std::atomic<bool>*;

// Whether `stop` is set.
[[nodiscard]] bool stop_requested(WorkStop stop);

// What a command answers when the program's end stopped it: WorkStopped
// "The <what> stopped: the program is closing.", a code of its own, so that a
// client never takes it for a failure of the disk.
[[nodiscard]] QwError work_stopped(std::string_view what);

}  // namespace qw::app::commands
