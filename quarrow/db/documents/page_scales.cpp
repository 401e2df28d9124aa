/*
 * Keeps the drawing scale (ratio and unit) of each page of a document version, at most one row per
 * page. A scale is written in bulk for the first pages of a version, singly, or as a list of
 * patches that set or remove. The bulk and patch writers check all their input before their first
 * statement, so refused input changes nothing. Every writer works inside the caller's WriteTx, and
 * none undoes its own earlier statements when a later one fails.
 */
#include "quarrow/db/documents/page_scales.hpp"

#include <fmt/format.h>

#include <cmath>

#include "base/json/codec.hpp"
#include "base/sql_text.hpp"
#include "base/sqlite.hpp"
#include "base/try.hpp"
#include "base/unicode.hpp"
#include "quarrow/db/write_tx.hpp"

namespace qw::app::db {

namespace sql = base::sql;

namespace {

// Shared by the single write and the patches. `excluded` is the row that could not be inserted, so
// a page that has a scale takes the new ratio and unit in place.
constexpr std::string_view kUpsertScale =
    "INSERT INTO page_scales (content_hash, page, ratio, unit) VALUES (?1, ?2, ?3, ?4) ON CONFLICT(content_hash, "
    "page) DO UPDATE SET ratio = excluded.ratio, unit = excluded.unit";

bool usable_ratio(double ratio) { return std::isfinite(ratio) && ratio > 0; }
bool blank_text(std::string_view text) { return base::unicode::trim(text).empty(); }

[[nodiscard]] sql::Result<PageScale> decode_scale(const sql::Statement& s) {
  PageScale p;
  // Columns are read by position: both SELECTs below must keep the order content_hash, page,
  // ratio, unit.
  QW_ASSIGN_OR_RETURN(p.content_hash, sql::checked::text(s, 0));
  QW_ASSIGN_OR_RETURN(p.page, s.get<int>(1));
  QW_ASSIGN_OR_RETURN(p.ratio, s.get<double>(2));
  QW_ASSIGN_OR_RETURN(p.unit, sql::checked::text(s, 3));
  return p;
}

// The version's stored page count; none when the version or its count is unknown.
[[nodiscard]] QwResult<std::optional<std::int64_t>> stored_page_count(sql::Connection& conn,
                                                                      std::string_view content_hash) {
  // The outer optional tells whether the version has a row, the inner one whether its page_count
  // is NULL; both cases come out as none.
  QW_ASSIGN_OR_RETURN(auto row, conn.query_optional<std::optional<std::int64_t>>(
      "SELECT page_count FROM versions WHERE content_hash = ?1",
      [](const sql::Statement& s) { return s.get<std::optional<std::int64_t>>(0); }, content_hash));
  if (!row) return std::optional<std::int64_t>();
  return *row;
}

}  // namespace

QwResult<std::vector<PageScale>> list_page_scales(sql::Connection& conn, std::string_view content_hash) {
  QW_ASSIGN_OR_RETURN(auto rows, conn.query_all<PageScale>(
      "SELECT content_hash, page, ratio, unit FROM page_scales WHERE content_hash = ?1 ORDER BY page", decode_scale,
      content_hash));
  return rows;
}

QwResult<std::optional<PageScale>> get_page_scale(sql::Connection& conn, std::string_view content_hash,
                                                  std::int32_t page) {
  QW_ASSIGN_OR_RETURN(auto row, conn.query_optional<PageScale>(
      "SELECT content_hash, page, ratio, unit FROM page_scales WHERE content_hash = ?1 AND page = ?2", decode_scale,
      content_hash, page));
  return row;
}

QwResult<void> set_all_page_scales(WriteTx& tx, std::string_view content_hash, std::int32_t page_count, double ratio,
                                   std::string_view unit) {
  sql::Connection& conn = tx.connection();
  // A NaN ratio would only fail at the NOT NULL column after the delete, and a
  // huge count would insert rows for pages the document does not have.
  if (!usable_ratio(ratio))
    return std::unexpected(QwError::InvalidArgument("page_scale_set_all ratio must be a positive finite number"));
  if (blank_text(unit)) return std::unexpected(QwError::InvalidArgument("page_scale_set_all unit must be non-empty"));
  // A count of zero or less skips this check, and the loop below then inserts nothing, so the call
  // clears the version's scales. Ratio and unit must be usable even then.
  if (page_count > 0) {
    QW_ASSIGN_OR_RETURN(auto known, stored_page_count(conn, content_hash));
    // A count below the stored one is allowed: with 12 pages stored, 5 and 12 pass and 13 is
    // refused.
    if (known && page_count > *known) {
      return std::unexpected(QwError::InvalidArgument(
          fmt::format("page_scale_set_all page count {} exceeds the document's {} page(s)", page_count, *known)));
    }
    // The fixed limit applies only when no page count is stored to compare with.
    if (!known && page_count > kMaxScalePages) {
      return std::unexpected(QwError::InvalidArgument(
          fmt::format("page_scale_set_all page count {} exceeds the limit of {}", page_count, kMaxScalePages)));
    }
  }

  // Removing every row first means pages from page_count on end up without a scale, and the plain
  // INSERT meets no existing row.
  QW_TRY(conn.execute("DELETE FROM page_scales WHERE content_hash = ?1", content_hash));
  for (std::int32_t page = 0; page < page_count; ++page) {
    QW_TRY(conn.execute("INSERT INTO page_scales (content_hash, page, ratio, unit) VALUES (?1, ?2, ?3, ?4)",
                        content_hash, page, ratio, unit));
  }
  return {};
}

QwResult<void> upsert_page_scale(WriteTx& tx, std::string_view content_hash, std::int32_t page, double ratio,
                                 std::string_view unit) {
  // Makes no check of its own: page, ratio and unit go to the statement as passed.
  QW_TRY(tx.connection().execute(kUpsertScale, content_hash, page, ratio, unit));
  return {};
}

QwResult<std::int64_t> relabel_page_scale_units(WriteTx& tx, std::string_view unit) {
  // Covers all documents and changes the label alone; the ratio is not converted. Rows already in
  // `unit` are left out, so a second run with the same unit updates none.
  QW_ASSIGN_OR_RETURN(auto n, tx.connection().execute("UPDATE page_scales SET unit = ?1 WHERE unit != ?1", unit));
  return n;
}

QwResult<void> apply_page_scale_patches(WriteTx& tx, std::string_view content_hash,
                                        const std::vector<PageScalePatchEntry>& entries) {
  sql::Connection& conn = tx.connection();
  // The first pass only checks, so a bad last entry is refused before any earlier one is written.
  for (const auto& e : entries) {
    if (e.page < 0) return std::unexpected(QwError::InvalidArgument("page_scales patch page must be >= 0"));
    // An entry without a scale is a removal: it has no ratio or unit to check, but its page is
    // still tested above.
    if (!e.scale) continue;
    if (!usable_ratio(e.scale->ratio))
      return std::unexpected(QwError::InvalidArgument("page_scales patch ratio must be a positive finite number"));
    if (blank_text(e.scale->unit))
      return std::unexpected(QwError::InvalidArgument("page_scales patch unit must be non-empty"));
  }
  // Entries are applied in list order, so when a page appears twice the later entry wins. Removing
  // a scale that is not there deletes no row and is no error.
  for (const auto& e : entries) {
    QW_TRY(e.scale
               ? conn.execute(kUpsertScale, content_hash, e.page, e.scale->ratio, e.scale->unit)
               : conn.execute("DELETE FROM page_scales WHERE content_hash = ?1 AND page = ?2", content_hash, e.page));
  }
  return {};
}

}  // namespace qw::app::db

// The writers that page_scales.hpp leaves to this file.
namespace qw::base::json {
// Each line pairs with an extern template declaration for its type; a type added there needs its
// line here, or its users may not link.
template void write(std::string&, const app::db::PageScale&);
template void write(std::string&, const app::db::PageScalePatchEntry&);
template void write(std::string&, const app::db::PageScaleValue&);
}  // namespace qw::base::json
