// What every structural verb shares: its result type, how the errors of the
// record operations and their reads become verb errors, and the fatal stop
// for a record operation that fails after the verb's own tests passed.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "base/sqlite.hpp"
#include "base/try.hpp"
#include "cascade/verbs/bracket.hpp"
#include "cascade/engine/fatal.hpp"
#include "cascade/record_ops/record_op_error.hpp"
#include "cascade/verbs/verb_error.hpp"

namespace qw::cascade::verbs {

using VerbResult = std::expected<void, VerbError>;

// Whether the user, not the system, drives the bracket: some verbs refuse a
// user's edit that the system may make.
inline bool user_driven(const Bracket& b) { return b.driver().kind == BracketDriver::Kind::User; }

// A failed read or capture of a verb: `Cascade` carrying the read's own words
// (its name, then the database's text); a missing sheet stays SheetNotFound.
VerbError read_failed(const record_ops::RecordOpError& e);

// A record operation that refused or failed inside a verb: the refusals that
// name the caller's input keep their meaning, a failed statement becomes
// "layer A SQL: " + the database's text, anything else "unexpected layer A: "
// + its diagnostic form.
VerbError record_op_failed(const record_ops::RecordOpError& e);

// The verb's tests make a failure of `operation` unreachable; one that happens
// anyway means engine and tables disagree, which only a reload can mend.
[[noreturn]] inline void precondition_gap(std::string_view operation) {
  engine::fatal("Layer A " + std::string(operation) + " error mid-bracket: precondition gap");
}

// Whether the failure is another connection holding the database (busy or
// locked) rather than anything about the data.
bool failed_busy(const record_ops::RecordOpError& e);

// A record operation or statement that failed after the verb's own tests
// passed. A record operation changes nothing when it fails, so another
// program holding the project file, or the file found malformed, is a passing
// condition: the verb refuses with `Cascade` ("layer A " + operation + ": " +
// the database's text), and the caller takes back any inverse it pushed for
// the operation. Any other failure is a precondition gap.
[[nodiscard]] VerbError busy_or_gap(const record_ops::RecordOpError& e, std::string_view operation);
[[nodiscard]] VerbError busy_or_gap(const base::sql::Error& e, std::string_view operation);

// Runs `body` (returning VerbResult) so that it takes effect whole or not at
// all: in a transaction of its own, or under a savepoint in the caller's, with
// the engine and the bracket's inverse list saved, all three put back when it
// fails after writing. Its own transaction takes the write lock at BEGIN, so
// another program's lock is waited for there (the connection's busy timeout)
// rather than refused at the first write after a read.
template <typename Body>
[[nodiscard]] VerbResult all_or_nothing(Bracket& b, std::string_view savepoint, Body&& body) {
  QW_ASSIGN_OR_RETURN(auto sp,
                      base::sql::TransactionScope::begin(b.connection(), base::sql::Behavior::Immediate,
                                                         base::sql::Join::Savepoint, savepoint),
                      VerbError(CascadeError::parse_internal("savepoint: " + _.message)));
  engine::Engine before = b.engine();
  const std::size_t inverses_before = b.inverses().size();
  VerbResult r = body();
  if (r) {
    if (auto released = sp.commit(); !released) {
      r = std::unexpected(VerbError(CascadeError::parse_internal("savepoint: " + released.error().message)));
    }
  }
  if (!r) {
    (void)sp.rollback();
    b.engine() = std::move(before);
    b.inverses().resize(inverses_before);
  }
  return r;
}

}  // namespace qw::cascade::verbs
