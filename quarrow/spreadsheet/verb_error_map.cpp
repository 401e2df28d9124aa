#include "quarrow/spreadsheet/verb_error_map.hpp"

#include <array>
#include <limits>
#include <string>
#include <type_traits>
#include <variant>

namespace qw::app::spreadsheet {
namespace {

using cascade::VerbError;
using K = ErrorKind;
using C = VerbCommand;

// The variant number of alternative `T`.
template <typename T, typename V>
struct AltIndex;
template <typename T, typename... Ts>
struct AltIndex<T, std::variant<Ts...>> {
  static constexpr std::size_t value = [] {
    constexpr bool same[] = {std::is_same_v<T, Ts>...};
    for (std::size_t i = 0; i < sizeof...(Ts); ++i) {
      if (same[i]) return i;
    }
    return sizeof...(Ts);
  }();
};
template <typename T>
constexpr std::size_t alt = AltIndex<T, VerbError::Variant>::value;

// A command's row for every variant it has no row of its own for.
constexpr std::size_t kOther = std::numeric_limits<std::size_t>::max();

// How a row writes the detail. "{}" in a row's prefix stands for the context's label.
enum class Detail : std::uint8_t {
  Display,  // prefix + the verb error's display text
  Debug,    // prefix + the verb error's debug form
  Carried,  // prefix + the one name or id the error carries
  Subject,  // the command's own sheet id
  KeyPath,  // sheet + "/" + column id of the key column
  CellPath, // prefix + sheet/row/column
  Why,      // why the column label cannot be written
  Fixed,    // the prefix alone
};

struct Row {
  VerbCommand command;
  std::size_t variant;
  ErrorKind kind;
  Detail detail;
  std::string_view prefix = {};
  std::string_view suffix = {};
  std::string_view only_label = {};  // the row applies under this label only
};

constexpr std::string_view kCellHint =
    " \xE2\x80\x94 row/column must exist first: addColumn/insertRows before setCell, or worksheets.read for valid ids";

using V = VerbError;
// First matching row wins; each command ends with its kOther row.
constexpr Row kRows[] = {
    // A change set answers the verb's display text after the verb's name; the
    // variant follows the verb error's kind.
    {C::ChangeSet, alt<V::NameCollision>, K::SheetNameCollision, Detail::Display, "{}: ", {}, "rename_sheet"},
    {C::ChangeSet, alt<V::NameCollision>, K::ColumnNameCollision, Detail::Display, "{}: "},
    {C::ChangeSet, alt<V::NameCollidesFunction>, K::SheetNameCollidesFunction, Detail::Display, "{}: "},
    {C::ChangeSet, alt<V::AlreadyPromoted>, K::SheetAlreadyPromoted, Detail::Display, "{}: "},
    {C::ChangeSet, alt<V::NotPromoted>, K::SheetNotPromoted, Detail::Display, "{}: "},
    {C::ChangeSet, alt<V::PromoteRequiresCustom>, K::LiveSheetNotPromotable, Detail::Display, "{}: "},
    {C::ChangeSet, alt<V::KeyColumnNotOnSheet>, K::KeyColumnNotOnSheet, Detail::Display, "{}: "},
    {C::ChangeSet, alt<V::ColumnNotOnSheet>, K::ColumnNotFound, Detail::Display, "{}: "},
    {C::ChangeSet, alt<V::ColumnIdNotFound>, K::ColumnNotFound, Detail::Display, "{}: "},
    {C::ChangeSet, alt<V::CellNotInLayout>, K::CellNotInLayout, Detail::Display, "{}: ", kCellHint},
    {C::ChangeSet, alt<V::RowIdNotFound>, K::RowNotFound, Detail::Display, "{}: "},
    {C::ChangeSet, alt<V::SheetNotFound>, K::WorksheetNotFound, Detail::Display, "{}: "},
    {C::ChangeSet, alt<V::LiveSheetNotDeletable>, K::LiveSheetNotDeletable, Detail::Display, "{}: "},
    {C::ChangeSet, alt<V::SheetNameTaken>, K::SheetNameCollision, Detail::Display, "{}: "},
    {C::ChangeSet, kOther, K::InvalidArgument, Detail::Display, "{}: "},

    {C::ColumnEdit, alt<V::NameCollision>, K::ColumnNameCollision, Detail::Carried},
    {C::ColumnEdit, alt<V::ColumnNotOnSheet>, K::ColumnNotFound, Detail::Carried},
    {C::ColumnEdit, alt<V::ColumnIdNotFound>, K::ColumnNotFound, Detail::Carried},
    {C::ColumnEdit, alt<V::ColumnLabelUnwritable>, K::InvalidArgument, Detail::Why},
    {C::ColumnEdit, kOther, K::InvalidArgument, Detail::Display, "column verb error: "},

    {C::CreateSheet, alt<V::NameCollidesFunction>, K::SheetNameCollidesFunction, Detail::Carried},
    {C::CreateSheet, alt<V::SheetNameTaken>, K::SheetNameCollision, Detail::Carried},
    {C::CreateSheet, alt<V::SheetNameEmpty>, K::InvalidArgument, Detail::Fixed,
     "Worksheet name cannot be empty or whitespace-only"},
    {C::CreateSheet, kOther, K::InvalidArgument, Detail::Display, "create_sheet verb error: "},

    {C::DeleteSheet, alt<V::SheetNotFound>, K::WorksheetNotFound, Detail::Carried},
    {C::DeleteSheet, alt<V::LiveSheetNotDeletable>, K::LiveSheetNotDeletable, Detail::Carried},
    {C::DeleteSheet, kOther, K::InvalidArgument, Detail::Display, "delete_sheet verb error: "},

    {C::RenameSheet, alt<V::NameCollision>, K::SheetNameCollision, Detail::Carried},
    {C::RenameSheet, alt<V::NameCollidesFunction>, K::SheetNameCollidesFunction, Detail::Carried},
    {C::RenameSheet, kOther, K::InvalidArgument, Detail::Display, "verb error: "},

    {C::RenameColumn, alt<V::InsertIntoEngineRegion>, K::ColumnImmutable, Detail::Fixed,
     "layer-c engine-region rejection"},
    {C::RenameColumn, alt<V::NameCollision>, K::ColumnNameCollision, Detail::Carried},
    {C::RenameColumn, alt<V::CellNotInLayout>, K::InvalidArgument, Detail::CellPath, "cell not in engine layout: "},
    {C::RenameColumn, alt<V::ColumnLabelUnwritable>, K::InvalidArgument, Detail::Why},
    {C::RenameColumn, kOther, K::InvalidArgument, Detail::Debug, "verb error: "},

    {C::Sizing, alt<V::ColumnIdNotFound>, K::InvalidArgument, Detail::Carried, "column not found: "},
    {C::Sizing, alt<V::RowIdNotFound>, K::InvalidArgument, Detail::Carried, "row not found: "},
    {C::Sizing, alt<V::DuplicateIdInBatch>, K::InvalidArgument, Detail::Carried, "duplicate id in batch: "},
    {C::Sizing, alt<V::InvalidWrapMode>, K::InvalidArgument, Detail::Carried, "invalid wrap_mode in DB: "},
    {C::Sizing, kOther, K::InvalidArgument, Detail::Display, "sizing verb error: "},

    {C::Promotion, alt<V::NameCollidesFunction>, K::PromoteNameCollision, Detail::Carried},
    {C::Promotion, alt<V::AlreadyPromoted>, K::SheetAlreadyPromoted, Detail::Subject},
    {C::Promotion, alt<V::NotPromoted>, K::SheetNotPromoted, Detail::Subject},
    {C::Promotion, alt<V::PromoteRequiresCustom>, K::LiveSheetNotPromotable, Detail::Subject},
    {C::Promotion, alt<V::KeyColumnNotOnSheet>, K::KeyColumnNotOnSheet, Detail::KeyPath},
    {C::Promotion, kOther, K::InvalidArgument, Detail::Debug, "promotion verb error: "},

    {C::Markup, kOther, K::MarkupVerb, Detail::Display, "markup verb: "},
    {C::MarkupDelta, kOther, K::MarkupVerb, Detail::Display, "{}"},
    {C::UndoReplay, kOther, K::InvalidArgument, Detail::Display, "verb error during undo/redo replay: "},
    {C::RowsAdd, kOther, K::InvalidArgument, Detail::Display, "worksheet_rows_add verb error: "},
    {C::RowsDelete, kOther, K::InvalidArgument, Detail::Display, "worksheet_rows_delete verb error: "},
    {C::CsvImport, kOther, K::InvalidArgument, Detail::Debug, "csv_import_commit verb error: "},
    {C::ScopeShift, kOther, K::InvalidArgument, Detail::Debug,
     "scope-membership cascade fan-out failed after field-defs write for key {}: "},
};

// A new verb error needs a look at every command's rows above.
static_assert(VerbError::kVariantCount == 28, "a new verb error: decide its rows in kRows");

const Row& row_for(VerbCommand command, const VerbError& e, std::string_view label) {
  const Row* other = nullptr;
  for (const Row& r : kRows) {
    if (r.command != command) continue;
    if (r.variant == kOther) {
      other = &r;
      break;
    }
    if (r.variant == e.index() && (r.only_label.empty() || r.only_label == label)) return r;
  }
  return *other;  // every command has its kOther row
}

// The one name or id the error carries, for the variants that carry one.
std::string carried(const VerbError& e) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (requires { v.name; }) return v.name;
        else if constexpr (requires { v.col_id; }) return v.col_id;
        else if constexpr (requires { v.row_id; }) return v.row_id;
        else if constexpr (requires { v.sheet_id; }) return v.sheet_id;
        else if constexpr (std::is_same_v<T, V::DuplicateIdInBatch>) return v.id;
        else if constexpr (std::is_same_v<T, V::InvalidWrapMode>) return v.raw;
        else return {};
      },
      e.value());
}

