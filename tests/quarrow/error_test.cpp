/*
 * Pins the contract of the application's error type from construction to the command boundary. A
 * table of variants gives the expected number, code and display text, and two tests loop over it.
 * The other tests build single errors, or let database, OS and JSON errors convert into one, and
 * compare the text. The last group sends results through run_command, which turns an error into a
 * code and message pair and logs certain kinds; a test sink put in place before the call captures
 * those lines.
 */
#include "base/try.hpp"
#include "quarrow/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/json/error.hpp"
#include "base/log.hpp"
#include "base/sqlite.hpp"

namespace qw::app {
namespace {

using K = ErrorKind;

// One expected row per variant. The position of a row in the table matters as much as its fields,
// because the first test compares the index with the error's number.
struct VariantCase {
  ErrorKind kind;
  // Serves both as the expected result of variant_name and as the trace label that tells which row
  // failed.
  const char* name;
  const char* code;
  const char* message;  // the display text for the detail "<d>"
};

// Every variant in its fixed order, with its wire code and display text.
const VariantCase kVariants[] = {
    {K::ProjectNotFound, "ProjectNotFound", "PROJECT_NOT_FOUND", "Project file not found: <d>"},
    {K::ProjectAlreadyOpen, "ProjectAlreadyOpen", "PROJECT_ALREADY_OPEN", "A project is already open"},
    {K::NoProjectOpen, "NoProjectOpen", "NO_PROJECT_OPEN", "No project is open"},
    {K::SourceNotFound, "SourceNotFound", "SOURCE_NOT_FOUND", "Source path not found: <d>"},
    {K::SourceAlreadyTracked, "SourceAlreadyTracked", "SOURCE_ALREADY_TRACKED", "Source already tracked: <d>"},
    {K::SourceNotPdf, "SourceNotPdf", "SOURCE_NOT_PDF", "Source file is not a PDF: <d>"},
    {K::SourceNotWatching, "SourceNotWatching", "SOURCE_NOT_WATCHING", "Source is not in watching state: <d>"},
    {K::SourcePathMissing, "SourcePathMissing", "SOURCE_PATH_MISSING", "Source path missing: <d>"},
    {K::SourcePathInaccessible, "SourcePathInaccessible", "SOURCE_PATH_INACCESSIBLE", "Source path inaccessible: <d>"},
    {K::IgnoreAlreadyExists, "IgnoreAlreadyExists", "IGNORE_ALREADY_EXISTS",
     "Ignore already exists for this source: <d>"},
    {K::IgnoreNotFound, "IgnoreNotFound", "IGNORE_NOT_FOUND", "Ignore not found: <d>"},
    {K::IngestNotAPdf, "IngestNotAPdf", "INGEST_NOT_A_PDF", "File failed PDF magic-byte check: <d>"},
    {K::Database, "Database", "DATABASE_ERROR", "Database error: <d>"},
    {K::DatabaseBusy, "DatabaseBusy", "DATABASE_BUSY", "Database busy: <d>"},
    {K::Io, "Io", "IO_ERROR", "IO error: <d>"},
    {K::SourceNotPresent, "SourceNotPresent", "SOURCE_NOT_PRESENT", "Source PDF is not present on disk: <d>"},
    {K::EngineRuntimeUnavailable, "EngineRuntimeUnavailable", "ENGINE_RUNTIME_UNAVAILABLE",
     "Engine render runtime unavailable: <d>"},
    {K::AppNotRunning, "AppNotRunning", "APP_NOT_RUNNING", "Quarrow is not running on this project: <d>"},
    {K::RenderFailed, "RenderFailed", "RENDER_FAILED", "Render failed: <d>"},
    {K::PageOutOfRange, "PageOutOfRange", "PAGE_OUT_OF_RANGE", "Page out of range: <d>"},
    {K::MarkupVerb, "MarkupVerb", "MARKUP_VERB_FAILED", "Markup operation failed: <d>"},
    {K::InvalidArgument, "InvalidArgument", "INVALID_ARGUMENT", "Invalid argument: <d>"},
    {K::WorksheetNotFound, "WorksheetNotFound", "WORKSHEET_NOT_FOUND", "Worksheet not found: <d>"},
    {K::ColumnNotFound, "ColumnNotFound", "COLUMN_NOT_FOUND", "Column not found: <d>"},
    {K::RowNotFound, "RowNotFound", "ROW_NOT_FOUND", "Row not found: <d>"},
    {K::PresetNotFound, "PresetNotFound", "PRESET_NOT_FOUND", "Preset not found: <d>"},
    {K::MarkupNotFound, "MarkupNotFound", "MARKUP_NOT_FOUND", "Markup not found: <d>"},
    {K::DocumentNotFound, "DocumentNotFound", "DOCUMENT_NOT_FOUND", "Document not found for hash: <d>"},
    {K::VersionNotFound, "VersionNotFound", "VERSION_NOT_FOUND", "No version found for hash: <d>"},
    {K::HashNotFound, "HashNotFound", "HASH_NOT_FOUND", "Content hash not available on disk: <d>"},
    {K::SchemaNotFound, "SchemaNotFound", "SCHEMA_NOT_FOUND", "Property schema not found: <d>"},
    {K::FieldDefNotFound, "FieldDefNotFound", "FIELD_DEF_NOT_FOUND", "Field definition not found: <d>"},
    {K::VersionsLinkSameDocument, "VersionsLinkSameDocument", "VERSIONS_LINK_SAME_DOCUMENT",
     "Versions already share a document: <d>"},
    {K::VersionsUnlinkOnlyVersion, "VersionsUnlinkOnlyVersion", "VERSIONS_UNLINK_ONLY_VERSION",
     "Cannot unlink the only version of a document: <d>"},
    {K::VersionsReorderInvalidSet, "VersionsReorderInvalidSet", "VERSIONS_REORDER_INVALID_SET",
     "Reorder list does not match the document's versions: <d>"},
    {K::ImageReadError, "ImageReadError", "IMAGE_READ_ERROR", "Image read error: <d>"},
    {K::ColumnImmutable, "ColumnImmutable", "COLUMN_IMMUTABLE", "Column is immutable: <d>"},
    {K::LiveSheetNotPromotable, "LiveSheetNotPromotable", "LIVE_SHEET_NOT_PROMOTABLE",
     "Live sheet cannot be promoted to a lookup table: <d>"},
    {K::SheetNotPromoted, "SheetNotPromoted", "SHEET_NOT_PROMOTED", "Sheet is not promoted as a lookup table: <d>"},
    {K::LiveSheetNotDeletable, "LiveSheetNotDeletable", "LIVE_SHEET_NOT_DELETABLE",
     "Live sheet cannot be deleted: <d>"},
    {K::LiveSheetNotRenamableHere, "LiveSheetNotRenamableHere", "LIVE_SHEET_NOT_RENAMABLE_HERE",
     "Live sheet cannot be renamed from the sheet tree: <d>"},
    {K::LiveAlreadyExistsForHash, "LiveAlreadyExistsForHash", "LIVE_ALREADY_EXISTS_FOR_HASH",
     "A Live worksheet already exists for content_hash: <d>"},
    {K::ColumnNameCollision, "ColumnNameCollision", "COLUMN_NAME_COLLISION", "Column name already in use: <d>"},
    {K::SheetNameCollision, "SheetNameCollision", "SHEET_NAME_COLLISION", "Sheet name already in use: <d>"},
    {K::SheetNameCollidesFunction, "SheetNameCollidesFunction", "SHEET_NAME_COLLIDES_FUNCTION",
     "Sheet name collides with a builtin function: <d>"},
    {K::SheetAlreadyPromoted, "SheetAlreadyPromoted", "SHEET_ALREADY_PROMOTED", "Sheet is already promoted: <d>"},
    {K::PromoteNameCollision, "PromoteNameCollision", "PROMOTE_NAME_COLLISION",
     "Sheet name collides with a builtin function — rename before promoting: <d>"},
    {K::KeyColumnNotOnSheet, "KeyColumnNotOnSheet", "KEY_COLUMN_NOT_ON_SHEET",
     "Key column does not belong to this sheet: <d>"},
    {K::CellNotInLayout, "CellNotInLayout", "CELL_NOT_IN_LAYOUT", "Cell is not in the sheet layout: <d>"},
    {K::LockPoisoned, "LockPoisoned", "LOCK_POISONED", "Internal lock poisoned — project must be reopened"},
    {K::SerializeError, "SerializeError", "SERIALIZE_ERROR", "Serialization error: <d>"},
    {K::RevertBlocked, "RevertBlocked", "REVERT_BLOCKED", "<d>"},
    {K::WorkStopped, "WorkStopped", "WORK_STOPPED", "<d>"},
};

TEST(QwError, EveryVariantHasItsNumberCodeAndDisplayText) {
  // A fatal check, since the loop below uses the same index for kErrorCodeTable; a table of
  // another length must stop the test before any lookup.
  ASSERT_EQ(std::size(kVariants), kErrorVariantCount);
  for (std::size_t i = 0; i < std::size(kVariants); ++i) {
    const VariantCase& c = kVariants[i];
    SCOPED_TRACE(c.name);
    QwError e(c.kind, "<d>");
    // The number is the zero-based row index: ProjectNotFound is 0, ProjectAlreadyOpen 1,
    // NoProjectOpen 2. A variant inserted in the middle shifts all later numbers, so the enum, the
    // code table and this table have to change together.
    EXPECT_EQ(e.number(), i);
    EXPECT_EQ(kErrorCodeTable[i], c.code);
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(variant_name(c.kind), c.name);
    // Rows without "<d>" expect the detail to be dropped, and the rows that are just "<d>" expect
    // it with no prefix at all.
    EXPECT_EQ(e.message(), c.message);

    // The command form must carry the same code and the same display text, prefix included, not
    // the bare detail.
    CommandError ce = CommandError::from(e);
    EXPECT_EQ(ce.code, c.code);
    EXPECT_EQ(ce.message, c.message);
  }
}

TEST(QwError, DetailLessVariantsIgnoreAnyDetail) {
  EXPECT_EQ(QwError(K::NoProjectOpen, "ignored").message(), "No project is open");
  EXPECT_EQ(QwError::LockPoisoned().message(), "Internal lock poisoned \u2014 project must be reopened");
  EXPECT_EQ(QwError::ProjectAlreadyOpen().debug(), "ProjectAlreadyOpen");
  // Equality must not see a detail that the variant does not use: the "x" given here makes no
  // difference.
  EXPECT_EQ(QwError(K::LockPoisoned, "x"), QwError::LockPoisoned());
}

TEST(QwError, DisplayTextKeepsDetailUnchanged) {
  EXPECT_EQ(QwError::Database("").message(), "Database error: ");
  // This variant has no prefix, so an empty detail gives an empty message, whereas Database above
  // still shows its prefix and trailing space.
  EXPECT_EQ(QwError::RevertBlocked("").message(), "");
  EXPECT_EQ(QwError::RevertBlocked("a newer change set exists").message(), "a newer change set exists");
  // Display text is not escaped: the quotes, the line break and the single backslash come out as
  // they went in. Escaping belongs to the debug form and to JSON.
  EXPECT_EQ(QwError::Io("say \"hi\"\nthen\\go").message(), "IO error: say \"hi\"\nthen\\go");
}

TEST(QwError, DebugFormQuotesTheDetail) {
  struct Case {
    QwError error;
    // Mostly raw literals, so a \n in the expected text is a backslash and a letter, not a line
    // break. The NUL case passes its length of 5 to std::string, because a plain C string would
    // end after "nul".
    const char* debug;
  } cases[] = {
      {QwError::Database("no such table: x"), R"(Database("no such table: x"))"},
      {QwError::Io("a\"b\\c"), R"(Io("a\"b\\c"))"},
      {QwError::MarkupVerb("line1\nline2\r\t."), R"(MarkupVerb("line1\nline2\r\t."))"},
      {QwError::InvalidArgument(std::string("nul\0x", 5)), R"(InvalidArgument("nul\0x"))"},
      {QwError::WorksheetNotFound("it's \x01 \x7f caf\u00e9"), "WorksheetNotFound(\"it's \\u{1} \\u{7f} caf\u00e9\")"},
      {QwError::RevertBlocked(""), R"(RevertBlocked(""))"},
      {QwError::NoProjectOpen(), "NoProjectOpen"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.debug(), c.debug);
}

TEST(QwError, DatabaseFailuresConvertWithTheWrappersText) {
  auto db = base::sql::Connection::open_memory();
  // The lambda below dereferences db, so a failed open must end the test here.
  ASSERT_TRUE(db);
  // The conversion is implicit: a database result's error flows into a QwResult.
  auto query = [&]() -> QwResult<std::int64_t> {
    // On failure the macro returns the database error from the lambda, whose return type makes it
    // a QwError; the return below is reached only with a value.
    QW_ASSIGN_OR_RETURN(auto r, db->query_scalar<std::int64_t>("SELECT x FROM missing_table"));
    return r;
  };
  auto r = query();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), K::Database);
  EXPECT_EQ(r.error().message(), "Database error: no such table: missing_table");

