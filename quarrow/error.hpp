// Application errors and their wire form.
//
// `QwError` is the one error every fallible operation of both programs returns.
// Each of its 52 variants has a fixed number (its position), a wire code from
// `kErrorCodeTable` and a display text. Three variants carry nothing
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
}
namespace qw::cascade {
class VerbError;
}

namespace qw::app {

// The variants in their fixed order; the underlying value is the variant number.
enum class ErrorKind : std::uint8_t {
  ProjectNotFound,            // 0
  ProjectAlreadyOpen,         // 1
  NoProjectOpen,              // 2
  SourceNotFound,             // 3
  SourceAlreadyTracked,       // 4
  SourceNotPdf,               // 5
  SourceNotWatching,          // 6
  SourcePathMissing,          // 7
  SourcePathInaccessible,     // 8
  IgnoreAlreadyExists,        // 9
  IgnoreNotFound,             // 10
  IngestNotAPdf,              // 11
  Database,                   // 12
  DatabaseBusy,               // 13
  Io,                         // 14
  SourceNotPresent,           // 15
  EngineRuntimeUnavailable,   // 16
  AppNotRunning,              // 17
  RenderFailed,               // 18
  PageOutOfRange,             // 19
  MarkupVerb,                 // 20
  InvalidArgument,            // 21
  WorksheetNotFound,          // 22
  ColumnNotFound,             // 23
  RowNotFound,                // 24
  PresetNotFound,             // 25
  MarkupNotFound,             // 26
  DocumentNotFound,           // 27
  VersionNotFound,            // 28
  HashNotFound,               // 29
  SchemaNotFound,             // 30
  FieldDefNotFound,           // 31
  VersionsLinkSameDocument,   // 32
  VersionsUnlinkOnlyVersion,  // 33
  VersionsReorderInvalidSet,  // 34
  ImageReadError,             // 35
  ColumnImmutable,            // 36
  LiveSheetNotPromotable,     // 37
  SheetNotPromoted,           // 38
  LiveSheetNotDeletable,      // 39
  LiveSheetNotRenamableHere,  // 40
  LiveAlreadyExistsForHash,   // 41
  ColumnNameCollision,        // 42
  SheetNameCollision,         // 43
  SheetNameCollidesFunction,  // 44
  SheetAlreadyPromoted,       // 45
  PromoteNameCollision,       // 46
  KeyColumnNotOnSheet,        // 47
  CellNotInLayout,            // 48
  LockPoisoned,               // 49
  SerializeError,             // 50
  RevertBlocked,              // 51
};

inline constexpr std::size_t kErrorVariantCount = 52;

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
  // The display text: fixed prefix + detail (RevertBlocked: the detail alone).
  std::string message() const;
  // The debug form: `Name` or `Name("quoted detail")`.
  std::string debug() const;

  friend bool operator==(const QwError&, const QwError&) = default;

