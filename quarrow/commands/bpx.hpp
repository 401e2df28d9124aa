// Bluebeam profiles (.bpx): the reader of their custom-column definitions,
// the preview that maps them to this system's column types with warnings,
// and the import that stores chosen columns as a column preset.
//
// The reader is one forward pass over the XML pull reader's events; it builds
// no tree, so nesting depth costs no stack. It reads the root's Version and
// every BSIColumnItem start tag wherever it stands, in document order. Only
// the five predefined entities and character references are resolved; a
// document-type declaration is never expanded. The preview and the reader
// keep no state and need no open project; the import adds one preset row and
// touches nothing else (no worksheet, no epoch, no undo entry).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "base/json/declare.hpp"
#include "quarrow/commands/blocking_work.hpp"
#include "quarrow/commands/long_work.hpp"
#include "quarrow/db/worksheets/records.hpp"
#include "quarrow/error.hpp"

namespace qw::app::state {
class AppState;
}  // namespace qw::app::state

namespace qw::app::commands {

// ------------------------------------------------------------------ reader

// The names of choice-item children that may carry the item's numeric value.
inline constexpr std::string_view kChoiceNumericCandidates[] = {"Number", "Numeric", "NumericValue", "AssignedValue"};

// Text, Number, Date, Choice, Formula, or Other with the attribute's text
// verbatim (the empty text when the attribute is missing).
struct BpxSubtype {
  enum class Kind : std::uint8_t { Text, Number, Date, Choice, Formula, Other };
  Kind kind = Kind::Other;
  std::string other;
  bool operator==(const BpxSubtype&) const = default;
};

struct BpxChoiceDef {
  std::optional<double> numeric;
  std::string value;
  std::vector<std::string> unrecognised_children;  // each name once, in the order first met
  std::uint32_t index = 0;
  bool is_default = false;
  bool operator==(const BpxChoiceDef&) const = default;
};

struct BpxColumnDef {
  std::string name;
  std::vector<BpxChoiceDef> choice_items;
  std::optional<std::string> default_value;
  std::optional<std::string> format;
  std::optional<std::string> expression;
  BpxSubtype subtype;
  std::optional<std::int32_t> display_order;
  std::optional<std::uint32_t> precision;
  std::uint32_t index = 0;
  bool deleted = false;
  bool allow_custom = false;
  bool operator==(const BpxColumnDef&) const = default;
};

struct BpxProfile {
  std::optional<std::string> version;
  std::vector<BpxColumnDef> columns;
  bool operator==(const BpxProfile&) const = default;
};

struct BpxParseError {
  enum class Kind : std::uint8_t { Xml, RootNotFound, NonUtf8Name, TooManyColumns, Stopped };
  Kind kind = Kind::Xml;
  std::string message;        // Xml: the XML reader's message; RootNotFound: what stood in place of the root
  std::uint64_t position = 0;  // Xml only
  // "xml parse error at byte <n>: <message>", "expected <RevuProfile> root
  // element, found <<found>>", "non-utf8 element or attribute name encountered",
  // "the profile defines more than <kBpxMaxColumns> columns, more than a sheet takes",
  // "the read was stopped: the program is closing".
  std::string display() const;
};

// Reads the profile (a leading UTF-8 byte-order mark dropped; offsets count
// after it). Fails when the XML is ill-formed, when no RevuProfile start tag
// is found, or when a tag's local name is not UTF-8. Input that ends inside
// an element is no error: what was read so far stands.
// Once `stop` is set the read ends within a few thousand events (Stopped).
[[nodiscard]] std::expected<BpxProfile, BpxParseError> read_bpx_profile(std::string_view bytes,
                                                                        WorkStop stop = nullptr);

// ----------------------------------------------------------------- preview

enum class BpxColType : std::uint8_t { Text, Number, Date, Choice, Formula, Unknown };
constexpr auto json_enum(base::json::tag_t<BpxColType>) {
  return base::json::enumeration<BpxColType>("BpxColType", {{BpxColType::Text, "text"},
                                              {BpxColType::Number, "number"},
                                              {BpxColType::Date, "date"},
                                              {BpxColType::Choice, "choice"},
                                              {BpxColType::Formula, "formula"},
                                              {BpxColType::Unknown, "unknown"}});
}

// resolved (imports without remark), needsAttention (something is dropped or
// flattened), deleted (deleted in Bluebeam).
enum class BpxColumnStatus : std::uint8_t { Resolved, NeedsAttention, Deleted };
constexpr auto json_enum(base::json::tag_t<BpxColumnStatus>) {
  return base::json::enumeration<BpxColumnStatus>("BpxColumnStatus", {{BpxColumnStatus::Resolved, "resolved"},
                                                   {BpxColumnStatus::NeedsAttention, "needsAttention"},
                                                   {BpxColumnStatus::Deleted, "deleted"}});
}

struct BpxChoiceItem {
  std::string value;
  bool is_default = false;
  std::optional<double> numeric;  // finite only: a non-finite number is left out (null)
  bool operator==(const BpxChoiceItem&) const = default;
};
constexpr auto json_record(base::json::tag_t<BpxChoiceItem>) {
  using C = BpxChoiceItem;
  namespace json = base::json;
  return json::record("BpxChoiceItem", json::field("value", &C::value, "The item's text."),
                      json::field("isDefault", &C::is_default, "The item is the column's default choice."),
                      json::field("numeric", &C::numeric,
                                  "The number Bluebeam's Assign Numeric Value pairs with the item; usually null."));
}

struct BpxColumnPreview {
  std::uint32_t source_index = 0;
  std::string name;
  BpxColType col_type = BpxColType::Text;
  std::string raw_subtype;
  std::optional<std::int32_t> display_order;
  std::optional<std::uint32_t> precision;
  std::optional<std::string> format;
  bool allow_custom = false;
  std::optional<std::string> default_value;
  std::optional<std::string> expression;
  std::vector<BpxChoiceItem> choice_items;
  bool deleted = false;
  BpxColumnStatus status = BpxColumnStatus::Resolved;
  std::vector<std::string> warnings;
  bool operator==(const BpxColumnPreview&) const = default;
};
constexpr auto json_record(base::json::tag_t<BpxColumnPreview>) {
  using C = BpxColumnPreview;
  namespace json = base::json;
  return json::record(
      "BpxColumnPreview",
      json::field("sourceIndex", &C::source_index, "0-based position of the definition in the file."),
      json::field("name", &C::name, "The definition's name."),
      json::field("colType", &C::col_type, "This system's column type for the definition's subtype."),
      json::field("rawSubtype", &C::raw_subtype, "The Bluebeam subtype verbatim (the unrecognised literal for unknown)."),
      json::field("displayOrder", &C::display_order, "Bluebeam's display order."),
      json::field("precision", &C::precision, "Decimal places."),
      json::field("format", &C::format, "Bluebeam's format text."),
      json::field("allowCustom", &C::allow_custom, "The choice column accepts free text in Bluebeam."),
      json::field("defaultValue", &C::default_value, "Bluebeam's default value."),
      json::field("expression", &C::expression,
                  "The Bluebeam formula verbatim; the commit stamps it as the column's default formula."),
      json::field("choiceItems", &C::choice_items, "The choice items, shown in the preview only."),
      json::field("deleted", &C::deleted, "Bluebeam marks the column deleted; left out of the default selection."),
      json::field("status", &C::status, "resolved, needsAttention or deleted."),
      json::field("warnings", &C::warnings, "Per-column warnings."));
}

struct BpxPreview {
  std::string path;
  std::string default_worksheet_name;
  std::optional<std::string> version;
  std::vector<BpxColumnPreview> columns;
  std::vector<std::string> file_warnings;
  std::vector<std::string> schema_drift_tags;
};
constexpr auto json_record(base::json::tag_t<BpxPreview>) {
  using C = BpxPreview;
  namespace json = base::json;
  return json::record(
      "BpxPreview", json::field("path", &C::path, "The path argument, unchanged."),
      json::field("defaultWorksheetName", &C::default_worksheet_name,
                  "The profile's file name without extension, to pre-fill the name field."),
      json::field("version", &C::version, "The Version attribute of the profile's root element."),
      json::field("columns", &C::columns, "One per column definition, in document order."),
      json::field("fileWarnings", &C::file_warnings, "Warnings about the file as a whole."),
      json::field("schemaDriftTags", &C::schema_drift_tags,
                  "Unrecognised child-element names of choice items, sorted, without repeats."));
}

// The items' unrecognised child names over a whole profile, each once, in the
// order first met; a profile may hold hundreds of thousands of them.
class BpxDrift {
 public:
  void add(const std::string& tag) {
    if (seen_.insert(tag).second) names_.push_back(tag);
  }
  const std::vector<std::string>& names() const { return names_; }
  std::vector<std::string> take() && { return std::move(names_); }

