/*
 * Turns failures of record operations and raw statements into the errors a verb returns. Failed
 * reads go through read_failed and refused writes through record_op_failed; once a verb's own
 * tests have passed, busy_or_gap either hands back an error or does not return at all. The first
 * two probe the held alternative with get_if, which gives null for the others, and end in a
 * general message when no probe matches.
 */
#include "cascade/verbs/verb_common.hpp"

#include "base/sqlite_malformed.hpp"

namespace qw::cascade::verbs {

using record_ops::RecordOpError;

bool failed_busy(const RecordOpError& e) {
  const auto* d = e.get_if<RecordOpError::Database>();
  return d != nullptr && d->error.is_busy();
}

namespace {

// A file found malformed refuses writes before they run, or SQLite undid the
// statement that met the damage: nothing changed, so the verb refuses with
// the database's text like a busy file, rather than as a broken invariant.
bool failed_malformed(const RecordOpError& e) {
  const auto* d = e.get_if<RecordOpError::Database>();
  return d != nullptr && base::sql::is_malformed_failure(d->error);
}

}  // namespace

VerbError busy_or_gap(const RecordOpError& e, std::string_view operation) {
  // precondition_gap does not return, so the line below is reached only for a busy or malformed
  // database.
  if (!failed_busy(e) && !failed_malformed(e)) precondition_gap(operation);
  return CascadeError::parse_internal("layer A " + std::string(operation) + ": " + e.message());
}

VerbError busy_or_gap(const base::sql::Error& e, std::string_view operation) {
  if (!e.is_busy() && !base::sql::is_malformed_failure(e)) precondition_gap(operation);
  return CascadeError::parse_internal("layer A " + std::string(operation) + ": " + e.message);
}

VerbError read_failed(const RecordOpError& e) {
  if (const auto* s = e.get_if<RecordOpError::SheetNotFound>()) return VerbError::SheetNotFound{s->id};
  if (const auto* d = e.get_if<RecordOpError::Database>()) return CascadeError::parse_internal(d->error.message);
  if (const auto* j = e.get_if<RecordOpError::Json>()) return CascadeError::parse_internal(j->text);
  if (const auto* u = e.get_if<RecordOpError::Unusable>()) return CascadeError::parse_internal(u->text);
  return CascadeError::parse_internal(e.message());
}

VerbError record_op_failed(const RecordOpError& e) {
  if (const auto* s = e.get_if<RecordOpError::SheetNotFound>()) return VerbError::SheetNotFound{s->id};
  if (const auto* r = e.get_if<RecordOpError::RowAlreadyInLayout>()) {
    return VerbError::RowAlreadyRegistered{r->sheet, r->row_id};
  }
  if (const auto* c = e.get_if<RecordOpError::ColumnAlreadyInLayout>()) {
    return VerbError::ColumnAlreadyRegistered{c->sheet, c->col_id};
  }
  if (const auto* d = e.get_if<RecordOpError::Database>()) {
    return CascadeError::parse_internal("layer A SQL: " + d->error.message);
  }
  // Json and Unusable, which read_failed unwraps to their text, also end here and come out in
  // debug form.
  return CascadeError::parse_internal("unexpected layer A: " + e.debug());
}

}  // namespace qw::cascade::verbs
