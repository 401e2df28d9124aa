// A check run right after a transaction opens on one connection (a BEGIN, or
// a savepoint begun outside any transaction), before anything else runs in
// it: a failure rolls the new transaction back and the begin fails with it.
// For a holder that vets every transaction a unit of work opens; the check
// itself tells whose work it is (it runs on the thread that begins).
#pragma once

#include <functional>

#include "base/sqlite.hpp"

namespace qw::base::sql {

using TransactionCheck = std::function<Result<void>(Connection&)>;

// Installs the check of `conn`, or removes it (an empty check). It stays with
// the connection's database handle: a moved connection keeps it, a closed
// one loses it.
void set_transaction_check(Connection& conn, TransactionCheck check);

}  // namespace qw::base::sql
