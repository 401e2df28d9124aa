// Markup commands: the steps one markup change takes inside the markup
// commands' transaction — storing it, capturing what a delete needs before the
// row goes, projecting it onto the live worksheet of its drawing, and reading
// back the rows of the sheet the user interface shows.
//
// Each step works on the project connection inside the caller's open
// transaction and on the engine under the caller's write lock; none opens or
// ends a transaction, takes a lock or touches the application state. The
// caller rolls back on any failure, then re-hydrates the touched sheets
// (`spreadsheet::rehydrate_sheets`) so the engine drops what the projection did.
//
// A change that names an existing markup is applied to the document the
// markup is stored under, whatever `contentHash` it was sent with: the store
// keeps the stored hash, so every later step follows it too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite.hpp"
#include "cascade/engine/engine.hpp"
#include "cascade/lang/types.hpp"
#include "quarrow/commands/markup_records.hpp"
#include "quarrow/db/worksheets/records.hpp"
#include "quarrow/error.hpp"
#include "quarrow/spreadsheet/meta_keys.hpp"
#include "quarrow/types/markup_row.hpp"

namespace qw::app::db {
class WriteTx;  // quarrow/db/write_tx.hpp
}

namespace qw::app::commands {

using spreadsheet::extract_meta_keys;

struct StoreOutcome {
  std::vector<std::string> content_hashes;  // the one document the change touched
  bool written = false;
  std::int64_t removed_rows = 0;  // worksheet rows a delete took with it
  friend bool operator==(const StoreOutcome&, const StoreOutcome&) = default;
};

// What a delete must know of its markup before the row is gone: the document
// it is stored under and the series it belongs to, if any.
struct PreImage {
  std::string content_hash;
  std::optional<std::string> series_key;
  friend bool operator==(const PreImage&, const PreImage&) = default;
};

// Where a stored markup stands in its live sheet's order: regular rows
// follow page, created_at and id, and a save keeps created_at and id, so a
// save that keeps the page and stays out of every series keeps the order.
struct SavePlace {
  std::int32_t page = 0;
  std::optional<std::string> series_key;
  friend bool operator==(const SavePlace&, const SavePlace&) = default;
};

// For a save over a stored markup: that markup's place before the save; none
// for a new markup and for the other kinds. Must run before
// `persist_markup_change` writes the row.
[[nodiscard]] QwResult<std::optional<SavePlace>> markup_save_place(base::sql::Connection& conn,
                                                                   const MarkupChange& change);

// Whether a save that keeps its markup's place still rewrites the whole live
// sheet's order (QW_MARKUP_ORDER_KEPT_OFF, or the scope below): the road
// that reads every row of the sheet to find that nothing moved.
[[nodiscard]] bool markup_order_kept_off() noexcept;

class MarkupOrderKeptOffScope {
 public:
  explicit MarkupOrderKeptOffScope(bool off) noexcept;
  ~MarkupOrderKeptOffScope();
  MarkupOrderKeptOffScope(const MarkupOrderKeptOffScope&) = delete;
  MarkupOrderKeptOffScope& operator=(const MarkupOrderKeptOffScope&) = delete;

 private:
  int previous_;
};

struct ProjectionOutcome {
  // The verbs stage their cells in brackets and report none; values reach the
  // user interface through the solve stream.
  std::vector<cascade::lang::ExportedChange> cells;
  std::vector<std::string> reorder_hashes;  // documents whose live rows need reordering
  bool structural = false;                  // a live row was added or removed
  // A save that rewrote the cells of its markup's existing regular row: the
  // markup's place after the save.
  std::optional<SavePlace> updated_in_place;
};

// Stores the change. A save of an existing id changes page, type, data,
// quantity, unit and updated_at only. Deleting an unknown id is no error and
// writes nothing.
[[nodiscard]] QwResult<StoreOutcome> persist_markup_change(db::WriteTx& write, const MarkupChange& change);

// For a delete of a stored markup: its document and series; none otherwise.
// Must run before `persist_markup_change` removes the row.
[[nodiscard]] QwResult<std::optional<PreImage>> markup_change_pre_image(base::sql::Connection& conn,
                                                                        const MarkupChange& change);

// Projects the stored change onto its document's live sheet. A bulk push
// never creates rows and re-derives each series once.
[[nodiscard]] QwResult<ProjectionOutcome> apply_markup_change_to_live(db::WriteTx& write,
                                                                      cascade::engine::Engine& engine,
                                                                      const MarkupChange& change,
                                                                      const std::optional<PreImage>& pre_image);

// The rows the response carries for the sheet shown: a live sheet's
// projection, any other sheet's stored rows, nothing for a sheet that is gone.
[[nodiscard]] QwResult<std::vector<db::WorksheetRow>> active_sheet_rows(base::sql::Connection& conn,
                                                                        std::string_view sheet_id);

}  // namespace qw::app::commands
