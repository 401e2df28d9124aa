// The records of the markup, layer and page-scale commands: the change
// request `MarkupChange` that the viewer engine sends (read only) and the
// replies of the commands (written only).
//
// MarkupChange is a tagged union whose tag is the member `kind` of the same
// object, standing anywhere among its keys; as an array its first element is
// the tag and the further elements are the variant's fields by position,
// exactly as many as the variant has. Tags and field keys are matched exactly;
// other keys are skipped. A failed read hands out nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/json/declare.hpp"
#include "cascade/lang/types.hpp"
#include "quarrow/db/documents/layers.hpp"
#include "quarrow/db/documents/page_scales.hpp"
#include "quarrow/db/worksheets/records.hpp"
#include "quarrow/types/markup_row.hpp"

namespace qw::app::commands {

namespace json = base::json;

// ------------------------------------------------------------------ changes

// One canonical quantity and unit for one markup, inside `bulk_measurements`.
struct MeasurementEntry {
  // The key the entry is matched by; the database row is looked up with it, not with a position in
  // the list.
  std::string markup_id;
  // Optional, so that "no quantity" stays distinct from a measured 0.
  std::optional<double> quantity;
  // Independent of `quantity` as far as the type goes: either one can be empty while the other is
  // set.
  std::optional<std::string> unit;
  // Compares member by member, so an entry whose quantity is NaN is unequal even to its own copy.
  friend bool operator==(const MeasurementEntry&, const MeasurementEntry&) = default;
};

// The tag parameter carries only a type, which lets one `json_record` overload stand beside
// another for each record. The quoted keys are the wire contract: renaming a C++ member leaves the
// JSON alone, changing a string does not.
constexpr auto json_record(json::tag_t<MeasurementEntry>) {
  using E = MeasurementEntry;
  return json::record(
      {"MeasurementEntry",
       "One canonical (quantity, unit) pair per markup id, carried inside the `bulk_measurements` variant of\n"
       "`MarkupChange` for the push after a document is loaded."},
      json::field("markupId", &E::markup_id, "The markup."),
      json::field("quantity", &E::quantity, "Its measured quantity."),
      json::field("unit", &E::unit, "The unit symbol of quantity."));
}

// One change from the viewer engine, one per engine event.
struct MarkupChange {
  // A markup was added or modified: the full row is written (inserted, or
  // updated by id).
  struct Save {
    // The whole row and not a patch, so a sender has to fill in the fields that did not change as
    // well.
    MarkupRow markup;
    friend bool operator==(const Save&, const Save&) = default;
  };
  // A markup was removed; `content_hash` names the document whose worksheets
  // are brought up to date.
  struct Delete {
    // The row's id; by the time worksheets are refreshed the row is gone, which is why the
    // document's hash travels beside it.
    std::string id;
    std::string content_hash;
    friend bool operator==(const Delete&, const Delete&) = default;
  };
  // The canonical quantity and unit of all markups of a document at once;
  // only existing rows are updated.
  struct BulkMeasurements {
    std::string content_hash;
    // Kept in the order sent. Nothing in this type merges repeated ids or refuses an empty list.
    std::vector<MeasurementEntry> entries;
    friend bool operator==(const BulkMeasurements&, const BulkMeasurements&) = default;
  };
  using Variant = std::variant<Save, Delete, BulkMeasurements>;
  // A default-made change holds an empty Save, the first alternative, so code that fills one in
  // must assign `v` before using it.
  Variant v;
  friend bool operator==(const MarkupChange&, const MarkupChange&) = default;

