#include "quarrow/error.hpp"

#include <cerrno>
#include <cstring>
#include <ostream>

#include "base/debug_text.hpp"
#include "base/json/error.hpp"
#include "base/json/write.hpp"
#include "base/log.hpp"
#include "base/sqlite.hpp"
#include "cascade/verb_error.hpp"

namespace qw::app {

const std::array<std::string_view, kErrorVariantCount> kErrorCodeTable = {
    "PROJECT_NOT_FOUND",
    "PROJECT_ALREADY_OPEN",
    "NO_PROJECT_OPEN",
    "SOURCE_NOT_FOUND",
    "SOURCE_ALREADY_TRACKED",
    "SOURCE_NOT_PDF",
    "SOURCE_NOT_WATCHING",
    "SOURCE_PATH_MISSING",
    "SOURCE_PATH_INACCESSIBLE",
    "IGNORE_ALREADY_EXISTS",
    "IGNORE_NOT_FOUND",
    "INGEST_NOT_A_PDF",
    "DATABASE_ERROR",
    "DATABASE_BUSY",
    "IO_ERROR",
    "SOURCE_NOT_PRESENT",
    "ENGINE_RUNTIME_UNAVAILABLE",
    "APP_NOT_RUNNING",
    "RENDER_FAILED",
    "PAGE_OUT_OF_RANGE",
    "MARKUP_VERB_FAILED",
    "INVALID_ARGUMENT",
    "WORKSHEET_NOT_FOUND",
    "COLUMN_NOT_FOUND",
    "ROW_NOT_FOUND",
    "PRESET_NOT_FOUND",
    "MARKUP_NOT_FOUND",
    "DOCUMENT_NOT_FOUND",
    "VERSION_NOT_FOUND",
    "HASH_NOT_FOUND",
    "SCHEMA_NOT_FOUND",
    "FIELD_DEF_NOT_FOUND",
    "VERSIONS_LINK_SAME_DOCUMENT",
    "VERSIONS_UNLINK_ONLY_VERSION",
    "VERSIONS_REORDER_INVALID_SET",
    "IMAGE_READ_ERROR",
    "COLUMN_IMMUTABLE",
    "LIVE_SHEET_NOT_PROMOTABLE",
    "SHEET_NOT_PROMOTED",
    "LIVE_SHEET_NOT_DELETABLE",
    "LIVE_SHEET_NOT_RENAMABLE_HERE",
    "LIVE_ALREADY_EXISTS_FOR_HASH",
    "COLUMN_NAME_COLLISION",
    "SHEET_NAME_COLLISION",
    "SHEET_NAME_COLLIDES_FUNCTION",
    "SHEET_ALREADY_PROMOTED",
    "PROMOTE_NAME_COLLISION",
    "KEY_COLUMN_NOT_ON_SHEET",
    "CELL_NOT_IN_LAYOUT",
    "LOCK_POISONED",
    "SERIALIZE_ERROR",
    "REVERT_BLOCKED",
};

namespace {

struct VariantText {
  std::string_view name;
  // The fixed text before the detail; for a detail-less variant the whole text.
  std::string_view prefix;
};

constexpr std::array<VariantText, kErrorVariantCount> kVariantTexts = {{
    {"ProjectNotFound", "Project file not found: "},
    {"ProjectAlreadyOpen", "A project is already open"},
    {"NoProjectOpen", "No project is open"},
    {"SourceNotFound", "Source path not found: "},
    {"SourceAlreadyTracked", "Source already tracked: "},
    {"SourceNotPdf", "Source file is not a PDF: "},
    {"SourceNotWatching", "Source is not in watching state: "},
    {"SourcePathMissing", "Source path missing: "},
    {"SourcePathInaccessible", "Source path inaccessible: "},
    {"IgnoreAlreadyExists", "Ignore already exists for this source: "},
    {"IgnoreNotFound", "Ignore not found: "},
    {"IngestNotAPdf", "File failed PDF magic-byte check: "},
    {"Database", "Database error: "},
    {"DatabaseBusy", "Database busy: "},
    {"Io", "IO error: "},
    {"SourceNotPresent", "Source PDF is not present on disk: "},
    {"EngineRuntimeUnavailable", "Engine render runtime unavailable: "},
    {"AppNotRunning", "Quarrow is not running on this project: "},
    {"RenderFailed", "Render failed: "},
    {"PageOutOfRange", "Page out of range: "},
    {"MarkupVerb", "Markup operation failed: "},
    {"InvalidArgument", "Invalid argument: "},
    {"WorksheetNotFound", "Worksheet not found: "},
    {"ColumnNotFound", "Column not found: "},
    {"RowNotFound", "Row not found: "},
    {"PresetNotFound", "Preset not found: "},
    {"MarkupNotFound", "Markup not found: "},
    {"DocumentNotFound", "Document not found for hash: "},
    {"VersionNotFound", "No version found for hash: "},
    {"HashNotFound", "Content hash not available on disk: "},
    {"SchemaNotFound", "Property schema not found: "},
    {"FieldDefNotFound", "Field definition not found: "},
    {"VersionsLinkSameDocument", "Versions already share a document: "},
    {"VersionsUnlinkOnlyVersion", "Cannot unlink the only version of a document: "},
    {"VersionsReorderInvalidSet", "Reorder list does not match the document's versions: "},
    {"ImageReadError", "Image read error: "},
    {"ColumnImmutable", "Column is immutable: "},
    {"LiveSheetNotPromotable", "Live sheet cannot be promoted to a lookup table: "},
    {"SheetNotPromoted", "Sheet is not promoted as a lookup table: "},
    {"LiveSheetNotDeletable", "Live sheet cannot be deleted: "},
    {"LiveSheetNotRenamableHere", "Live sheet cannot be renamed from the sheet tree: "},
    {"LiveAlreadyExistsForHash", "A Live worksheet already exists for content_hash: "},
    {"ColumnNameCollision", "Column name already in use: "},
    {"SheetNameCollision", "Sheet name already in use: "},
    {"SheetNameCollidesFunction", "Sheet name collides with a builtin function: "},
    {"SheetAlreadyPromoted", "Sheet is already promoted: "},
    {"PromoteNameCollision", "Sheet name collides with a builtin function — rename before promoting: "},
    {"KeyColumnNotOnSheet", "Key column does not belong to this sheet: "},
    {"CellNotInLayout", "Cell is not in the sheet layout: "},
    {"LockPoisoned", "Internal lock poisoned — project must be reopened"},
    {"SerializeError", "Serialization error: "},
    {"RevertBlocked", ""},
}};

constexpr std::string_view kLogTarget = "quarrow_lib::error";

}  // namespace

std::string_view variant_name(ErrorKind kind) { return kVariantTexts[static_cast<std::size_t>(kind)].name; }

bool variant_has_detail(ErrorKind kind) {
  return kind != ErrorKind::ProjectAlreadyOpen && kind != ErrorKind::NoProjectOpen && kind != ErrorKind::LockPoisoned;
}

QwError::QwError(Kind kind, std::string detail) : kind_(kind) {
  if (variant_has_detail(kind)) detail_ = std::move(detail);
}

QwError::QwError(const base::sql::Error& e) : kind_(Kind::Database), detail_(e.message) {}

QwError::QwError(std::error_code ec) : kind_(Kind::Io) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    detail_ = os_error_text(ec.value());
  } else {
    detail_ = ec.message();
  }
}

