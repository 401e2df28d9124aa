// Application errors and their wire form.
//
// `QwError` is the one error every fallible operation of both programs returns.
// Each variant of `QW_ERROR_VARIANTS` has a fixed number (its position), a wire
// code from `kErrorCodeTable` and a display text. Three variants carry nothing
// (ProjectAlreadyOpen, NoProjectOpen, LockPoisoned); every other one carries one
// text, the detail, which the raising operation composes.
//
// The user interface never sees a QwError: a failed command answers with a
// `CommandError` (code + display text), produced by `run_command`, which also
// logs the failures that point at the machine rather than the user.
//
// Database, I/O and JSON failures convert implicitly (Database, Io,
// SerializeError), so `return std::unexpected(sql_result.error());` works in a
// function returning std::expected<T, QwError>.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

namespace qw::base::sql {
struct Error;
}
namespace qw::base::json {
struct Error;
template <class T>
struct tag_t;
}  // namespace qw::base::json
namespace qw::base::bindings {
struct TypeDesc;
class TypeCollection;
}  // namespace qw::base::bindings

namespace qw::app {

// Every variant once, in its fixed order: name, wire code (ASCII upper snake
// case), display text before the detail (the whole text of a variant without
// one) and whether it carries a detail. The enum, the code and text tables, the
// detail test and the factories below are all generated from this list.
#define QW_ERROR_VARIANTS(X)                                                                                          \
  X(ProjectNotFound, "PROJECT_NOT_FOUND", "Project file not found: ", DETAIL)                                         \
  X(ProjectAlreadyOpen, "PROJECT_ALREADY_OPEN", "A project is already open", PLAIN)                                   \
  X(NoProjectOpen, "NO_PROJECT_OPEN", "No project is open", PLAIN)                                                    \
  X(SourceNotFound, "SOURCE_NOT_FOUND", "Source path not found: ", DETAIL)                                            \
  X(SourceAlreadyTracked, "SOURCE_ALREADY_TRACKED", "Source already tracked: ", DETAIL)                               \
  X(SourceNotPdf, "SOURCE_NOT_PDF", "Source file is not a PDF: ", DETAIL)                                             \
  X(SourceNotWatching, "SOURCE_NOT_WATCHING", "Source is not in watching state: ", DETAIL)                            \
  X(SourcePathMissing, "SOURCE_PATH_MISSING", "Source path missing: ", DETAIL)                                        \
  X(SourcePathInaccessible, "SOURCE_PATH_INACCESSIBLE", "Source path inaccessible: ", DETAIL)                         \
  X(IgnoreAlreadyExists, "IGNORE_ALREADY_EXISTS", "Ignore already exists for this source: ", DETAIL)                  \
  X(IgnoreNotFound, "IGNORE_NOT_FOUND", "Ignore not found: ", DETAIL)                                                 \
  X(IngestNotAPdf, "INGEST_NOT_A_PDF", "File failed PDF magic-byte check: ", DETAIL)                                  \
  X(Database, "DATABASE_ERROR", "Database error: ", DETAIL)                                                           \
  X(DatabaseBusy, "DATABASE_BUSY", "Database busy: ", DETAIL)                                                         \
  X(Io, "IO_ERROR", "IO error: ", DETAIL)                                                                             \
  X(SourceNotPresent, "SOURCE_NOT_PRESENT", "Source PDF is not present on disk: ", DETAIL)                            \
  X(EngineRuntimeUnavailable, "ENGINE_RUNTIME_UNAVAILABLE", "Engine render runtime unavailable: ", DETAIL)            \
  X(AppNotRunning, "APP_NOT_RUNNING", "Quarrow is not running on this project: ", DETAIL)                             \
  X(RenderFailed, "RENDER_FAILED", "Render failed: ", DETAIL)                                                         \
  X(PageOutOfRange, "PAGE_OUT_OF_RANGE", "Page out of range: ", DETAIL)                                               \
  X(MarkupVerb, "MARKUP_VERB_FAILED", "Markup operation failed: ", DETAIL)                                            \
  X(InvalidArgument, "INVALID_ARGUMENT", "Invalid argument: ", DETAIL)                                                \
  X(WorksheetNotFound, "WORKSHEET_NOT_FOUND", "Worksheet not found: ", DETAIL)                                        \
  X(ColumnNotFound, "COLUMN_NOT_FOUND", "Column not found: ", DETAIL)                                                 \
  X(RowNotFound, "ROW_NOT_FOUND", "Row not found: ", DETAIL)                                                          \
  X(PresetNotFound, "PRESET_NOT_FOUND", "Preset not found: ", DETAIL)                                                 \
  X(MarkupNotFound, "MARKUP_NOT_FOUND", "Markup not found: ", DETAIL)                                                 \
  X(DocumentNotFound, "DOCUMENT_NOT_FOUND", "Document not found for hash: ", DETAIL)                                  \
  X(VersionNotFound, "VERSION_NOT_FOUND", "No version found for hash: ", DETAIL)                                      \
  X(HashNotFound, "HASH_NOT_FOUND", "Content hash not available on disk: ", DETAIL)                                   \
  X(SchemaNotFound, "SCHEMA_NOT_FOUND", "Property schema not found: ", DETAIL)                                        \
  X(FieldDefNotFound, "FIELD_DEF_NOT_FOUND", "Field definition not found: ", DETAIL)                                  \
  X(VersionsLinkSameDocument, "VERSIONS_LINK_SAME_DOCUMENT", "Versions already share a document: ", DETAIL)           \
  X(VersionsUnlinkOnlyVersion, "VERSIONS_UNLINK_ONLY_VERSION",                                                        \
    "Cannot unlink the only version of a document: ", DETAIL)                                                         \
  X(VersionsReorderInvalidSet, "VERSIONS_REORDER_INVALID_SET",                                                        \
    "Reorder list does not match the document's versions: ", DETAIL)                                                  \
  X(ImageReadError, "IMAGE_READ_ERROR", "Image read error: ", DETAIL)                                                 \
  X(ColumnImmutable, "COLUMN_IMMUTABLE", "Column is immutable: ", DETAIL)                                             \
  X(LiveSheetNotPromotable, "LIVE_SHEET_NOT_PROMOTABLE", "Live sheet cannot be promoted to a lookup table: ", DETAIL) \
  X(SheetNotPromoted, "SHEET_NOT_PROMOTED", "Sheet is not promoted as a lookup table: ", DETAIL)                      \
  X(LiveSheetNotDeletable, "LIVE_SHEET_NOT_DELETABLE", "Live sheet cannot be deleted: ", DETAIL)                      \
  X(LiveSheetNotRenamableHere, "LIVE_SHEET_NOT_RENAMABLE_HERE",                                                       \
    "Live sheet cannot be renamed from the sheet tree: ", DETAIL)                                                     \
  X(LiveAlreadyExistsForHash, "LIVE_ALREADY_EXISTS_FOR_HASH",                                                         \
    "A Live worksheet already exists for content_hash: ", DETAIL)                                                     \
  X(ColumnNameCollision, "COLUMN_NAME_COLLISION", "Column name already in use: ", DETAIL)                             \
  X(SheetNameCollision, "SHEET_NAME_COLLISION", "Sheet name already in use: ", DETAIL)                                \
  X(SheetNameCollidesFunction, "SHEET_NAME_COLLIDES_FUNCTION",                                                        \
    "Sheet name collides with a builtin function: ", DETAIL)                                                          \
  X(SheetAlreadyPromoted, "SHEET_ALREADY_PROMOTED", "Sheet is already promoted: ", DETAIL)                            \
  X(PromoteNameCollision, "PROMOTE_NAME_COLLISION",                                                                   \
    "Sheet name collides with a builtin function — rename before promoting: ", DETAIL)                                \
  X(KeyColumnNotOnSheet, "KEY_COLUMN_NOT_ON_SHEET", "Key column does not belong to this sheet: ", DETAIL)             \
  X(CellNotInLayout, "CELL_NOT_IN_LAYOUT", "Cell is not in the sheet layout: ", DETAIL)                               \
  X(LockPoisoned, "LOCK_POISONED", "Internal lock poisoned — project must be reopened", PLAIN)                        \
  X(SerializeError, "SERIALIZE_ERROR", "Serialization error: ", DETAIL)                                               \
  X(RevertBlocked, "REVERT_BLOCKED", "", DETAIL)                                                                      \
  X(WorkStopped, "WORK_STOPPED", "", DETAIL)

// The underlying value is the variant number.
enum class ErrorKind : std::uint8_t {
#define QW_ERROR_ENUM(name, code, text, detail) name,
  QW_ERROR_VARIANTS(QW_ERROR_ENUM)
#undef QW_ERROR_ENUM
};

#define QW_ERROR_COUNT(name, code, text, detail) +1
inline constexpr std::size_t kErrorVariantCount = 0 QW_ERROR_VARIANTS(QW_ERROR_COUNT);
#undef QW_ERROR_COUNT

// Wire codes in variant order (ASCII upper snake case).
extern const std::array<std::string_view, kErrorVariantCount> kErrorCodeTable;

// The variant's name as written in the debug form ("Database", "LockPoisoned").
std::string_view variant_name(ErrorKind kind);
// True for the three variants that carry no detail.
bool variant_has_detail(ErrorKind kind);

class QwError {
 public:
  using Kind = ErrorKind;