  // These makers take their arguments by value and move them in, so a caller that is done with a
  // string or row can hand it over without a copy. The second is called `remove` because `delete`
  // is a keyword.
  static MarkupChange save(MarkupRow m) { return {Save{std::move(m)}}; }
  static MarkupChange remove(std::string id, std::string hash) { return {Delete{std::move(id), std::move(hash)}}; }
  static MarkupChange bulk(std::string hash, std::vector<MeasurementEntry> entries) {
    return {BulkMeasurements{std::move(hash), std::move(entries)}};
  }
};

// With a single field, the array form is the tag and one row; a longer array is reported against
// "1 element in sequence", the singular wording in the reader.
constexpr auto json_record(json::tag_t<MarkupChange::Save>) {
  return json::variant_record("MarkupChange::Save", json::field("markup", &MarkupChange::Save::markup));
}
// The field order here is the order of the array form: ["delete","m1","h1"] gives id "m1" and
// contentHash "h1". Both are strings, so swapping the two lines would still compile and read, with
// the values exchanged.
constexpr auto json_record(json::tag_t<MarkupChange::Delete>) {
  using D = MarkupChange::Delete;
  return json::variant_record("MarkupChange::Delete", json::field("id", &D::id),
                              json::field("contentHash", &D::content_hash));
}
// As an object this reads {"kind":"bulk_measurements","contentHash":"h1","entries":[]}, as an
// array ["bulk_measurements","h1",[]]. Each entry is read through the MeasurementEntry record
// above.
constexpr auto json_record(json::tag_t<MarkupChange::BulkMeasurements>) {
  using B = MarkupChange::BulkMeasurements;
  return json::variant_record("MarkupChange::BulkMeasurements", json::field("contentHash", &B::content_hash),
                              json::field("entries", &B::entries));
}

// The order of the variants must match both `Variant` and the switch in `read_json`, which works
// by index: "save" is 0, "delete" 1 and "bulk_measurements" 2. The tag key "kind" is also written
// out in that reader, so a new name has to be changed in both places.
constexpr auto json_union(json::tag_t<MarkupChange>) {
  return json::tagged_union<MarkupChange>(
      {"MarkupChange",
       "The top-level discriminant of `markups_apply_change`: one value per logical engine event. The\n"
       "`bulk_measurements` variant is the document-loaded path: the engine hydrates a document full of markups\n"
       "and pushes their canonical (quantity, unit) pairs in one shot, with the same wire shape as a save but a\n"
       "narrower database write."},
      "kind", "",
      json::fields_variant<MarkupChange::Save>(
          "save", "A markup added or modified: a full row write of the geometry and the engine-derived measurement "
                  "together."),
      json::fields_variant<MarkupChange::Delete>(
          "delete",
          "A markup removed. The removal cascades to the linked `worksheet_rows` as the markups store's delete "
          "does; `contentHash` names the affected document so that the plan builder can fan out to the Live sheet "
          "and the linked custom sheets."),
      json::fields_variant<MarkupChange::BulkMeasurements>(
          "bulk_measurements",
          "The document-loaded bulk push. It updates existing rows only; ids of markups that no longer exist are "
          "skipped silently (a race with a delete)."));
}
// Catches an alternative added to the variant but not to the union, or the reverse. It compares
// only the counts, so the order remains for the maintainer to keep.
static_assert(json::union_of<MarkupChange>.size == std::variant_size_v<MarkupChange::Variant>);

// The wire names of the variants, in variant order.
inline constexpr const auto& kMarkupChangeKinds = json::union_of<MarkupChange>.names;

// Both {"kind":"delete","id":"m1","contentHash":"h1"} and ["delete","m1","h1"] give the same
// value. On false `out` keeps what it held, since the result is moved into it as the last step.
bool read_json(json::Cursor& cur, MarkupChange& out);

// ------------------------------------------------------------------ replies

// The reply of `markups_apply_change`, `markups_apply_changes` and
// `markup_extrusion_set`.
struct MarkupChangeResponse {
  // Empty when the call named no active sheet, since it only echoes that argument.
  std::optional<std::string> sheet_id;
  std::vector<db::WorksheetRow> rows;
  std::vector<db::WorksheetColumn> columns;
  std::vector<cascade::lang::ExportedChange> cells;
  // The same unsigned 64-bit type as in the other two replies that report the world epoch, so a
  // client can compare the values directly.
  std::uint64_t world_epoch = 0;
  // Starts as false, so code that builds a reply has to claim a change explicitly.
  bool changed = false;
  friend bool operator==(const MarkupChangeResponse&, const MarkupChangeResponse&) = default;
};

// The texts beside the fields are part of the record's declaration, so a change in what a field
// means has to be made there as well as in the struct.
constexpr auto json_record(json::tag_t<MarkupChangeResponse>) {
  using R = MarkupChangeResponse;
  return json::record(
      {"MarkupChangeResponse",
       "The response of `markups_apply_change`. `sheetId` echoes the `active_sheet_id` argument so the\n"
       "interface can drop late responses for tabs the user has already left (the load-generation guard of\n"
       "its worksheet state). `columns` carries the active sheet's column metadata after reconciliation,\n"
       "because a markup with a new meta key (Phase, Status and the like) makes `reconcile_columns` create\n"
       "an EngineTag column; without it the interface's column header strip stays stale until the next load\n"
       "of columns and rows, and the new column does not appear until the user happens to add another custom\n"
       "column."},
      json::field("sheetId", &R::sheet_id,
                  "The call's activeSheetId, echoed so that a late reply for a tab already left can be dropped."),
      json::field("rows", &R::rows, "The rows of that worksheet after the change."),
      json::field("columns", &R::columns,
                  "The columns of that worksheet after the change, including one created because a markup "
                  "brought a property key the worksheet did not show yet."),
      json::field("cells", &R::cells, "The cell changes that the action produced."),
      json::field("worldEpoch", &R::world_epoch,
                  "The world epoch after the action: bumped when it changed something, else as it was."),
      json::field("changed", &R::changed,
                  "True exactly when the action changed stored state, that is, pushed an undo entry; a repeated "
                  "edit of the same value gives false. markups_apply_change answers true always; "
                  "markups_apply_changes answers true when any change wrote."));
}

// One measure of a markup.
struct MarkupMeasure {
  std::string kind;  // "Count", "Length", "Area" ...: the live worksheet's column name
  // Not optional, unlike the quantity of a MeasurementEntry: a measure that cannot be derived has
  // no entry in the list at all.
  double quantity = 0;
  std::string unit;
  friend bool operator==(const MarkupMeasure&, const MarkupMeasure&) = default;
};

// All three keys are single words, so here the wire names and the member names coincide.
constexpr auto json_record(json::tag_t<MarkupMeasure>) {
  using M = MarkupMeasure;
  return json::record(
      {"MarkupMeasure",
       "One markup's full per-kind measure set, for the properties panel's expanded quantity view: the\n"
       "folded headline quantity is the first entry of `measures`, the rest are the other measures that the\n"
       "geometry and the extrusion inputs afford (an area shape's Perimeter, a Volume promoted by the\n"
       "height, and so on). Read-only."},
      json::field("kind", &M::kind,
                  "The measure's name, the same as the live worksheet's column for it: \"Count\", "
                  "\"Length\", \"Area\" and so on."),
      json::field("quantity", &M::quantity, "Its value."), json::field("unit", &M::unit, "Its unit symbol."));
}

// The reply of `markups_measures`.
struct MarkupMeasures {
  // Empty means that no height is stored, which differs from a stored height of 0.
  std::optional<double> height;          // metres
  std::optional<double> wall_thickness;  // metres
  // The order carries meaning: entry 0 is the headline quantity, so the list must not be sorted or
  // filtered on its way out.
  std::vector<MarkupMeasure> measures;
  friend bool operator==(const MarkupMeasures&, const MarkupMeasures&) = default;
};

// A null height does not show that the markup is missing, nor does an empty `measures`, because a
// markup that has no stored height and no scale gives the same reply.
constexpr auto json_record(json::tag_t<MarkupMeasures>) {
  using M = MarkupMeasures;
  return json::record(
      {"MarkupMeasures",
       "A markup's raw extrusion inputs (`markup_height` and `markup_wall_thickness`) plus its derived\n"
       "per-kind measures: the single read that the properties panel issues. `height` and `wallThickness`\n"
       "are the database's truth: the panel binds its editable H and W inputs to them directly, with no\n"
       "optimistic state of its own, and writes flow back through `markup_extrusion_set`. `measures` is the\n"
       "read-only derived breakdown."},
      json::field("height", &M::height,
                  "The markup's stored markupHeight (metres); null when it has none or does not exist."),
      json::field("wallThickness", &M::wall_thickness, "The markup's stored markupWallThickness (metres), likewise."),
      json::field("measures", &M::measures,
                  "The markup's measures as its live worksheet row derives them, the headline quantity first; "
                  "empty when the markup does not exist, cannot be measured or has no scale."));
}

// One markup's scale override rewritten by a unit-system switch.
struct RelabeledOverride {
  // Tells the interface which loaded shape to stamp; the content hash beside it says in which
  // document version that shape stands.
  std::string markup_id;
  std::string content_hash;
  // Only meaningful together with `unit`: 0.01 with unit "m" makes a line of 250 PDF points 2.5 m
  // long. The two have to be applied to a shape together.
  double pdf_point_to_real = 0;
  std::string unit;
  // A double holds whole numbers exactly up to 2^53, so keeping it in this type loses nothing.
  double precision = 0;  // a whole number, kept as the shape's JSON holds it
  // Empty when the override has no label, which is not the same as an empty text.
  std::optional<std::string> scale_label;
  friend bool operator==(const RelabeledOverride&, const RelabeledOverride&) = default;
};

// Carries the override's values in full, so the interface can stamp a shape from this entry
// without a second read.
constexpr auto json_record(json::tag_t<RelabeledOverride>) {
  using O = RelabeledOverride;
  return json::record(
      {"RelabeledOverride",
       "One per-markup `scaleOverride` relabelled by a unit-system flip: the same physical ruler expressed\n"
       "in the new system's base length unit. DEPENDENCY: the interface must stamp each loaded engine shape\n"
       "again with it, silently (outside the undo log, as an update that cannot be undone), or the engine\n"
       "keeps the override of the old unit family and the next persist of a modified markup writes it\n"
       "straight back over the relabelled blob."},
      json::field("markupId", &O::markup_id, "The markup."),
      json::field("contentHash", &O::content_hash, "Its document version."),
      json::field("pdfPointToReal", &O::pdf_point_to_real, "Length in unit per PDF point."),
      json::field("unit", &O::unit, "The new unit."),
      json::field("precision", &O::precision, "The override's precision; always a whole number."),
      json::field("scaleLabel", &O::scale_label, "The override's label."));
}

// The reply of `markups_reconvert_units`.
struct ReconvertResponse {
  // Either 0 or equal to `inspected`: a switch that derives 40 rows again reports 40 in both,
  // while a switch to the system already in force reports 0 here.
  std::uint32_t converted = 0;
  std::uint32_t inspected = 0;
  // Counts page-scale rows, not markups, so it bears no fixed relation to the two counts above.
  std::uint32_t scales_relabeled = 0;
  std::uint64_t world_epoch = 0;
  // Lists the per-markup overrides one by one, where page scales are only counted, because the
  // loaded shapes hold copies that must be replaced.
  std::vector<RelabeledOverride> relabeled_overrides;
  friend bool operator==(const ReconvertResponse&, const ReconvertResponse&) = default;
};

// The reply holds no worksheet rows; the counts report what happened and the interface loads the
// rows by itself afterwards.
constexpr auto json_record(json::tag_t<ReconvertResponse>) {
  using R = ReconvertResponse;
  return json::record(
      {"ReconvertResponse",
       "The response of `markups_reconvert_units`: counts (the interface reloads the active worksheet\n"
       "through its columns-and-rows load once the call has settled) plus the relabelled per-markup\n"
       "overrides that the interface stamps again onto its loaded engine shapes."},
      json::field("converted", &R::converted,
                  "Markups derived again because the unit system changed: inspected when it changed, 0 when the "
                  "target was already in force."),
      json::field("inspected", &R::inspected, "Markup rows materialised again across all live worksheets."),
      json::field("scalesRelabeled", &R::scales_relabeled,
                  "Page-scale rows whose unit was rewritten to the base unit of the new system; the ratio stays."),
      json::field("worldEpoch", &R::world_epoch,
                  "The world epoch after the switch; unchanged by a switch to the system already in force."),
      json::field("relabeledOverrides", &R::relabeled_overrides,
                  "The per-markup scale overrides rewritten into the new unit system, to apply to every loaded "
                  "shape without an undo step."));
}

// The layer records live with the layer store.
using db::layers::LayerInfo;
using db::layers::LayersList;
using db::layers::LayerSweepResult;

// The reply of `page_scale_set` and `page_scale_set_all`.
struct PageScaleWriteReceipt {
  // Moved by every such write, even one that stores the scale already in force, so a higher value
  // alone does not prove a different scale.
  std::uint64_t world_epoch = 0;
  // Has to be collected before the write, which may replace these rows. It covers all stored pages
  // of the version, including those that a write to one page leaves alone.
  std::vector<db::PageScale> prior;
  friend bool operator==(const PageScaleWriteReceipt&, const PageScaleWriteReceipt&) = default;
};

// Passes a bare name where the records above pass a name and a description; the meaning is told by
// the two fields.
constexpr auto json_record(json::tag_t<PageScaleWriteReceipt>) {
  return json::record(
      "PageScaleWriteReceipt",
      json::field("worldEpoch", &PageScaleWriteReceipt::world_epoch,
                  "The world epoch after the write; every such write bumps it."),
      json::field("prior", &PageScaleWriteReceipt::prior,
                  "Every page-scale row stored for the version before the write, by page; empty when it had "
                  "none. The scale undo derives its inverse patch from it."));
}

}  // namespace qw::app::commands

// The writers are built once, in markup_records.cpp.
namespace qw::base::json {
// `extern template` keeps the files that include this header from instantiating the writers
// themselves. A new reply record needs a line here and its partner in markup_records.cpp.
extern template void write(std::string&, const app::commands::MarkupChangeResponse&);
extern template void write(std::string&, const app::commands::MarkupMeasure&);
extern template void write(std::string&, const app::commands::MarkupMeasures&);
// The one type in this list that the request carries too; MarkupChange itself is only read and has
// no writer here.
extern template void write(std::string&, const app::commands::MeasurementEntry&);
extern template void write(std::string&, const app::commands::PageScaleWriteReceipt&);
extern template void write(std::string&, const app::commands::ReconvertResponse&);
extern template void write(std::string&, const app::commands::RelabeledOverride&);
}  // namespace qw::base::json