QwError::QwError(const base::json::Error& e) : kind_(Kind::SerializeError), detail_(e.message) {}

std::string QwError::os_error_text(int err) {
  std::string text = std::system_category().message(err);
  text += " (os error ";
  text += std::to_string(err);
  text += ')';
  return text;
}

QwError QwError::from_errno(int err) { return QwError(Kind::Io, os_error_text(err)); }

std::string QwError::message() const {
  std::string out(kVariantTexts[number()].prefix);
  if (variant_has_detail(kind_)) out += detail_;
  return out;
}

std::string QwError::debug() const {
  std::string out(variant_name(kind_));
  if (variant_has_detail(kind_)) {
    out += '(';
    base::append_debug_quoted(out, detail_);
    out += ')';
  }
  return out;
}

void PrintTo(const QwError& e, std::ostream* os) { *os << e.debug(); }

CommandError CommandError::from(QwError e) {
  return CommandError{std::string(e.code()), e.message()};
}

void write_json(std::string& out, const CommandError& e) {
  out.push_back('{');
  base::json::write_key(out, "code");
  base::json::write_string(out, e.code);
  out.push_back(',');
  base::json::write_key(out, "message");
  base::json::write_string(out, e.message);
  out.push_back('}');
}

bool is_logged_command_error(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Database:
    case ErrorKind::DatabaseBusy:
    case ErrorKind::Io:
    case ErrorKind::MarkupVerb:
    case ErrorKind::LockPoisoned:
      return true;
    default:
      return false;
  }
}

CommandError command_error_from(QwError e) {
  if (is_logged_command_error(e.kind()) && base::log::enabled(base::log::Level::Error)) {
    base::log::error(kLogTarget, "command error [{}]: {}", e.code(), e.debug());
  }
  return CommandError::from(std::move(e));
}

QwError rename_error_to_command_error(cascade::VerbError e) {
  using V = cascade::VerbError;
  if (e.is<V::InsertIntoEngineRegion>()) {
    return QwError::ColumnImmutable("layer-c engine-region rejection");
  }
  if (const auto* c = e.get_if<V::NameCollision>()) {
    return QwError::ColumnNameCollision(c->name);
  }
  if (const auto* c = e.get_if<V::CellNotInLayout>()) {
    return QwError::InvalidArgument("cell not in engine layout: " + c->sheet + "/" + c->row_id + "/" + c->col);
  }
  return QwError::InvalidArgument("verb error: " + e.debug());
}

}  // namespace qw::app
