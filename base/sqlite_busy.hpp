// The wait a connection was last given for another connection's lock, in
// milliseconds, on either road of `Connection::busy_timeout`. SQLite's own
// `PRAGMA busy_timeout` answers 0 once a wait of ours is installed, so the
// profiles' checks read it here.
#pragma once

#include "base/sqlite.hpp"

namespace qw::base::sql {

[[nodiscard]] int busy_timeout_ms(const Connection& conn);

}  // namespace qw::base::sql