  // For a detail-less variant the detail is ignored (kept empty).
  QwError(Kind kind, std::string detail);
  explicit QwError(Kind kind) : QwError(kind, std::string()) {}

  // Implicit conversions from the lower layers.
  // Database failure -> Database with the wrapper's message.
  QwError(const base::sql::Error& e);  // NOLINT(google-explicit-constructor)
  // I/O failure -> Io with "<system description> (os error N)".
  QwError(std::error_code ec);  // NOLINT(google-explicit-constructor)
  // JSON reader or writer failure -> SerializeError with the JSON layer's text.
  QwError(const base::json::Error& e);  // NOLINT(google-explicit-constructor)

  // Io from an errno value (after a failed system call).
  static QwError from_errno(int err);
  // The detail text of an operating-system I/O failure: "<description> (os error N)".
  static std::string os_error_text(int err);

  Kind kind() const { return kind_; }
  std::size_t number() const { return static_cast<std::size_t>(kind_); }
  const std::string& detail() const { return detail_; }

  // The wire code, a static text from kErrorCodeTable.
  std::string_view code() const { return kErrorCodeTable[number()]; }
  // The display text: fixed prefix + detail (RevertBlocked, WorkStopped: the
  // detail alone).
  std::string message() const;
  // The debug form: `Name` or `Name("quoted detail")`.
  std::string debug() const;