  // Copy initialisation compiles only while the conversion is implicit, so making it explicit
  // would break this line as well as the callers that rely on it.
  QwError no_rows = base::sql::Error::no_rows();
  EXPECT_EQ(no_rows.message(), "Database error: Query returned no rows");
}

TEST(QwError, OsFailuresConvertWithOsErrorNumber) {
  // ENOENT is 2 on Linux, and that number appears in the text after the system's own description.
  QwError from_code = std::error_code(ENOENT, std::system_category());
  EXPECT_EQ(from_code.kind(), K::Io);
  EXPECT_EQ(from_code.message(), "IO error: No such file or directory (os error 2)");
  EXPECT_EQ(QwError::from_errno(EACCES).detail(), "Permission denied (os error 13)");
  // make_error_code yields the generic category, not the system one used above; both must give the
  // errno text and number. The detail is checked here, so the "IO error: " prefix is absent.
  EXPECT_EQ(QwError(std::make_error_code(std::errc::file_exists)).detail(), "File exists (os error 17)");
}

TEST(QwError, JsonFailuresConvertToSerializeError) {
  QwError e = base::json::Error{"missing field `path` at line 1 column 2"};
  EXPECT_EQ(e.kind(), K::SerializeError);
  EXPECT_EQ(e.message(), "Serialization error: missing field `path` at line 1 column 2");
}

