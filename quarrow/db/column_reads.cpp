/*
 * Reads integer columns for the row decoders: both boolean readers take any nonzero value as true
 * and differ only in the width read.
 */
#include "quarrow/db/column_reads.hpp"

#include "base/try.hpp"

namespace qw::app::db::rows {

sql::Result<std::int32_t> int32(const sql::Statement& s, int i) { return s.get<int>(i); }

sql::Result<bool> flag(const sql::Statement& s, int i) {
  QW_ASSIGN_OR_RETURN(auto v, s.get<int>(i));
  return v != 0;
}

sql::Result<bool> boolean(const sql::Statement& s, int i) {
  QW_ASSIGN_OR_RETURN(auto v, s.get<std::int64_t>(i));
  return v != 0;
}

}  // namespace qw::app::db::rows