  friend bool operator==(const QwError&, const QwError&) = default;

  // One factory per variant, named after it; the detail-less ones take nothing.
#define QW_ERROR_FACTORY_DETAIL(name) \
  static QwError name(std::string detail) { return QwError(Kind::name, std::move(detail)); }
#define QW_ERROR_FACTORY_PLAIN(name) \
  static QwError name() { return QwError(Kind::name); }
#define QW_ERROR_FACTORY(name, code, text, detail) QW_ERROR_FACTORY_##detail(name)
  QW_ERROR_VARIANTS(QW_ERROR_FACTORY)
#undef QW_ERROR_FACTORY
#undef QW_ERROR_FACTORY_PLAIN
#undef QW_ERROR_FACTORY_DETAIL

 private:
  Kind kind_;
  std::string detail_;
};

// Lets GoogleTest and log helpers print an error in its debug form.
void PrintTo(const QwError& e, std::ostream* os);

template <typename T>
using QwResult = std::expected<T, QwError>;

// The wire form of a failure: the variant's code and its display text.
struct CommandError {
  std::string code;
  std::string message;

  static CommandError from(QwError e);
  friend bool operator==(const CommandError&, const CommandError&) = default;
};

// The JSON form: {"code":...,"message":...}, code first, both strings.
void write_json(std::string& out, const CommandError& e);
// The error side of every command result in the typed bindings.
base::bindings::TypeDesc bindings_type(base::json::tag_t<CommandError>, base::bindings::TypeCollection& c);

// The log target of failed commands; log readers filter on it.
inline constexpr std::string_view kErrorLogTarget = "quarrow_lib::error";

// What an answer says in place of an internal failure; the log line under
// kErrorLogTarget carries the failure itself.
inline constexpr std::string_view kInternalStepFailed = "an internal step failed (details in the log)";

// True for the variants a failed command logs (Database, DatabaseBusy, Io,
// MarkupVerb, LockPoisoned).
bool is_logged_command_error(ErrorKind kind);

// Logs `e` under "quarrow_lib::error" when it is one of the logged variants
// ("command error [<code>]: <display text>"), then converts it. The non-template half of run_command.
CommandError command_error_from(QwError e);

// The command runner: a successful result passes through unchanged; a failure
// is logged (see is_logged_command_error) and converted into a CommandError.
// g++ 12, optimising, reports members of the value in the returned
// std::expected (a std::vector's pointers) as maybe uninitialized where the
// callers destroy it: it cannot tell which member of the expected is alive.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
template <typename T>
[[nodiscard]] std::expected<T, CommandError> run_command(std::expected<T, QwError> result) {
  if (result) {
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*result);
    }
  }
  return std::unexpected(command_error_from(std::move(result.error())));
}
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic pop
#endif

}  // namespace qw::app