TEST(CommandErrorJson, CodeFirstThenMessage) {
  std::string out;
  write_json(out, CommandError::from(QwError::PresetNotFound("a \"b\"\n")));
  // The expected text is a raw literal: the quotes and the line break of the message must appear
  // as two-character JSON escapes, with code before message.
  EXPECT_EQ(out, R"({"code":"PRESET_NOT_FOUND","message":"Preset not found: a \"b\"\n"})");
}

TEST(RunCommand, SuccessPassesThroughWithoutLogging) {
  base::log::ScopedTestSink sink;
  auto r = run_command(QwResult<std::string>("value"));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "value");
  // The void result has no value to compare, so success itself is the check.
  auto v = run_command(QwResult<void>());
  EXPECT_TRUE(v);
  EXPECT_TRUE(sink.lines().empty());
}

TEST(RunCommand, LogsOnlyMachineFailuresByTheirDisplayText) {
  // Quotes and a line break in the detail show whether the log uses the display text or an escaped
  // form.
  const std::string detail = "it said \"no\"\nthen stopped";
  for (const VariantCase& c : kVariants) {
    SCOPED_TRACE(c.name);
    // A new sink for each variant keeps lines logged by an earlier one out of this comparison.
    base::log::ScopedTestSink sink;
    QwError e(c.kind, detail);
    const std::string display = e.message();
    // The error is copied into the result, so e is still intact for the comparison below.
    auto r = run_command(QwResult<int>(std::unexpected(e)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), CommandError::from(e));
    // The five logged kinds are spelled out here, independently of is_logged_command_error, so a
    // change to that function has to be repeated here on purpose.
    const bool logged = c.kind == K::Database || c.kind == K::DatabaseBusy || c.kind == K::Io ||
                        c.kind == K::MarkupVerb || c.kind == K::LockPoisoned;
    EXPECT_EQ(is_logged_command_error(c.kind), logged);
    if (logged) {
      // Comparing the whole vector demands exactly one entry. For Io it reads "ERROR
      // quarrow_lib::error: command error [IO_ERROR]: IO error: " followed by the detail, whose
      // line break stays inside that entry.
      EXPECT_EQ(sink.lines(),
                std::vector<std::string>{"ERROR quarrow_lib::error: command error [" + std::string(c.code) + "]: " + display});
    } else {
      EXPECT_TRUE(sink.lines().empty());
    }
  }
}

