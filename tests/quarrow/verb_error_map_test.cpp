// The one mapping from the verbs' errors to the application's errors: one row
// per (command, verb error) whose kind or text matters, every verb error
// alternative at least once.
#include "quarrow/spreadsheet/verb_error_map.hpp"

#include "base/fatal.hpp"
#include "base/log.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace qw::app::spreadsheet {
namespace {

using cascade::CascadeError;
using VE = cascade::VerbError;
using C = VerbCommand;
using K = ErrorKind;

// Rows are filled by position, so the order of these fields is part of each row below.
struct Case {
  VerbCommand command;
  std::string label;  // the context's label, or for Promotion its sheet id
  // Which alternative this holds counts as well as its texts, since the table test uses its index
  // to check that each alternative has a row.
  VE in;
  ErrorKind kind;
  // The detail without the prefix that message() adds: "column not found: c7" here would read
  // "Invalid argument: column not found: c7" there. For kinds that already say what went wrong,
  // commands other than ChangeSet often give just the name or id, such as "Qty", "c7" or "S/C".
  std::string detail;
};

// Ends the answer only where a change set meets a cell outside the layout. The same error under
// RenameColumn reads "cell not in engine layout: s1/r2/c3" and has no hint. The space after \x94
// also ends that escape, because a hex digit directly behind it would be taken as part of it.
const std::string kCellHint =
    " \xE2\x80\x94 row/column must exist first: addColumn/insertRows before setCell, or worksheets.read for valid ids";

// These rows are used twice: the first test compares kind and detail exactly, and the second takes
// the errors alone and sends them through all the commands. A new row therefore also adds a sample
// there.
std::vector<Case> cases() {
  // The kind depends on the command as well as on the error. SheetNotFound is WorksheetNotFound
  // for ChangeSet and DeleteSheet, InvalidArgument for Promotion, RowsAdd and ScopeShift, and
  // Database for Unregister. NameCollidesFunction is SheetNameCollidesFunction for CreateSheet but
  // PromoteNameCollision for Promotion. A change to one command's mapping should leave the rows of
  // the others as they are.
  return {
      // A change set: the name of the agent's command that ran the verb (an
      // unknown label as it is), ": ", what failed in words; the variant by
      // the verb error's kind.
      {C::ChangeSet, "insert_rows", VE::InsertIntoEngineRegion{}, K::InvalidArgument,
       "insert_rows: the rows and columns drawn from markups cannot take new ones among them"},
      {C::ChangeSet, "delete_rows", VE::DeleteFromEngineRegion{}, K::InvalidArgument,
       "delete_rows: rows and columns drawn from markups cannot be deleted"},
      {C::ChangeSet, "l", VE::SourceMismatch{}, K::InvalidArgument, "l: the row belongs to another source"},
      {C::ChangeSet, "delete_row_at", VE::PositionOutOfRange{"row", 9, 4}, K::InvalidArgument,
       "worksheets.deleteRows: row position 9 is out of range (at most 4)"},
      // A name collision is a sheet's only when a sheet is being renamed.
      {C::ChangeSet, "rename_sheet", VE::NameCollision{"S"}, K::SheetNameCollision,
       "worksheets.renameSheet: name 'S' is already in use"},
      {C::ChangeSet, "rename_column", VE::NameCollision{"S"}, K::ColumnNameCollision,
       "worksheets.renameColumn: name 'S' is already in use"},
      {C::ChangeSet, "create_column_at", VE::NameCollision{"S"}, K::ColumnNameCollision,
       "worksheets.addColumn: name 'S' is already in use"},
      {C::ChangeSet, "create_sheet", VE::NameCollidesFunction{"SUM"}, K::SheetNameCollidesFunction,
       "worksheets.create: name 'SUM' is a builtin function"},
      {C::ChangeSet, "set_promoted", VE::AlreadyPromoted{}, K::SheetAlreadyPromoted,
       "worksheets.promote: the sheet is already a lookup table"},
      {C::ChangeSet, "set_demoted", VE::NotPromoted{}, K::SheetNotPromoted,
       "worksheets.demote: the sheet is not a lookup table"},
      {C::ChangeSet, "set_promoted", VE::PromoteRequiresCustom{"live"}, K::LiveSheetNotPromotable,
       "worksheets.promote: only a custom sheet can be a lookup table, not a live one"},
      {C::ChangeSet, "change_key_column", VE::KeyColumnNotOnSheet{"1", "k"}, K::KeyColumnNotOnSheet,
       "worksheets.setKeyColumn: key column id k is not on sheet id 1"},
      {C::ChangeSet, "move_column", VE::ColumnNotOnSheet{"1", "c"}, K::ColumnNotFound,
       "worksheets.moveColumn: column id c is not on sheet id 1"},
      {C::ChangeSet, "l", VE::RowAlreadyRegistered{"1", "r"}, K::InvalidArgument, "l: row id r is already on sheet id 1"},
      {C::ChangeSet, "l", VE::ColumnAlreadyRegistered{"1", "c"}, K::InvalidArgument,
       "l: column id c is already on sheet id 1"},
      {C::ChangeSet, "create_column_at", VE::ColumnAlreadyExists{"c"}, K::InvalidArgument,
       "worksheets.addColumn: column id c already exists"},
      {C::ChangeSet, "l", VE::IsKeyChangeNotSupported{"c"}, K::InvalidArgument,
       "l: the key flag of column id c cannot be changed here"},
      {C::ChangeSet, "set_cell_raw", VE::CellNotInLayout{"1", "r9", "c9"}, K::CellNotInLayout,
       "worksheets.setCell: the cell at row id r9, column id c9 of sheet id 1 is not in the sheet" + kCellHint},
      {C::ChangeSet, "rename_column", VE(CascadeError::cold_walk("x")), K::InvalidArgument,
       "worksheets.renameColumn: an internal step failed (details in the log)"},
      {C::ChangeSet, "update_column_metadata", VE::ColumnIdNotFound{"c"}, K::ColumnNotFound,
       "worksheets.setColumnDefaultFormula: column id c not found"},
      {C::ChangeSet, "delete_row_at", VE::RowIdNotFound{"r"}, K::RowNotFound, "worksheets.deleteRows: row id r not found"},
      {C::ChangeSet, "l", VE::DuplicateIdInBatch{"d"}, K::InvalidArgument, "l: id d is given twice"},
      {C::ChangeSet, "l", VE::InvalidWrapMode{"w"}, K::InvalidArgument, "l: stored wrap mode 'w' is not valid"},
      {C::ChangeSet, "delete_sheet", VE::SheetNotFound{"9"}, K::WorksheetNotFound,
       "worksheets.deleteSheet: sheet id 9 not found"},
      {C::ChangeSet, "delete_sheet", VE::LiveSheetNotDeletable{"9"}, K::LiveSheetNotDeletable,
       "worksheets.deleteSheet: live sheet id 9 cannot be deleted"},
      {C::ChangeSet, "create_sheet", VE::SheetNameTaken{"S"}, K::SheetNameCollision,
       "worksheets.create: sheet name 'S' is already in use"},
      {C::ChangeSet, "create_sheet", VE::SheetNameEmpty{}, K::InvalidArgument,
       "worksheets.create: a sheet name cannot be blank"},
      {C::ChangeSet, "l", VE::SheetAlreadyExists{"9"}, K::InvalidArgument, "l: sheet id 9 already exists"},
      {C::ChangeSet, "l", VE::InvalidSheetKind{"live"}, K::InvalidArgument, "l: 'live' is not a sheet kind"},
      {C::ChangeSet, "rename_column", VE::ColumnLabelUnwritable{"a]b"}, K::InvalidArgument,
       "worksheets.renameColumn: column label 'a]b' cannot hold '[' or ']': formulas name a column as [label]"},
      {C::ChangeSet, "fire_scope_membership_shift", VE::SheetNotFound{"9"}, K::WorksheetNotFound,
       "fields.set: sheet id 9 not found"},

      {C::ColumnEdit, "", VE::NameCollision{"Qty"}, K::ColumnNameCollision, "Qty"},
      {C::ColumnEdit, "", VE::ColumnNotOnSheet{"1", "c7"}, K::ColumnNotFound, "c7"},
      {C::ColumnEdit, "", VE::ColumnIdNotFound{"c8"}, K::ColumnNotFound, "c8"},
      {C::ColumnEdit, "", VE::ColumnLabelUnwritable{"a[b"}, K::InvalidArgument,
       "column label 'a[b' cannot hold '[' or ']': formulas name a column as [label]"},
      {C::ColumnEdit, "", VE::IsKeyChangeNotSupported{"c7"}, K::InvalidArgument,
       "column verb error: IS_KEY_CHANGE_NOT_SUPPORTED: c7"},
      {C::ColumnEdit, "", VE::SheetNameEmpty{}, K::InvalidArgument, "column verb error: SHEET_NAME_EMPTY"},

      {C::CreateSheet, "", VE::NameCollidesFunction{"sum"}, K::SheetNameCollidesFunction, "sum"},
      {C::CreateSheet, "", VE::SheetNameTaken{"Prices"}, K::SheetNameCollision, "Prices"},
      {C::CreateSheet, "", VE::SheetNameEmpty{}, K::InvalidArgument, "Worksheet name cannot be empty or whitespace-only"},
      {C::CreateSheet, "", VE::InvalidSheetKind{"live"}, K::InvalidArgument,
       "create_sheet verb error: INVALID_SHEET_KIND: live"},

      {C::DeleteSheet, "", VE::SheetNotFound{"9"}, K::WorksheetNotFound, "9"},
      {C::DeleteSheet, "", VE::LiveSheetNotDeletable{"9"}, K::LiveSheetNotDeletable, "9"},
      {C::DeleteSheet, "", VE::SheetAlreadyExists{"9"}, K::InvalidArgument,
       "delete_sheet verb error: SHEET_ALREADY_EXISTS: 9"},

      {C::RenameSheet, "", VE::NameCollision{"Walls"}, K::SheetNameCollision, "Walls"},
      {C::RenameSheet, "", VE::NameCollidesFunction{"SUM"}, K::SheetNameCollidesFunction, "SUM"},
      {C::RenameSheet, "", VE::SheetNameEmpty{}, K::InvalidArgument, "verb error: SHEET_NAME_EMPTY"},

      {C::RenameColumn, "", VE::InsertIntoEngineRegion{}, K::ColumnImmutable, "layer-c engine-region rejection"},
      {C::RenameColumn, "", VE::NameCollision{"Qty"}, K::ColumnNameCollision, "Qty"},
      {C::RenameColumn, "", VE::CellNotInLayout{"s1", "r2", "c3"}, K::InvalidArgument,
       "cell not in engine layout: s1/r2/c3"},
      {C::RenameColumn, "", VE::ColumnLabelUnwritable{"]"}, K::InvalidArgument,
       "column label ']' cannot hold '[' or ']': formulas name a column as [label]"},
      {C::RenameColumn, "", VE::SheetNameEmpty{}, K::InvalidArgument,
       "cannot rename the column: a sheet name cannot be blank"},
      {C::RenameColumn, "", VE::PositionOutOfRange{"row", 3, 2}, K::InvalidArgument,
       "cannot rename the column: row position 3 is out of range (at most 2)"},
      {C::RenameColumn, "", VE::ColumnIdNotFound{"7\"x"}, K::InvalidArgument,
       "cannot rename the column: column id 7\"x not found"},
      {C::RenameColumn, "", VE(CascadeError::cold_walk("sql: boom")), K::InvalidArgument,
       "cannot rename the column: an internal step failed (details in the log)"},

      {C::Sizing, "", VE::ColumnIdNotFound{"c7"}, K::InvalidArgument, "column not found: c7"},
      {C::Sizing, "", VE::RowIdNotFound{"r1"}, K::InvalidArgument, "row not found: r1"},
      {C::Sizing, "", VE::DuplicateIdInBatch{"x"}, K::InvalidArgument, "duplicate id in batch: x"},
      {C::Sizing, "", VE::InvalidWrapMode{"clip"}, K::InvalidArgument, "invalid wrap_mode in DB: clip"},
      {C::Sizing, "", VE(CascadeError::parse_internal("layer A SQL: locked")), K::InvalidArgument,
       "sizing verb error: an internal step failed (details in the log)"},

      // Promotion: the label is the command's sheet.
      {C::Promotion, "s1", VE::NameCollidesFunction{"MAX"}, K::PromoteNameCollision, "MAX"},
      {C::Promotion, "s1", VE::AlreadyPromoted{}, K::SheetAlreadyPromoted, "s1"},
      {C::Promotion, "s1", VE::NotPromoted{}, K::SheetNotPromoted, "s1"},
      {C::Promotion, "s1", VE::PromoteRequiresCustom{"live"}, K::LiveSheetNotPromotable, "s1"},
      {C::Promotion, "s1", VE::KeyColumnNotOnSheet{"S", "C"}, K::KeyColumnNotOnSheet, "S/C"},
      {C::Promotion, "s1", VE::SheetNotFound{"s1"}, K::InvalidArgument,
       "cannot change the lookup table: sheet id s1 not found"},

      {C::Markup, "", VE::RowIdNotFound{"r9"}, K::MarkupVerb, "markup verb: ROW_ID_NOT_FOUND: r9"},
      {C::MarkupDelta, "markup_delta::apply_sheet: register_row failed: ", VE::RowAlreadyRegistered{"1", "m"},
       K::MarkupVerb, "markup_delta::apply_sheet: register_row failed: ROW_ALREADY_REGISTERED: sheet 1, row_id m"},
      {C::UndoReplay, "", VE::NameCollision{"A"}, K::InvalidArgument,
       "verb error during undo/redo replay: NAME_COLLISION: A"},
      {C::RowsAdd, "", VE::SheetNotFound{"4"}, K::InvalidArgument, "worksheet_rows_add verb error: SHEET_NOT_FOUND: 4"},
      {C::RowsDelete, "", VE::DeleteFromEngineRegion{}, K::InvalidArgument,
       "worksheet_rows_delete verb error: DELETE_FROM_ENGINE_REGION"},
      {C::CsvImport, "", VE::SheetNameTaken{"Walls"}, K::InvalidArgument,
       "cannot import the CSV file: sheet name 'Walls' is already in use"},
      {C::Unregister, "", VE::SheetNotFound{"9"}, K::Database, "silent_unregister_sheet: SHEET_NOT_FOUND: 9"},
      {C::ScopeShift, "area", VE::SheetNotFound{"4"}, K::InvalidArgument,
       "formulas could not follow the change of field area: sheet id 4 not found"},
  };
}

TEST(VerbErrorMap, KindsAndTextsPerCommand) {
  // Sets, because many rows share an error or a command and only the distinct ones count towards
  // the coverage checks at the end.
  std::set<std::size_t> variants;
  std::set<VerbCommand> commands;
  for (const Case& c : cases()) {
    variants.insert(c.in.index());
    commands.insert(c.command);
    // Promotion answers with the sheet id and the other commands with the label, so the row's one
    // string goes into the field that fits. The field not named keeps its default, and a mapping
    // that read the wrong one would lose the expected text: "s1" would be missing from the
    // AlreadyPromoted answer.
    const VerbErrorContext context =
        c.command == C::Promotion ? VerbErrorContext{.sheet_id = c.label} : VerbErrorContext{.label = c.label};
    const QwError out = map_verb_error(c.command, c.in, context);
    // The command is printed as its number, together with the error's debug text, because the loop
    // gives a failure no other sign of which row it came from.
    EXPECT_EQ(out.kind(), c.kind) << static_cast<int>(c.command) << " " << c.in.debug();
    EXPECT_EQ(out.detail(), c.detail) << static_cast<int>(c.command) << " " << c.in.debug();
  }
  // A new verb error or command gets its rows here.
  EXPECT_EQ(variants.size(), VE::kVariantCount);
  // Relies on the commands being numbered from 0 without gaps and on ScopeShift being the last of
  // them, so that its value plus one is their number. The loop in the next test ends at ScopeShift
  // for the same reason, so a new command belongs before it, or both places must name the new last
  // one.
  EXPECT_EQ(commands.size(), static_cast<std::size_t>(C::ScopeShift) + 1);
}

// Every command, every verb error: the answer carries neither the debug form
// nor an inner failure's own text.
TEST(VerbErrorMap, NoAnswerShowsAnInternalForm) {
  // The table has at least one row for each error alternative, so its errors make a full set of
  // samples; repeated alternatives do no harm.
  std::vector<VE> samples;
  for (const Case& c : cases()) samples.push_back(c.in);
  samples.push_back(VE(CascadeError::parse_internal("layer A SQL: database is locked")));
  // The captured lines are not looked at here. What gets logged, and when, is checked in the next
  // test.
  base::log::ScopedTestSink sink;
  // Goes through the commands by number, which reaches pairs the table has no row for, such as
  // Sizing with SheetNameTaken. Those pairs have no fixed wording, but they must still keep the
  // internal form out.
  for (int command = 0; command <= static_cast<int>(C::ScopeShift); ++command) {
    for (const VE& e : samples) {
      // Both fields are filled because the same call serves Promotion, which takes the sheet id,
      // and the commands that take the label.
      const QwError out = map_verb_error(static_cast<VerbCommand>(command), e, {.label = "l", .sheet_id = "s1"});
      // Coded texts such as "ROW_ID_NOT_FOUND: r9" are part of some expected answers and are
      // allowed. What must not appear is the debug form, which for an inner failure looks like the
      // tail of the log lines in the next test.
      EXPECT_EQ(out.message().find(e.debug()), std::string::npos) << command << " " << out.message();
      // get_if gives null for the other alternatives, so the two checks below run only for an
      // error that wraps an inner failure.
      if (const auto* inner = e.get_if<VE::Cascade>()) {
        // Some samples carry nothing but "x" as their inner text, so no answer to an inner failure
        // may contain that letter at all. A harmless rewording, say one with "index" in it, would
        // fail here although nothing internal is shown.
        EXPECT_EQ(out.message().find(inner->error.text), std::string::npos) << command << " " << out.message();
        EXPECT_EQ(out.message().find(inner->error.display()), std::string::npos) << command << " " << out.message();
      }
    }
  }
}

// The routes whose answers used to show the internal form: the answer now
// says what failed; an inner failure, whose answer points to the log, leaves
// one line under the failed-command target with the internal form, and a
// failure the answer's words describe in full (empty line) leaves none.
TEST(VerbErrorMap, TheLogKeepsWhatTheAnswerLeavesOut) {
  // Unlike the table above, a row here holds the complete message, with the prefix of its kind,
  // and the complete log line.
  struct LogCase {
    VerbCommand command;
    VE in;
    std::string message;
    // Built from three parts: "ERROR quarrow_lib::error: ", the same message the caller gets, and
    // after a further ": " the internal form. The user's answer and the log can thus be matched by
    // their common text.
    std::string line;
  };
  // Two sorts of inner failure are used because the answer is the same for both and only the log
  // tells them apart, as ColdWalk("x") or ParseInternal("layer A SQL: locked").
  const VE cold(CascadeError::cold_walk("x"));
  const VE locked(CascadeError::parse_internal("layer A SQL: locked"));
  // The log lines are raw strings since they contain quotes. Such a literal ends at the first
  // closing parenthesis followed by a quote, so a line that holds this pair itself would need a
  // delimiter.
  const std::vector<LogCase> cases = {
      {C::RenameColumn, VE::PositionOutOfRange{"row", 3, 2},
       "Invalid argument: cannot rename the column: row position 3 is out of range (at most 2)",
       ""},
      {C::RenameColumn, cold, "Invalid argument: cannot rename the column: an internal step failed (details in the log)",
       R"(ERROR quarrow_lib::error: Invalid argument: cannot rename the column: an internal step failed (details in the log): Cascade(ColdWalk("x")))"},
      {C::Promotion, VE::SheetNotFound{"s1"}, "Invalid argument: cannot change the lookup table: sheet id s1 not found",
       ""},
      {C::CsvImport, locked, "Invalid argument: cannot import the CSV file: an internal step failed (details in the log)",
       R"(ERROR quarrow_lib::error: Invalid argument: cannot import the CSV file: an internal step failed (details in the log): Cascade(ParseInternal("layer A SQL: locked")))"},
      {C::ScopeShift, locked,
       "Invalid argument: formulas could not follow the change of field l: an internal step failed (details in the log)",
       R"(ERROR quarrow_lib::error: Invalid argument: formulas could not follow the change of field l: an internal step failed (details in the log): Cascade(ParseInternal("layer A SQL: locked")))"},
      {C::Sizing, locked, "Invalid argument: sizing verb error: an internal step failed (details in the log)",
       R"(ERROR quarrow_lib::error: Invalid argument: sizing verb error: an internal step failed (details in the log): Cascade(ParseInternal("layer A SQL: locked")))"},
      {C::ChangeSet, cold, "Invalid argument: l: an internal step failed (details in the log)",
       R"(ERROR quarrow_lib::error: Invalid argument: l: an internal step failed (details in the log): Cascade(ColdWalk("x")))"},
      {C::Markup, cold, "Markup operation failed: markup verb: an internal step failed (details in the log)",
       R"(ERROR quarrow_lib::error: Markup operation failed: markup verb: an internal step failed (details in the log): Cascade(ColdWalk("x")))"},
      {C::UndoReplay, locked,
       "Invalid argument: verb error during undo/redo replay: an internal step failed (details in the log)",
       R"(ERROR quarrow_lib::error: Invalid argument: verb error during undo/redo replay: an internal step failed (details in the log): Cascade(ParseInternal("layer A SQL: locked")))"},
  };
  for (const LogCase& c : cases) {
    // A new sink for each row, so a line logged for one row cannot be counted for the next.
    base::log::ScopedTestSink sink;
    // Only the label is given. The Promotion row still names s1, because that id comes from the
    // error itself, while the ScopeShift row takes its field name from the label and so reads
    // "field l".
    const QwError out = map_verb_error(c.command, c.in, {.label = "l"});
    EXPECT_EQ(out.message(), c.message);
    if (c.line.empty()) {
      EXPECT_TRUE(sink.lines().empty()) << c.message;
    } else {
      // Comparing the whole list requires exactly one line; a missing line and a second one both
      // fail.
      EXPECT_EQ(sink.lines(), std::vector<std::string>{c.line});
    }
  }
  // An answer that already is the user's words logs nothing.
  base::log::ScopedTestSink sink;
  (void)map_verb_error(C::ChangeSet, VE::NameCollision{"S"}, {.label = "rename_column"});
  (void)map_verb_error(C::RenameColumn, VE::NameCollision{"S"});
  // One sink serves both calls, since a line from either would leave it non-empty. The first goes
  // through the agent's wording and the second answers with the bare name, and neither leaves
  // anything out that the log would have to keep.
  EXPECT_TRUE(sink.lines().empty());
}

// Names as a fixture project would hold them.
class FixedNames final : public VerbErrorNames {
 public:
  // Knows the sheet with id 1 only. For any other id the nullopt makes the answer fall back to the
  // id, as in "sheet id 2".
  std::optional<std::string> sheet_name(std::string_view id) const override {
    // Both branches are written as optional, because a plain string and nullopt have no common
    // type for the conditional.
    return id == "1" ? std::optional<std::string>("Walls") : std::nullopt;
  }
  // A label is looked up by sheet and column together: c7 is "Qty" on sheet 1 but unknown on sheet
  // 2, which the ColumnAlreadyRegistered case relies on.
  std::optional<std::string> column_label(std::string_view sheet, std::string_view col) const override {
    return sheet == "1" && col == "c7" ? std::optional<std::string>("Qty") : std::nullopt;
  }
  // The number is shown as it is returned: 3 here becomes "row 3" in the answer, with nothing
  // added to it.
  std::optional<std::uint32_t> row_position(std::string_view sheet, std::string_view row) const override {
    return sheet == "1" && row == "r9" ? std::optional<std::uint32_t>(3) : std::nullopt;
  }
};

TEST(VerbErrorMap, UserWordsNameSheetsAndColumnsByLabelAndRowsByPosition) {
  // Passed by pointer in the context below, so it has to stay alive for all the calls.
  const FixedNames names;
  // Each id is resolved by itself, so one answer can mix both forms: sheet 1 with column c8 gives
  // "key column id c8 is not on sheet 'Walls'". A name found is put in quotes, while an unknown
  // one appears as the bare id after the word "id".
  const std::vector<std::pair<VE, std::string>> cases = {
      {VE::ColumnNotOnSheet{"1", "c7"}, "column 'Qty' is not on sheet 'Walls'"},
      {VE::KeyColumnNotOnSheet{"1", "c8"}, "key column id c8 is not on sheet 'Walls'"},
      {VE::ColumnAlreadyRegistered{"2", "c7"}, "column id c7 is already on sheet id 2"},
      {VE::RowAlreadyRegistered{"1", "r9"}, "row 3 is already on sheet 'Walls'"},
      {VE::RowAlreadyRegistered{"1", "r1"}, "row id r1 is already on sheet 'Walls'"},
      {VE::CellNotInLayout{"1", "r9", "c7"}, "the cell at row 3, column 'Qty' of sheet 'Walls' is not in the sheet"},
      {VE::LiveSheetNotDeletable{"1"}, "live sheet 'Walls' cannot be deleted"},
  };
  for (const auto& [in, words] : cases) {
    // CsvImport puts a fixed phrase before the words for the user, so one command is enough to
    // check the words themselves. The earlier tests pass no names, which is why ids appear in
    // their texts.
    const QwError out = map_verb_error(C::CsvImport, in, {.names = &names});
    EXPECT_EQ(out.detail(), "cannot import the CSV file: " + words) << in.debug();
  }
}

TEST(VerbErrorMap, AFatalVerbErrorAnswersInTheUsersWordsAndLogsItsText) {
  base::log::ScopedTestSink sink;
  // Takes no command and no context, so the answer has just the prefix of its kind and the general
  // sentence, without words about what was being attempted.
  const QwError out =
      map_fatal_verb_error(base::FatalError("Layer A _record_row error mid-bracket: precondition gap"));
  // A fatal error is reported as Database, whereas an inner failure that arrives as a verb error
  // is InvalidArgument under commands such as Sizing and RenameColumn.
  EXPECT_EQ(out.kind(), K::Database);
  EXPECT_EQ(out.message(), "Database error: an internal step failed (details in the log)");
  // The adjacent literals join into one string, so one log line is expected. It ends with the
  // fatal error's text as given, without the Cascade(...) wrapping that a verb error's inner
  // failure has.
  EXPECT_EQ(sink.lines(), std::vector<std::string>{"ERROR quarrow_lib::error: Database error: an internal step "
                                                   "failed (details in the log): Layer A _record_row error "
                                                   "mid-bracket: precondition gap"});
}

}  // namespace
}  // namespace qw::app::spreadsheet
