// Fatal errors of the engine: a broken internal invariant (a repeated id in a
// layout, a cell identity the binder never issued, a flush that cannot be
// undone). They are programming errors or states that cannot be trusted any
// more, so they unwind as exceptions; leaving the engine lock's section, one
// poisons that lock, and the engine must be reloaded from the database.
#pragma once

#include "base/fatal.hpp"

namespace qw::cascade::engine {

using FatalError = base::FatalError;
using base::fatal;

}  // namespace qw::cascade::engine