TEST(RunCommand, LoggedLineCarriesTheDisplayText) {
  base::log::ScopedTestSink sink;
  auto r = run_command(QwResult<void>(std::unexpected(QwError::Database("a \"b\"\nc"))));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Database error: a \"b\"\nc");
  // The expected literal is not raw, so it holds real quotes and a real line break, as the
  // returned message does.
  EXPECT_EQ(sink.lines(), std::vector<std::string>{
                              "ERROR quarrow_lib::error: command error [DATABASE_ERROR]: Database error: a \"b\"\nc"});
}

TEST(RunCommand, LockPoisonedIsLoggedByItsText) {
  base::log::ScopedTestSink sink;
  auto r = run_command(QwResult<void>(std::unexpected(QwError::LockPoisoned())));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "LOCK_POISONED");
  EXPECT_EQ(r.error().message, "Internal lock poisoned \u2014 project must be reopened");
  // With no detail to show, the fixed sentence follows the code directly.
  EXPECT_EQ(sink.lines(),
            std::vector<std::string>{"ERROR quarrow_lib::error: command error [LOCK_POISONED]: Internal lock poisoned \u2014 project must be reopened"});
}

TEST(RunCommand, NothingIsWrittenWhenErrorsAreFilteredOut) {
  // Io is a kind that is normally logged, so the empty sink comes from the level alone; the caller
  // still receives the error.
  base::log::ScopedTestSink sink(base::log::Level::Off);
  auto r = run_command(QwResult<void>(std::unexpected(QwError::Io("disk"))));
  ASSERT_FALSE(r);
  EXPECT_TRUE(sink.lines().empty());
}

}  // namespace
}  // namespace qw::app