 private:
  std::vector<std::string> names_;
  std::unordered_set<std::string> seen_;
};

// One column of the preview; adds the items' unrecognised names to `drift`.
BpxColumnPreview bpx_column_preview(std::uint32_t position, const BpxColumnDef& def, BpxDrift& drift);

// The file name without its extension, or "Bluebeam Profile" without one.
std::string bpx_default_worksheet_name(std::string_view path);

// The largest profile read: far above what a profile of custom columns
// takes, far below what would strain the program.
inline constexpr std::size_t kBpxMaxBytes = std::size_t{64} << 20;
// The most columns a profile may define: a sheet's width (the workbook's
// 16,384 columns, the CSV import's bound). Counted as the profile is read, so a
// wider one costs no more than its bytes.
inline constexpr std::size_t kBpxMaxColumns = 16384;

inline constexpr std::string_view kBpxPreviewJoinText = "bpx preview worker failed to join: ";
inline constexpr std::string_view kBpxImportJoinText = "bpx import worker failed to join: ";

// Reads the file (Io "read <path>: <error>") and the profile (InvalidArgument
// ".bpx parse error: <reader's text>"). A file larger than kBpxMaxBytes is
// refused before it is read: InvalidArgument "<path>: too large for a .bpx
// profile: <n> bytes (at most <kBpxMaxBytes>)".
// WorkStopped "The .bpx preview stopped: the program is closing." once `stop`
// is set while the profile is read.
[[nodiscard]] QwResult<BpxPreview> bpx_import_preview(const std::string& path, WorkStop stop = nullptr);

// The preview as the command runs it: one task on the blocking pool.
// Among the picked-file checks; stops with the program.
[[nodiscard]] BlockingWork<BpxPreview> bpx_import_preview_work(state::AppState& app, std::string path);

// ------------------------------------------------------------------ import

struct BpxImportColumn {
  std::string name;
  BpxColType col_type = BpxColType::Text;
  std::optional<std::uint32_t> precision;
  std::optional<std::string> expression;
};
constexpr auto json_record(base::json::tag_t<BpxImportColumn>) {
  using C = BpxImportColumn;
  namespace json = base::json;
  return json::record("BpxImportColumn", json::field("name", &C::name, "The column's label, not trimmed."),
                      json::field("colType", &C::col_type, "The column's type."),
                      json::field("precision", &C::precision, "Decimal places."),
                      json::field("expression", &C::expression,
                                  "The Bluebeam formula verbatim, for formula columns."));
}

struct BpxImportOptions {
  std::string name;
  std::vector<BpxImportColumn> columns;
};
constexpr auto json_record(base::json::tag_t<BpxImportOptions>) {
  using C = BpxImportOptions;
  namespace json = base::json;
  return json::record("BpxImportOptions", json::field("name", &C::name, "The preset's name."),
                      json::field("columns", &C::columns, "The chosen columns, in preset order."));
}

// Trimmed; empty stays empty; '=' put in front unless already there.
std::string ensure_formula_prefix(std::string_view text);

// The preset's column objects (keys in byte order), as compact JSON text.
std::string bpx_preset_columns_json(std::span<const BpxImportColumn> columns);

// The command's body: checks (columns, trimmed name), a new UUID v4, the
// file's metadata (Io "read <path>: <error>"), then one insert of the preset.
[[nodiscard]] QwResult<db::ColumnPreset> bpx_import_columns_as_preset(state::AppState& app, const std::string& path,
                                                                      const BpxImportOptions& options);

// The import as the command runs it: one task on the blocking pool (the
// file's metadata may come from a slow disk), which reaches the project only
// through the runners.
[[nodiscard]] BlockingWork<db::ColumnPreset> bpx_import_commit_work(state::AppState& app, std::string path,
                                                                    BpxImportOptions options);

}  // namespace qw::app::commands

// The writers are built once, in bpx.cpp.
namespace qw::base::json {
extern template void write(std::string&, const app::commands::BpxChoiceItem&);
extern template void write(std::string&, const app::commands::BpxColumnPreview&);
extern template void write(std::string&, const app::commands::BpxImportColumn&);
extern template void write(std::string&, const app::commands::BpxImportOptions&);
extern template void write(std::string&, const app::commands::BpxPreview&);
}  // namespace qw::base::json
