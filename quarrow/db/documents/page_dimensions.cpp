/*
 * Stores, reads and checks the page sizes of a document version, keyed by content hash and page.
 * validate_page_dims judges a whole payload without touching the database, while
 * insert_page_dimensions writes what it is given, so the check has to run before the insert. Both
 * readers turn rows into PageDim through the same decoder.
 */
#include "quarrow/db/documents/page_dimensions.hpp"

#include <fmt/format.h>

#include <cmath>
#include <string>
#include <tuple>
#include <unordered_set>

#include "base/json/codec.hpp"
#include "base/json/write.hpp"
#include "base/sqlite.hpp"
#include "base/try.hpp"
#include "base/unicode.hpp"
#include "cascade/lang/number_text.hpp"
#include "quarrow/db/write_tx.hpp"

namespace qw::app::db {

namespace sql = base::sql;

namespace {

// Infinity passes `v > 0` and needs the isfinite test; NaN fails both.
bool positive_finite(double v) { return std::isfinite(v) && v > 0; }

// The shortest positional decimal that reads back as `v` ("612", "0.5",
// "-0", "NaN", "inf").
std::string shortest(double v) {
  // -0 == 0 holds, so only the sign bit tells the two apart.
  if (v == 0 && std::signbit(v)) return "-0";
  return cascade::lang::format_number(v);
}

// One page_dimensions row (page, w_pt, h_pt): an integer page; the sizes as
// doubles, an integer converted.
sql::Result<PageDim> decode_page_dim(const sql::Statement& s) {
  // Columns are taken by position, so every SELECT that uses this decoder must list page, w_pt,
  // h_pt in that order.
  QW_ASSIGN_OR_RETURN(auto t, (s.get_tuple<std::int64_t, double, double>()));
  return PageDim{std::get<0>(t), std::get<1>(t), std::get<2>(t)};
}

}  // namespace

QwResult<void> insert_page_dimensions(WriteTx& tx, std::string_view content_hash, std::span<const PageDimInput> dims) {
  for (const auto& d : dims) {
    // DO NOTHING makes a repeated report succeed and keep the stored size. After a failure the
    // rows already inserted are not undone here; that is up to the transaction's owner.
    QW_TRY(tx.connection().execute(
        "INSERT INTO page_dimensions (content_hash, page, w_pt, h_pt) VALUES (?1, ?2, ?3, ?4) ON "
        "CONFLICT(content_hash, page) DO NOTHING",
        content_hash, d.page, d.page_w, d.page_h));
  }
  return {};
}

QwResult<std::vector<PageDim>> list_page_dimensions(sql::Connection& conn, std::string_view content_hash) {
  QW_ASSIGN_OR_RETURN(auto rows, conn.query_all<PageDim>(
      "SELECT page, w_pt, h_pt FROM page_dimensions WHERE content_hash = ?1 ORDER BY page ASC", decode_page_dim,
      content_hash));
  return rows;
}

QwResult<std::optional<PageDim>> read_page_dimension(sql::Connection& conn, std::string_view content_hash,
                                                     std::int64_t page) {
  QW_ASSIGN_OR_RETURN(auto row, conn.query_optional<PageDim>(
      "SELECT page, w_pt, h_pt FROM page_dimensions\n"
      "             WHERE content_hash = ?1 AND page = ?2",
      decode_page_dim, content_hash, page));
  return row;
}

QwResult<void> validate_page_dims(std::string_view content_hash, std::int64_t page_count,
                                  std::span<const PageDimInput> dims) {
  auto refuse = [](std::string text) { return std::unexpected(QwError::InvalidArgument(std::move(text))); };
  // Trimming serves this test only: a hash of nothing but whitespace is refused.
  if (base::unicode::trim(content_hash).empty()) return refuse("page_dimensions_set: content_hash must not be empty");
  if (page_count < 0)
    return refuse(fmt::format("page_dimensions_set: page_count must be non-negative, got {}", page_count));
  // The negative count is refused above because this cast would turn -1 into 18446744073709551615.
  if (static_cast<std::uint64_t>(page_count) != dims.size()) {
    return refuse(fmt::format("page_dimensions_set: expected {} page row(s) to match page_count, got {}", page_count,
                              dims.size()));
  }
  // With as many entries as pages, each in range and none repeated, every page from 0 to
  // page_count - 1 is present exactly once. For a count of 3, pages 0, 1, 1 fail as a duplicate,
  // which also catches the absent page 2. A count of 0 with no entries passes.
  std::unordered_set<std::int64_t> seen;
  seen.reserve(dims.size());
  for (const auto& d : dims) {
    if (d.page < 0 || d.page >= page_count)
      return refuse(fmt::format("page_dimensions_set: page {} is outside 0..{}", d.page, page_count));
    if (!positive_finite(d.page_w) || !positive_finite(d.page_h)) {
      return refuse(fmt::format("page_dimensions_set: page {} dimensions must be finite and positive, got {}x{}",
                                d.page, shortest(d.page_w), shortest(d.page_h)));
    }
    if (!seen.insert(d.page).second) return refuse(fmt::format("page_dimensions_set: duplicate page {}", d.page));
  }
  return {};
}

}  // namespace qw::app::db

// The writers that page_dimensions.hpp leaves to this file.
namespace qw::base::json {
// These match the header's extern template declarations, which keep other files from instantiating
// the writers; without them such users may fail to link.
template void write(std::string&, const app::db::PageDim&);
template void write(std::string&, const app::db::PageDimInput&);
}  // namespace qw::base::json