  // One factory per variant, named after it.
#define QW_DETAIL_VARIANT(name) \
  static QwError name(std::string detail) { return QwError(Kind::name, std::move(detail)); }
  QW_DETAIL_VARIANT(ProjectNotFound)
  QW_DETAIL_VARIANT(SourceNotFound)
  QW_DETAIL_VARIANT(SourceAlreadyTracked)
  QW_DETAIL_VARIANT(SourceNotPdf)
  QW_DETAIL_VARIANT(SourceNotWatching)
  QW_DETAIL_VARIANT(SourcePathMissing)
  QW_DETAIL_VARIANT(SourcePathInaccessible)
  QW_DETAIL_VARIANT(IgnoreAlreadyExists)
  QW_DETAIL_VARIANT(IgnoreNotFound)
  QW_DETAIL_VARIANT(IngestNotAPdf)
  QW_DETAIL_VARIANT(Database)
  QW_DETAIL_VARIANT(DatabaseBusy)
  QW_DETAIL_VARIANT(Io)
  QW_DETAIL_VARIANT(SourceNotPresent)
  QW_DETAIL_VARIANT(EngineRuntimeUnavailable)
  QW_DETAIL_VARIANT(AppNotRunning)
  QW_DETAIL_VARIANT(RenderFailed)
  QW_DETAIL_VARIANT(PageOutOfRange)
  QW_DETAIL_VARIANT(MarkupVerb)
  QW_DETAIL_VARIANT(InvalidArgument)
  QW_DETAIL_VARIANT(WorksheetNotFound)
  QW_DETAIL_VARIANT(ColumnNotFound)
  QW_DETAIL_VARIANT(RowNotFound)
  QW_DETAIL_VARIANT(PresetNotFound)
  QW_DETAIL_VARIANT(MarkupNotFound)
  QW_DETAIL_VARIANT(DocumentNotFound)
  QW_DETAIL_VARIANT(VersionNotFound)
  QW_DETAIL_VARIANT(HashNotFound)
  QW_DETAIL_VARIANT(SchemaNotFound)
  QW_DETAIL_VARIANT(FieldDefNotFound)
  QW_DETAIL_VARIANT(VersionsLinkSameDocument)
  QW_DETAIL_VARIANT(VersionsUnlinkOnlyVersion)
  QW_DETAIL_VARIANT(VersionsReorderInvalidSet)
  QW_DETAIL_VARIANT(ImageReadError)
  QW_DETAIL_VARIANT(ColumnImmutable)
  QW_DETAIL_VARIANT(LiveSheetNotPromotable)
  QW_DETAIL_VARIANT(SheetNotPromoted)
  QW_DETAIL_VARIANT(LiveSheetNotDeletable)
  QW_DETAIL_VARIANT(LiveSheetNotRenamableHere)
  QW_DETAIL_VARIANT(LiveAlreadyExistsForHash)
  QW_DETAIL_VARIANT(ColumnNameCollision)
  QW_DETAIL_VARIANT(SheetNameCollision)
  QW_DETAIL_VARIANT(SheetNameCollidesFunction)
  QW_DETAIL_VARIANT(SheetAlreadyPromoted)
  QW_DETAIL_VARIANT(PromoteNameCollision)
  QW_DETAIL_VARIANT(KeyColumnNotOnSheet)
  QW_DETAIL_VARIANT(CellNotInLayout)
  QW_DETAIL_VARIANT(SerializeError)
  QW_DETAIL_VARIANT(RevertBlocked)
#undef QW_DETAIL_VARIANT
  static QwError ProjectAlreadyOpen() { return QwError(Kind::ProjectAlreadyOpen); }
  static QwError NoProjectOpen() { return QwError(Kind::NoProjectOpen); }
  static QwError LockPoisoned() { return QwError(Kind::LockPoisoned); }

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

// True for the variants a failed command logs (Database, DatabaseBusy, Io,
// MarkupVerb, LockPoisoned).
bool is_logged_command_error(ErrorKind kind);

// Logs `e` under "quarrow_lib::error" when it is one of the logged variants,
// then converts it. The non-template half of run_command.
CommandError command_error_from(QwError e);

// The command runner: a successful result passes through unchanged; a failure
// is logged (see is_logged_command_error) and converted into a CommandError.
template <typename T>
std::expected<T, CommandError> run_command(std::expected<T, QwError> result) {
  if (result) {
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*result);
    }
  }
  return std::unexpected(command_error_from(std::move(result.error())));
}

// Maps a failure of the column-rename verb onto an application error so the
// user interface can tell a name clash from other failures by its code:
// InsertIntoEngineRegion -> ColumnImmutable, NameCollision -> ColumnNameCollision,
// CellNotInLayout -> InvalidArgument("cell not in engine layout: s/r/c"),
// anything else -> InvalidArgument("verb error: " + debug form).
QwError rename_error_to_command_error(cascade::VerbError e);

}  // namespace qw::app