std::string expand(std::string_view prefix, std::string_view label) {
  std::string out(prefix);
  if (auto at = out.find("{}"); at != std::string::npos) out.replace(at, 2, label);
  return out;
}

}  // namespace

QwError map_verb_error(VerbCommand command, const VerbError& e, const VerbErrorContext& context) {
  const Row& r = row_for(command, e, context.label);
  std::string text = expand(r.prefix, context.label);
  switch (r.detail) {
    case Detail::Display:
      text += e.display();
      break;
    case Detail::Debug:
      text += e.debug();
      break;
    case Detail::Carried:
      text += carried(e);
      break;
    case Detail::Subject:
      text = std::string(context.sheet_id);
      break;
    case Detail::KeyPath:
      if (const auto* k = e.get_if<V::KeyColumnNotOnSheet>()) text = k->sheet + "/" + k->col_id;
      break;
    case Detail::CellPath:
      if (const auto* c = e.get_if<V::CellNotInLayout>()) text += c->sheet + "/" + c->row_id + "/" + c->col;
      break;
    case Detail::Why:
      if (const auto* w = e.get_if<V::ColumnLabelUnwritable>()) text = w->why();
      break;
    case Detail::Fixed:
      break;
  }
  text += r.suffix;
  return QwError(r.kind, std::move(text));
}

}  // namespace qw::app::spreadsheet
