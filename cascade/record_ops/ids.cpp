#include "cascade/record_ops/ids.hpp"

#include "base/try.hpp"

namespace qw::cascade::record_ops {
namespace {

[[nodiscard]] base::sql::Result<std::uint32_t> next_id(base::sql::Connection& conn, std::string_view sql) {
  QW_ASSIGN_OR_RETURN(auto st, conn.prepare_cached(sql));
  if (st.parameter_count() != 0) {
    return std::unexpected(base::sql::Error{base::sql::Error::kMisuse, "id allocation statement takes no parameters"});
  }
  QW_ASSIGN_OR_RETURN(auto has, st.step());
  if (!has) return std::unexpected(base::sql::Error::no_rows());
  QW_ASSIGN_OR_RETURN(auto v, st.get<std::int64_t>(0));
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(v) & 0xFFFFFFFFull);
}

}  // namespace

base::sql::Result<std::uint32_t> next_sheet_id(base::sql::Connection& conn) {
  return next_id(conn, "SELECT COALESCE(MAX(CAST(id AS INTEGER)), 0) + 1 FROM worksheets");
}

base::sql::Result<std::uint32_t> next_column_id(base::sql::Connection& conn) {
  return next_id(conn, "SELECT COALESCE(MAX(CAST(id AS INTEGER)), 0) + 1 FROM worksheet_columns");
}

}  // namespace qw::cascade::record_ops
