// The markups store: the `markups` table, the live-sheet rows tied to a
// markup, the side data of count sessions, and the read the drawing view makes
// when it opens a document version (`load_markups_with_measures`).
//
// Reads take the open project connection and writes the WriteTx they run in
// (the count-sidecar helpers take neither); none opens a unit of its own, so
// a caller that needs several statements to be atomic runs them in a
// savepoint of its write.
// Functions of several statements stop at the first failure. Database
// failures are `Database` with the database's own text. Nothing here touches
// the formula engine or emits events.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/declare.hpp"
#include "quarrow/error.hpp"
#include "quarrow/types/linked_cascade.hpp"
#include "quarrow/types/markup_row.hpp"

namespace qw::base::sql {
class Connection;
}

namespace qw::app::db {
class WriteTx;  // quarrow/db/write_tx.hpp
}

namespace qw::app::db::markups {


inline constexpr std::string_view kLogTarget = "quarrow_lib::db::markups";

// The version's markups ordered by page, created_at, id.
[[nodiscard]] QwResult<std::vector<MarkupRow>> load(base::sql::Connection& conn, std::string_view content_hash);

// One markup by id; none when no markup has it.
[[nodiscard]] QwResult<std::optional<MarkupRow>> load_by_id(base::sql::Connection& conn, std::string_view id);

// Writes the markup as a new row, or over the stored row of the same id:
// page, type, data, quantity, unit and updated_at change; the stored
// document, extrusion and created_at stay.
[[nodiscard]] QwResult<void> upsert_markup(WriteTx& tx, const MarkupRow& m);

// Deletes the worksheet rows linked to the markup on every sheet (their cells
// and markup_detail rows go by cascade), then the markup; returns how many
// linked rows went. A markup that does not exist is MarkupNotFound, after the
// linked rows' delete has run: the caller's write decides.
[[nodiscard]] QwResult<std::int64_t> delete_markup(WriteTx& tx, std::string_view markup_id);

struct ExtrusionWrite {
  std::optional<double> prior_height;  // as stored before the call
  std::optional<double> prior_wall_thickness;
  std::string content_hash;
  std::int32_t page = 0;
  bool changed = false;  // the row was written
  friend bool operator==(const ExtrusionWrite&, const ExtrusionWrite&) = default;
};

// Stores a markup's extrusion height and wall thickness (metres). Each value
// is kept only when finite and > 0, otherwise stored as NULL: a fabricated 0
// never reaches the table. Both columns are written together, and only when
// one of them changes. None when no markup has the id (nothing written).
[[nodiscard]] QwResult<std::optional<ExtrusionWrite>> set_markup_extrusion(WriteTx& tx, std::string_view markup_id,
                                                                           std::optional<double> height,
                                                                           std::optional<double> wall_thickness);

// Sets the markup's updated_at to `updated_at` as given; nothing else
// changes. A revert that put a markup back gives it its own time again.
[[nodiscard]] QwResult<void> set_updated_at(WriteTx& tx, std::string_view markup_id, std::string_view updated_at);

struct RowExtrusion {
  std::string markup_id;
  std::optional<double> height;
  std::optional<double> wall_thickness;
  friend bool operator==(const RowExtrusion&, const RowExtrusion&) = default;
};

// The markup behind a worksheet row with its extrusion values; none for a row
// that does not exist, carries no markup (a count series, a user row) or whose
// markup is gone.
[[nodiscard]] QwResult<std::optional<RowExtrusion>> markup_extrusion_for_row(base::sql::Connection& conn,
                                                                             std::string_view row_id);

// Puts captured rows and then their cells back, in list order (rows first so
// the cells' foreign keys hold); stops at the first failing insert.
[[nodiscard]] QwResult<void> insert_linked_rows(WriteTx& tx, const LinkedCascadeSnapshot& snapshot);

// The side data of one count session, kept in the `data` of its series row's
// markup_detail: the session's dots.
struct CountSessionSidecar {
  std::vector<MarkupRow> dots;
  friend bool operator==(const CountSessionSidecar&, const CountSessionSidecar&) = default;
};

constexpr auto json_record(base::json::tag_t<CountSessionSidecar>) {
  namespace json = base::json;
  return json::record("CountSessionSidecar",
                      json::field("dots", &CountSessionSidecar::dots, "The session's dots, one markup each."));
}

// The compact sidecar JSON of copies of `dots`, in the given order.
std::string count_sidecar_to_json(std::span<const MarkupRow* const> dots);

// The dots of a sidecar text, sorted stably by page, created_at, id (the
// order of `load`). Other keys are skipped; a missing or repeated `dots` key
// or text that is not JSON is SerializeError. The array form `[dots]` is read
// as well.
[[nodiscard]] QwResult<std::vector<MarkupRow>> count_sidecar_dots(std::string_view text);

// A version's markups with their current quantity and unit: from the cells of
// its live sheet when it has one (geometry is never measured for those), from
// measuring each markup through its page's scale otherwise. Markups the live
// sheet does not show (no markup_detail row, an unreadable count sidecar) are
// measured from their geometry instead of vanishing; unreadable markup data or
// sidecars are logged as warnings naming the markup or row. The stored
// quantity and unit columns are never read and never written.
[[nodiscard]] QwResult<std::vector<MarkupRow>> load_markups_with_measures(base::sql::Connection& conn,
                                                                          std::string_view content_hash);

// The document a markup is drawn on; none when no markup has the id.
[[nodiscard]] QwResult<std::optional<std::string>> content_hash_of(base::sql::Connection& conn,
                                                                   std::string_view markup_id);

// The stored quantity and unit of one markup, as given; returns the number of
// rows changed (0 when no markup has the id).
[[nodiscard]] QwResult<std::int64_t> set_measurement(WriteTx& tx, std::string_view markup_id,
                                                     std::optional<double> quantity,
                                                     const std::optional<std::string>& unit);

// A markup's data text with its id and document.
struct StoredMarkupText {
  std::string id;
  std::string content_hash;
  std::string data;
};
// Every markup's data text, in table order.
[[nodiscard]] QwResult<std::vector<StoredMarkupText>> load_all_data(base::sql::Connection& conn);
// Replaces a markup's data text; nothing else changes.
[[nodiscard]] QwResult<void> set_data(WriteTx& tx, std::string_view markup_id, std::string_view data);

// What an extrusion's measure reads from its markup.
struct ExtrusionSource {
  std::string content_hash;
  std::int32_t page = 0;
  std::string data;
  std::optional<double> height;
  std::optional<double> wall_thickness;
};
[[nodiscard]] QwResult<std::optional<ExtrusionSource>> load_extrusion_source(base::sql::Connection& conn,
                                                                             std::string_view markup_id);

struct StoredExtrusion {
  std::optional<double> height;
  std::optional<double> wall_thickness;
};
// A markup's stored extrusion height and wall thickness; none when no markup
// has the id.
[[nodiscard]] QwResult<std::optional<StoredExtrusion>> load_extrusion(base::sql::Connection& conn,
                                                                      std::string_view markup_id);

// The fields a live sheet's projection takes from a markup.
struct MarkupHead {
  std::string id;
  std::string type;
  std::string data;
};
// The version's markups in the order of `load` (page, created_at, id).
[[nodiscard]] QwResult<std::vector<MarkupHead>> load_heads(base::sql::Connection& conn,
                                                           std::string_view content_hash);

}  // namespace qw::app::db::markups

namespace qw::app::db {

// The `meta` keys with a non-null value in any markup of the version, in
// ascending byte order. Data that does not parse, lacks `meta` or whose
// `meta` is no object adds nothing.
[[nodiscard]] QwResult<std::set<std::string>> collect_markup_meta_keys(base::sql::Connection& conn,
                                                                       std::string_view content_hash);
// The same over the markups of the version named in `ids` alone (an id the
// version lacks adds nothing).
[[nodiscard]] QwResult<std::set<std::string>> collect_markup_meta_keys_of(base::sql::Connection& conn,
                                                                          std::string_view content_hash,
                                                                          std::span<const std::string> ids);

}  // namespace qw::app::db
