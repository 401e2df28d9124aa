// The stored record of a change set: the inverse text of every step kind (a
// golden text the desktop program's reader reads back), the log columns, and
// all-or-nothing under a failing statement at every point of the transaction.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "quarrow/mcp/changeset_apply.hpp"
#include "quarrow/types/changeset_inverse.hpp"
#include "tests/quarrow/support/table_rows.hpp"
#include "tests/quarrow/support/worksheet_project.hpp"

namespace qw::app::mcp {
namespace {

namespace json = base::json;
namespace sql = base::sql;

// Parses a JSON array of commands and applies it as one change set. A text or command that fails
// to parse is only an EXPECT failure: the loop is skipped or that command is left out, and
// apply_changeset still runs on what was collected. The index handed to the parser is the
// command's place in the array. The description "golden" and the narrative "task" are the same for
// every call, and later checks depend on both: the log column comparison and the byte counts in
// the length-limit messages.
std::expected<ChangesetOutcome, ChangesetError> chglog_apply(sql::Connection& conn, std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  std::vector<ChangesetCommand> commands;
  for (std::size_t i = 0; v && i < v->as_array().size(); ++i) {
    auto c = parse_changeset_command(v->as_array()[i], i);
    EXPECT_TRUE(c) << c.error().message();
    if (c) commands.push_back(std::move(*c));
  }
  return apply_changeset(conn, commands, "golden", std::string("task"));
}

// Gives one string per result row, in which each column's value is followed by a '|', the last one
// included, and a NULL column reads "NULL". A single count of one is therefore "1|". Expected
// values and the time masking below both rely on that closing bar.
std::vector<std::string> chglog_dump(sql::Connection& conn, const std::string& select) {
  return test_support::query_rows(conn, select);
}

// Serves as the before-and-after picture of a project: equal vectors mean that a refused or failed
// change set left the rows of every table as they were, not just those of the log.
std::vector<std::string> chglog_everything(sql::Connection& conn) { return test_support::every_table_rows(conn); }

// Sheet "1" (columns a, b; rows r1..r3, a cell), sheet "2" with one column
// and row, drawing versions h1 (document d1, markup m1) and h2 (document d2),
// a version field and a property schema.
class ChangesetLog : public test_support::WorksheetProject {
 protected:
  // Builds the same small project for each test. The expected texts below quote its ids, labels,
  // positions and times, so a change here has to be carried into them.
  void SetUp() override {
    WorksheetProject::SetUp();
    sheet("1", "Items");
    column("a", "1", "A", R"({"kind":"user"})", 0);
    column("b", "1", "B", R"({"kind":"user"})", 1);
    // Rows are stored from position 0 while the commands count from 1: r2 is stored at position 1
    // and is the row that "positions":[2] deletes. With three rows here, position 4 in the
    // commands below means just after the last one.
    for (int i = 0; i < 3; ++i) user_row("r" + std::to_string(i + 1), "1", i);
    cell("1", "r1", "a", "x");
    cell("1", "r2", "b", "7");
    sheet("2", "Spare");
    column("s", "2", "S", R"({"kind":"user"})", 0);
    user_row("q1", "2", 0);
    cell("2", "q1", "s", "keep");
    // Replaces the clock's creation time with a fixed one, because the snapshot of a deleted sheet
    // includes created_at and the golden text spells it out for sheet "2".
    exec("UPDATE worksheets SET created_at = '2026-01-01 00:00:00'");
    document("d1", "Plan");
    document("d2", "Section");
    version("h1", "d1");
    version("h2", "d2");
    // The two markups sit on different pages, m1 on page 0 and m3 on page 1, which shows up in
    // their stored preimages.
    markup("m1", "h1", 0, "area", R"({"type":"polygon","points":[[0,0],[1,0],[1,1]]})");
    markup("m3", "h1", 1, "length", R"({"type":"polyline","points":[[0,0],[3,4]]})");
    // The fields.set steps write the key "rev" in the scope "version", so its definition has to be
    // present first. No value is stored with it, and the inverse of the first write therefore has
    // a null old_value.
    exec("INSERT INTO field_definitions (id, key, label, type, options, position, scope)"
         " VALUES ('f1', 'rev', 'Rev', 'text', '[]', 0, 'version')");
    // Position 2 and the single option "u" are there to be captured: the inverse of updating p1
    // must bring back both along with the label.
    exec("INSERT INTO property_schemas (id, label, type, options, position) VALUES ('p1', 'P', 'select', '[\"u\"]', 2)");
  }
};

// Runs 25 steps as one change set and checks the stored inverse text four ways: against the golden
// text, against the older whole form after both are parsed, by a parse and rewrite that must give
// the same bytes, and through the other columns of the log row.
TEST_F(ChangesetLog, EveryStepKindIsStoredAndReadsBack) {
  // The live sheet of h1 first, so that deleting m1 captures its row.
  ASSERT_TRUE(chglog_apply(conn, R"([{"kind":"pageScales.set","contentHash":"h1","page":0,"ratio":2,"scaleUnit":"m"},
    {"kind":"markups.update","markupId":"m1","contentHash":"h1","markupType":"area",
     "data":"{\"type\":\"polygon\",\"points\":[[0,0],[1,0],[1,1]]}","createdAt":"c0","updatedAt":"u0"}])"));
  // The ingest step names this file and the sources step names its folder, so both are put on disk
  // before the change set runs.
  const auto pdf = dir_.path() / "in" / "Detail.pdf";
  std::filesystem::create_directories(pdf.parent_path());
  std::ofstream(pdf) << "%PDF-1.4 detail";

  // The order of the steps shapes the expected text. Row r2 goes before column b, so b's only cell
  // is in the row's snapshot and the column's snapshot has empty cells. With b gone, c stands at
  // position 2, which is the old_position its move records. The key passes from a to c before the
  // demote, whose inverse promotes with c. Schema p1 is updated before it is deleted, so the
  // delete captures "P2" with u and v, and the update captures "P" with u.
  auto out = chglog_apply(conn, R"([
    {"kind":"worksheets.create","sheetId":"7","name":"New"},
    {"kind":"worksheets.addColumn","sheetId":"1","position":3,"colId":"c","label":"C"},
    {"kind":"worksheets.insertRows","sheetId":"1","position":4,"rowHandle":"h"},
    {"kind":"worksheets.setCell","sheetId":"1","rowHandle":"h","colId":"c","raw":"new"},
    {"kind":"worksheets.deleteRows","sheetId":"1","positions":[2]},
    {"kind":"worksheets.deleteColumn","sheetId":"1","position":2},
    {"kind":"markups.create","markupId":"m2","contentHash":"h1","markupType":"area",
     "data":"{\"type\":\"polygon\",\"points\":[[0,0],[2,0],[2,2]]}"},
    {"kind":"markups.update","markupId":"m3","contentHash":"h1","markupType":"length",
     "data":"{\"type\":\"polyline\",\"points\":[[0,0],[6,8]]}","height":2.5},
    {"kind":"markups.delete","contentHash":"h1","markupId":"m1"},
    {"kind":"fields.set","scope":"version","targetId":"h2","key":"rev","value":"B"},
    {"kind":"documents.ingest","path":")" + pdf.string() + R"("},
    {"kind":"versions.link","sourceHash":"h2","targetHash":"h1"},
    {"kind":"worksheets.promote","sheetId":"1","keyColId":"a"},
    {"kind":"worksheets.setKeyColumn","sheetId":"1","keyColId":"c"},
    {"kind":"worksheets.demote","sheetId":"1"},
    {"kind":"worksheets.setColumnDefaultFormula","sheetId":"1","colId":"c","formula":"=1"},
    {"kind":"worksheets.renameColumn","sheetId":"1","colId":"a","newName":"Alpha"},
    {"kind":"worksheets.renameSheet","sheetId":"1","newName":"Things"},
    {"kind":"worksheets.moveColumn","sheetId":"1","colId":"c","position":1},
    {"kind":"worksheets.deleteSheet","sheetId":"2"},
    {"kind":"pageScales.set","contentHash":"h1","page":1,"ratio":4,"scaleUnit":"m"},
    {"kind":"propertySchemas.create","schemaId":"p2","label":"Q","schemaType":"text"},
    {"kind":"propertySchemas.update","schemaId":"p1","label":"P2","schemaType":"select","options":["u","v"]},
    {"kind":"propertySchemas.delete","schemaId":"p1"},
    {"kind":"sources.add","path":")" + pdf.parent_path().string() + R"(","sourceKind":"folder"}])");
  ASSERT_TRUE(out) << out.error().display();
  // Reads the text through the sequence number the call returned, because the change set applied
  // at the start of this test has a log row of its own.
  auto text = conn.query_scalar<std::string>("SELECT inverse_json FROM mcp_changeset_log WHERE seq = ?1",
                                             out->changeset_seq);
  ASSERT_TRUE(text);
  // Just one step of the 25 writes a cell, the setCell on handle "h", so its entry is where the id
  // given to the inserted row can be learned.
  ASSERT_EQ(out->touched_cells.size(), 1u);
  const std::string row = out->touched_cells[0].row_id;
  // Masks a copy; the unmasked text is still needed for the byte-for-byte round trip further down.
  std::string masked = *text;
  // Replaces each occurrence and searches on from the place of the last replacement, so the
  // replacement must not contain the text it stands for, or the loop would never end.
  auto mask = [&](const std::string& what, std::string_view as) {
    for (std::size_t at = masked.find(what); at != std::string::npos; at = masked.find(what, at)) {
      masked.replace(at, what.size(), as);
    }
  };
  mask(row, "<row>");  // a new row's id is random; the markups' times are the clock's
  // For m2 both times come from the clock. For m3 the query takes updated_at twice, because its
  // created_at keeps the fixture's fixed value, which the golden text shows unmasked.
  for (const std::string& t : chglog_dump(conn, "SELECT created_at, updated_at FROM markups WHERE id = 'm2'"
                                                " UNION ALL SELECT updated_at, updated_at FROM markups WHERE id = 'm3'")) {
    // Splits a row of the form "T1|T2|" at its first bar. The second part starts after that bar
    // and is size - bar - 2 long, which drops the closing bar: with size 6 and bar at 2 it is 2
    // characters, "T2". The quotes go into the search so that only whole JSON strings are
    // replaced.
    const auto bar = t.find('|');
    mask("\"" + t.substr(0, bar) + "\"", "\"<time>\"");
    mask("\"" + t.substr(bar + 1, t.size() - bar - 2) + "\"", "\"<time>\"");
  }

  // The compact form, one record per step in step order. Inserted rows become "row_inserts" and
  // cell writes "cell_writes", where the null reads back as an empty old_raw with no_stored_raw
  // set; the other records carry no cells_left. Ingest, link and source steps have no inverse and
  // store "Irreversible" with the step's name. The last record also has "left", the final state of
  // changed sheets, columns and markups that still exist: m2 and m3 are in it, the deleted m1 is
  // not. For m3 the inverse has page 1 and "left" page 0, since the update names no page.
  const std::string golden =
      "[{\"cell_inverse\":[[{\"CreateSheet\":{\"sheet_id\":\"7\"}}]],\"side_inverse\":null},{\"cell_inverse"
      "\":[[{\"InsertColumn\":{\"sheet\":\"1\",\"position\":3,\"col_id\":\"c\"}}]],\"side_inverse\":null},{"
      "\"row_inserts\":{\"sheet\":\"1\",\"rows\":[[4,\"<row>\"]]}},{\"cell_writes\":{\"sheet_id\":\"1\",\"r"
      "ows\":[[\"<row>\",[0,null]]],\"cols\":[\"c\"],\"raws_left\":[\"new\"]}},{\"cell_inverse\":[[{\"Delet"
      "eRow\":{\"sheet\":\"1\",\"position\":2,\"snapshot\":{\"id\":\"r2\",\"source\":\"user\",\"markup_id\""
      ":null,\"session_id\":null,\"cells\":{\"b\":\"7\"},\"link_mode\":null,\"cell_format\":null,\"height_p"
      "x\":null,\"ast_blobs\":{}}}}]],\"side_inverse\":null},{\"cell_inverse\":[[{\"DeleteColumn\":{\"sheet"
      "\":\"1\",\"position\":2,\"snapshot\":{\"id\":\"b\",\"source\":{\"kind\":\"user\"},\"name\":\"B\",\"d"
      "efault_formula\":null,\"is_key\":false,\"format\":null,\"decimals\":null,\"cells\":{},\"width_px\":n"
      "ull,\"wrap_mode\":\"nowrap\",\"ast_blobs\":{}}}}]],\"side_inverse\":null},{\"cell_inverse\":[],\"sid"
      "e_inverse\":{\"DeleteMarkup\":{\"content_hash\":\"h1\",\"markup_id\":\"m2\"}}},{\"cell_inverse\":[],"
      "\"side_inverse\":{\"RestoreMarkup\":{\"row\":{\"id\":\"m3\",\"contentHash\":\"h1\",\"page\":1,\"type"
      "\":\"length\",\"data\":\"{\\\"type\\\":\\\"polyline\\\",\\\"points\\\":[[0,0],[3,4]]}\",\"quantity\""
      ":null,\"unit\":null,\"markupHeight\":null,\"markupWallThickness\":null,\"createdAt\":\"2026-01-01 00"
      ":00:00\",\"updatedAt\":\"2026-01-01 00:00:00\"},\"linked_cascade\":{\"rows\":[],\"cells\":[]}}}},{\""
      "cell_inverse\":[],\"side_inverse\":{\"RestoreMarkup\":{\"row\":{\"id\":\"m1\",\"contentHash\":\"h1\""
      ",\"page\":0,\"type\":\"area\",\"data\":\"{\\\"type\\\":\\\"polygon\\\",\\\"points\\\":[[0,0],[1,0],["
      "1,1]]}\",\"quantity\":null,\"unit\":null,\"markupHeight\":null,\"markupWallThickness\":null,\"create"
      "dAt\":\"2026-01-01 00:00:00\",\"updatedAt\":\"u0\"},\"linked_cascade\":{\"rows\":[{\"id\":\"e830bdac"
      "-295b-5060-a18b-9fea61365a25\",\"worksheet_id\":\"3\",\"markup_id\":\"m1\",\"session_id\":null,\"lin"
      "k_mode\":\"linked\",\"source\":\"engine.markup\",\"position\":0,\"cell_format\":null,\"height_px\":n"
      "ull}],\"cells\":[{\"worksheet_id\":\"3\",\"row_id\":\"e830bdac-295b-5060-a18b-9fea61365a25\",\"col_i"
      "d\":\"2\",\"raw\":\"1\",\"ast_blob\":null},{\"worksheet_id\":\"3\",\"row_id\":\"e830bdac-295b-5060-a"
      "18b-9fea61365a25\",\"col_id\":\"1\",\"raw\":\"area\",\"ast_blob\":null}]}}}},{\"cell_inverse\":[],\""
      "side_inverse\":{\"RestoreField\":{\"scope\":\"version\",\"target_id\":\"h2\",\"key\":\"rev\",\"old_v"
      "alue\":null}}},{\"cell_inverse\":[],\"side_inverse\":{\"Irreversible\":{\"step\":\"documents.ingest\"}}},"
      "{\"cell_inverse\":[],\"side_inverse\":{\"Irreversible\":{\"step\":\"versions.link\"}}},{\"cell_inverse\":[[{"
      "\"Demote\":{\"sheet\":\"1\"}}]],\"side_"
      "inverse\":null},{\"cell_inverse\":[[{"
      "\"ChangeKeyColumn\":{\"sheet\":\"1\",\"old_key_col\":\"a\"}}]],\"side_inverse\":null},{\"cell_invers"
      "e\":[[{\"Promote\":{\"sheet\":\"1\",\"key_col\":\"c\"}}]],\"side_inverse\":null},{\"cell_inverse\":["
      "[{\"UpdateColumnMetadata\":{\"col_id\":\"c\",\"old_default_formula\":null,\"old_is_key\":null}}]],\""
      "side_inverse\":null},{\"cell_inverse\":[[{\"RenameColumn\":{\"sheet\":\"1\",\"col_id\":\"a\",\"old_n"
      "ame\":\"A\"}}]],\"side_inverse\":null},{\"cell_inverse\":[[{\"RenameSheet\":{\"sheet\":\"1\",\"old_n"
      "ame\":\"Items\"}}]],\"side_inverse\":null},{\"cell_inverse\":[[{\"MoveColumn\":{\"sheet\":\"1\",\"co"
      "l_id\":\"c\",\"old_position\":2}}]],\"side_inverse\":null},{\"cell_inverse\":[[{\"DeleteSheet\":{\"s"
      "heet_id\":\"2\",\"snapshot\":{\"name\":\"Spare\",\"kind\":\"custom\",\"content_hash\":null,\"is_look"
      "up_table\":false,\"columns\":[{\"id\":\"s\",\"position\":0,\"source\":{\"kind\":\"user\"},\"label\":"
      "\"S\",\"default_formula\":null,\"is_key\":false,\"format\":null,\"decimals\":null,\"width_px\":null,"
      "\"wrap_mode\":\"nowrap\"}],\"rows\":[{\"id\":\"q1\",\"position\":0,\"source\":\"user\",\"markup_id\""
      ":null,\"session_id\":null,\"link_mode\":null,\"cell_format\":null,\"cells\":{\"s\":\"keep\"},\"heigh"
      "t_px\":null,\"ast_blobs\":{}}],\"created_at\":\"2026-01-01 00:00:00\"}}}]],\"side_inverse\":null},{\""
      "cell_inverse\":[],\"side_inverse\":{\"RestorePageScale\":{\"content_hash\":\"h1\",\"page\":1,\"old_"
      "ratio\":null,\"old_unit\":null}}},{\"cell_inverse\":[],\"side_inverse\":{\"DeletePropertySche"
      "ma\":{\"schema_id\":\"p2\"}}},{\"cell_inverse\":[],\"side_inverse\":{\"RestorePropertySchema\":{\"id"
      "\":\"p1\",\"label\":\"P\",\"schema_type\":\"select\",\"options\":[\"u\"],\"position\":2}}},{\"cell_i"
      "nverse\":[],\"side_inverse\":{\"RestorePropertySchema\":{\"id\":\"p1\",\"label\":\"P2\",\"schema_typ"
      "e\":\"select\",\"options\":[\"u\",\"v\"],\"position\":2}}},{\"cell_inverse\":[],\"side_inverse\":{"
      "\"Irreversible\":{\"step\":\"sources.add\"}},\"left\":{\"sheets\":[{\"id\":\"1\",\"name\":\"Things\"},{\"id\":"
      "\"7\",\"name\":\"New\"}],\"column"
      "s\":[{\"id\":\"a\",\"sheet_id\":\"1\",\"label\":\"Alpha\",\"default_formula\":null,\"format\":null,\""
      "decimals\":null,\"default_tree\":null},{\"id\":\"c\",\"sheet_id\":\"1\",\"label\":\"C\",\"default_formula"
      "\":\"=1\",\"format\":null,\"decimals\":null,\"default_tree\":[81,87,65,1,123,34,78,117,109,98,101,114,34,58,4"
      "9,46,48,125]}],\"markups\":[{\"id\":\"m2\",\"contentHash\":\"h1\",\"page\":0,\"type\":"
      "\"area\",\"data\":\"{\\\"type\\\":\\\"polygon\\\",\\\"points\\\":[[0,0],[2,0],[2,2]]}\",\"quantity\""
      ":null,\"unit\":null,\"markupHeight\":null,\"markupWallThickness\":null,\"createdAt\":\"<time>\",\"up"
      "datedAt\":\"<time>\"},{\"id\":\"m3\",\"contentHash\":\"h1\",\"page\":0,\"type\":\"length\",\"data\":"
      "\"{\\\"type\\\":\\\"polyline\\\",\\\"points\\\":[[0,0],[6,8]]}\",\"quantity\":null,\"unit\":null,\"m"
      "arkupHeight\":2.5,\"markupWallThickness\":null,\"createdAt\":\"2026-01-01 00:00:00\",\"updatedAt\":\""
      "<time>\"}]}}]";
  // The same change set as builds before the compact form stored it (every
  // record whole, each with its cells left named): it reads as the same records.
  const std::string stored_before =
      "[{\"cell_inverse\":[[{\"CreateSheet\":{\"sheet_id\":\"7\"}}]],\"side_inverse\":null,\"cells_left\":[]"
      "},{\"cell_inverse\":[[{\"InsertColumn\":{\"sheet\":\"1\",\"position\":3,\"col_id\":\"c\"}}]],\"side_"
      "inverse\":null,\"cells_left\":[]"
      "},{\"cell_inverse\":[[{\"InsertRow\":{\"sheet\":\"1\",\"position\":4,\"row_id\":\"<row>\"}}]],\"side"
      "_inverse\":null,\"cells_left\":[]"
      "},{\"cell_inverse\":[[{\"SetCellRaw\":{\"cell\":{\"sheet_id\":\"1\",\"row_id\":\"<row>\",\"col\":\"c"
      "\"},\"old_raw\":\"\",\"no_stored_raw\":true}}]],\"side_inverse\":null"
      ",\"cells_left\":[{\"cell\":{\"sheet_id\":\"1\",\"row_id\":\"<row>\",\"col\":\"c\"},\"raw\":\"new\"}]"
      "},{\"cell_inverse\":[[{\"DeleteRow\":{\"sheet\":\"1\",\"position\":2,\"snapshot\":{\"id\":\"r2\",\"s"
      "ource\":\"user\",\"markup_id\":null,\"session_id\":null,\"cells\":{\"b\":\"7\"},\"link_mode\":null,"
      "\"cell_format\":null,\"height_px\":null,\"ast_blobs\":{}}}}]],\"side_inverse\":null,\"cells_left\":[]"
      "},{\"cell_inverse\":[[{\"DeleteColumn\":{\"sheet\":\"1\",\"position\":2,\"snapshot\":{\"id\":\"b\","
      "\"source\":{\"kind\":\"user\"},\"name\":\"B\",\"default_formula\":null,\"is_key\":false,\"format\":n"
      "ull,\"decimals\":null,\"cells\":{},\"width_px\":null,\"wrap_mode\":\"nowrap\",\"ast_blobs\":{}}}}]],"
      "\"side_inverse\":null,\"cells_left\":[]"
      "},{\"cell_inverse\":[],\"side_inverse\":{\"DeleteMarkup\":{\"content_hash\":\"h1\",\"markup_id\":\"m"
      "2\"}},\"cells_left\":[]"
      "},{\"cell_inverse\":[],\"side_inverse\":{\"RestoreMarkup\":{\"row\":{\"id\":\"m3\",\"contentHash\":"
      "\"h1\",\"page\":1,\"type\":\"length\",\"data\":\"{\\\"type\\\":\\\"polyline\\\",\\\"points\\\":[[0,0"
      "],[3,4]]}\",\"quantity\":null,\"unit\":null,\"markupHeight\":null,\"markupWallThickness\":null,\"cre"
      "atedAt\":\"2026-01-01 00:00:00\",\"updatedAt\":\"2026-01-01 00:00:00\"},\"linked_cascade\":{\"rows\""
      ":[],\"cells\":[]}}},\"cells_left\":[]"
      "},{\"cell_inverse\":[],\"side_inverse\":{\"RestoreMarkup\":{\"row\":{\"id\":\"m1\",\"contentHash\":"
      "\"h1\",\"page\":0,\"type\":\"area\",\"data\":\"{\\\"type\\\":\\\"polygon\\\",\\\"points\\\":[[0,0],["
      "1,0],[1,1]]}\",\"quantity\":null,\"unit\":null,\"markupHeight\":null,\"markupWallThickness\":null,\""
      "createdAt\":\"2026-01-01 00:00:00\",\"updatedAt\":\"u0\"},\"linked_cascade\":{\"rows\":[{\"id\":\"e8"
      "30bdac-295b-5060-a18b-9fea61365a25\",\"worksheet_id\":\"3\",\"markup_id\":\"m1\",\"session_id\":null"
      ",\"link_mode\":\"linked\",\"source\":\"engine.markup\",\"position\":0,\"cell_format\":null,\"height_"
      "px\":null}],\"cells\":[{\"worksheet_id\":\"3\",\"row_id\":\"e830bdac-295b-5060-a18b-9fea61365a25\","
      "\"col_id\":\"2\",\"raw\":\"1\",\"ast_blob\":null},{\"worksheet_id\":\"3\",\"row_id\":\"e830bdac-295b"
      "-5060-a18b-9fea61365a25\",\"col_id\":\"1\",\"raw\":\"area\",\"ast_blob\":null}]}}},\"cells_left\":[]"
      "},{\"cell_inverse\":[],\"side_inverse\":{\"RestoreField\":{\"scope\":\"version\",\"target_id\":\"h2"
      "\",\"key\":\"rev\",\"old_value\":null}},\"cells_left\":[]"
      "},{\"cell_inverse\":[],\"side_inverse\":{\"Irreversible\":{\"step\":\"documents.ingest\"}},\"cells_left\":[]"
      "},{\"cell_inverse\":[],\"side_inverse\":{\"Irreversible\":{\"step\":\"versions.link\"}},\"cells_left\":[]"
      "},{\"cell_inverse\":[[{\"Demote\":{\"sheet\":\"1\"}}]],\"side_inverse\":null,\"cells_left\":[]"
      "},{\"cell_inverse\":[[{\"ChangeKeyColumn\":{\"sheet\":\"1\",\"old_key_col\":\"a\"}}]],\"side_inverse"
      "\":null,\"cells_left\":[]"
      "},{\"cell_inverse\":[[{\"Promote\":{\"sheet\":\"1\",\"key_col\":\"c\"}}]],\"side_inverse\":null,"
      "\"cells_left\":[]"
      "},{\"cell_inverse\":[[{\"UpdateColumnMetadata\":{\"col_id\":\"c\",\"old_default_formula\":null,\"old"
      "_is_key\":null}}]],\"side_inverse\":null,\"cells_left\":[]"
      "},{\"cell_inverse\":[[{\"RenameColumn\":{\"sheet\":\"1\",\"col_id\":\"a\",\"old_name\":\"A\"}}]],\"s"
      "ide_inverse\":null,\"cells_left\":[]"
      "},{\"cell_inverse\":[[{\"RenameSheet\":{\"sheet\":\"1\",\"old_name\":\"Items\"}}]],\"side_inverse\":"
      "null,\"cells_left\":[]"
      "},{\"cell_inverse\":[[{\"MoveColumn\":{\"sheet\":\"1\",\"col_id\":\"c\",\"old_position\":2}}]],\"sid"
      "e_inverse\":null,\"cells_left\":[]"
      "},{\"cell_inverse\":[[{\"DeleteSheet\":{\"sheet_id\":\"2\",\"snapshot\":{\"name\":\"Spare\",\"kind\""
      ":\"custom\",\"content_hash\":null,\"is_lookup_table\":false,\"columns\":[{\"id\":\"s\",\"position\":"
      "0,\"source\":{\"kind\":\"user\"},\"label\":\"S\",\"default_formula\":null,\"is_key\":false,\"format"
      "\":null,\"decimals\":null,\"width_px\":null,\"wrap_mode\":\"nowrap\"}],\"rows\":[{\"id\":\"q1\",\"po"
      "sition\":0,\"source\":\"user\",\"markup_id\":null,\"session_id\":null,\"link_mode\":null,\"cell_form"
      "at\":null,\"cells\":{\"s\":\"keep\"},\"height_px\":null,\"ast_blobs\":{}}],\"created_at\":\"2026-01-0"
      "1 00:00:00\"}}}]],\"side_inverse\":nul"
      "l,\"cells_left\":[]"
      "},{\"cell_inverse\":[],\"side_inverse\":{\"RestorePageScale\":{\"content_hash\":\"h1\",\"page\":1,"
      "\"old_ratio\":null,\"old_unit\":null}},\"cells_left\":[]"
      "},{\"cell_inverse\":[],\"side_inverse\":{\"DeletePropertySchema\":{\"schema_id\":\"p2\"}},\"cells_left\":[]"
      "},{\"cell_inverse\":[],\"side_inverse\":{\"RestorePropertySchema\":{\"id\":\"p1\",\"label\":\"P\",\""
      "schema_type\":\"select\",\"options\":[\"u\"],\"position\":2}},\"cells_left\":[]"
      "},{\"cell_inverse\":[],\"side_inverse\":{\"RestorePropertySchema\":{\"id\":\"p1\",\"label\":\"P2\","
      "\"schema_type\":\"select\",\"options\":[\"u\",\"v\"],\"position\":2}},\"cells_left\":[]"
      "},{\"cell_inverse\":[],\"side_inverse\":{\"Irreversible\":{\"step\":\"sources.add\"}},\"cells_left\":[]"
      // The last record holds what the change set left in the sheets, columns
      // and markups whose state a revert takes back.
      ",\"left\":{\"sheets\":[{\"id\":\"1\",\"name\":\"Things\"},{\"id\":\"7\",\"name\":\"New\"}],\"columns\":[{"
      "\"id\":\"a\",\"sheet_id\":\"1\",\"label\":\"Alpha\",\"default_formula\":null,\"format\":null,\"decimals\":"
      "null},{\"id\":\"c\",\"sheet_id\":\"1\",\"label\":\"C\",\"default_formula\":\"=1\",\"format\":null,\"decim"
      "als\":null}],\"markups\":[{\"id\":\"m2\",\"contentHash\":\"h1\",\"page\":0,\"type\":\"area\",\"data\":\"{"
      "\\\"type\\\":\\\"polygon\\\",\\\"points\\\":[[0,0],[2,0],[2,2]]}\",\"quantity\":null,\"unit\":null,\"markup"
      "Height\":null,\"markupWallThickness\":null,\"createdAt\":\"<time>\",\"updatedAt\":\"<time>\"},{\"id\":\"m3\""
      ",\"contentHash\":\"h1\",\"page\":0,\"type\":\"length\",\"data\":\"{\\\"type\\\":\\\"polyline\\\",\\\"poi"
      "nts\\\":[[0,0],[6,8]]}\",\"quantity\":null,\"unit\":null,\"markupHeight\":2.5,\"markupWallThickness\":null,"
      "\"createdAt\":\"2026-01-01 00:00:00\",\"updatedAt\":\"<time>\"}]}}]";
  // Compares the text itself and not the parsed records, so a change in member order or in how a
  // null is written fails here even if the reader would accept it.
  EXPECT_EQ(masked, golden);
  // Parses the whole form with the same reader, which must accept both forms and turn them into
  // equal records.
  auto before = parse_changeset_inverses(stored_before);
  ASSERT_TRUE(before) << before.error().message;
  // A text stored before the defaults' trees were kept reads without them.
  auto now_read = parse_changeset_inverses(masked).value();
  // The member "left" is optional on two levels, so both are tested before it is used. In this
  // text only the last record has one. The trees are dropped from the newly read side alone, since
  // the older text has none to compare them with.
  for (OpInverse& r : now_read) {
    if (!r.left || !*r.left) continue;
    for (ColumnLeft& c : (**r.left).columns) c.default_tree.reset();
  }
  EXPECT_EQ(*before, now_read);

  // Goes back to the text as stored, with its real row id and times.
  auto parsed = parse_changeset_inverses(*text);
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ(parsed->size(), 25u);  // one per step
  // Writing the parsed records again must give the stored bytes, which shows that the reader loses
  // nothing the writer needs, the default trees included.
  EXPECT_EQ(changeset_inverses_to_json(*parsed), *text);

  // The created list names the new row by its handle, "row:h", while the touched cell is named by
  // the row's stored id. All three markups, the created m2 among them, are listed as touched in
  // step order, and markup_id and markup_hash belong to m2, the first of them. The 0 near the end
  // is the reverted flag of a change set still in force.
  EXPECT_EQ(chglog_dump(conn, "SELECT narrative_id, description, artifact_created, artifact_touched, artifact_consumed,"
                              " markup_preimage, markup_id, markup_hash, reverted FROM mcp_changeset_log WHERE seq = " +
                                  std::to_string(out->changeset_seq)),
            std::vector<std::string>{"task|golden|[\"sheet:7\",\"column:c\",\"row:h\"]|[\"cell:1/" + row +
                                     "/c\",\"markup:m2\",\"markup:m3\",\"markup:m1\"]|NULL|NULL|m2|h1|0|"});
}

// Repeats one change set on fresh copies of the project and makes the k-th statement fail, for k =
// 1, 2, 3 and on, until a run finishes before its fault is reached. Each run must end either with
// the copy unchanged or with the change set committed and logged once.
TEST_F(ChangesetLog, AFailingStatementAnywhereLeavesTheProjectAsBefore) {
  // Mixes sheet, cell, markup, scale, field and schema steps, so that a fault in a late step finds
  // writes of many kinds already made that have to be undone.
  const std::string commands = R"([
    {"kind":"worksheets.create","sheetId":"7","name":"New"},
    {"kind":"worksheets.addColumn","sheetId":"7","position":1,"colId":"n","label":"N"},
    {"kind":"worksheets.insertRows","sheetId":"7","position":1,"rowHandles":["a","b"]},
    {"kind":"worksheets.bulkSetCells","sheetId":"7","cells":[{"rowHandle":"a","colId":"n","raw":"=1+1"},
                                                             {"rowHandle":"b","colId":"n","raw":"v"}]},
    {"kind":"worksheets.setCell","sheetId":"1","rowId":"r3","colId":"a","raw":"k3"},
    {"kind":"worksheets.promote","sheetId":"1"},
    {"kind":"markups.create","markupId":"m2","contentHash":"h1","markupType":"area",
     "data":"{\"type\":\"polygon\",\"points\":[[0,0],[2,0],[2,2]]}"},
    {"kind":"markups.delete","contentHash":"h1","markupId":"m1"},
    {"kind":"pageScales.set","contentHash":"h1","page":0,"ratio":2,"scaleUnit":"m"},
    {"kind":"fields.set","scope":"version","targetId":"h2","key":"rev","value":"B"},
    {"kind":"propertySchemas.update","schemaId":"p1","label":"P2","schemaType":"text"},
    {"kind":"worksheets.renameColumn","sheetId":"2","colId":"s","newName":"Kept"}])";
  // Moves what is still in the write-ahead log into the main database file. The loop copies only
  // p.qw, so without this the copies could lack rows the fixture has written.
  ASSERT_TRUE(conn.execute_batch("PRAGMA wal_checkpoint(TRUNCATE)"));
  const auto pristine = dir_.path() / "p.qw";
  int failed = 0;
  // Set only by runs that commit, so after the loop it tells whether the last committed run was
  // one whose counter bump failed.
  bool bump_failed = false;
  std::string trace;  // per k: '.' rolled back, 'r' committed past a failed read, 'B' bump failed (kept)
  // Has no upper bound of its own: it ends at the first k for which the fault is still pending
  // after the call.
  for (std::uint64_t k = 1;; ++k) {
    const auto copy = dir_.path() / ("k" + std::to_string(k) + ".qw");
    std::filesystem::copy_file(pristine, copy);
    auto c = test_support::open_connection(copy);
    // Taken before the fault is armed, so that the statements of the snapshot do not count towards
    // k.
    const auto before = chglog_everything(c);
    c.inject_fault_at(k);
    auto out = chglog_apply(c, commands);
    // A fault still pending was never hit, so this run was undisturbed. It must succeed, and as
    // the first change set on its copy it must report the external change number 1.
    if (c.fault_pending()) {
      // The change set ran out of statements before the k-th.
      c.clear_fault();
      ASSERT_TRUE(out) << out.error().display();
      EXPECT_EQ(out->external_change_seq, 1);
      break;
    }
    // Holds for both outcomes: an open transaction left behind would block or swallow the next
    // change set on this connection.
    EXPECT_FALSE(c.in_transaction()) << "k=" << k;
    if (out) {
      // A failed read that counts as "nothing there" (a drawing's live sheet,
      // its version, its name) or the counter bump after COMMIT: committed.
      EXPECT_EQ(chglog_dump(c, "SELECT COUNT(*) FROM mcp_changeset_log"), std::vector<std::string>{"1|"});
      // The stored counter must agree with the number returned, which is 0 when the bump was the
      // statement that failed.
      EXPECT_EQ(chglog_dump(c, "SELECT seq FROM mcp_external_change_seq"),
                std::vector<std::string>{std::to_string(out->external_change_seq) + "|"});
      // A result of 0 marks a failed bump, which is tolerated: the change set is kept and logged,
      // though the counter did not move.
      trace += out->external_change_seq == 0 ? 'B' : 'r';
      bump_failed = out->external_change_seq == 0;
    } else {
      ++failed;
      trace += '.';
      // A refused run is compared over every table, so a half-made sheet, a stray log row or a
      // moved counter would each show up.
      EXPECT_EQ(chglog_everything(c), before) << "k=" << k << ": " << out.error().display();
    }
    // Ends the test if the fault keeps being hit, which would otherwise keep the loop going for
    // good.
    ASSERT_LT(k, 5000u);
    // Lets go of the connection before its file is deleted, since some systems refuse to remove a
    // file that is still open.
    c = sql::Connection();
    std::filesystem::remove(copy);
  }
  // The last statement that can fail is COMMIT, the one before it the
  // counter bump inside the change set's transaction.
  EXPECT_TRUE(bump_failed) << trace;
  // Read from the end, '.' is the failed COMMIT, which undoes everything, and 'B' the failed bump
  // just before it, which does not.
  EXPECT_EQ(trace.substr(trace.size() - 2), "B.") << trace;
  // Guards against a pass that proves little: with a handful of rolled-back runs the faults would
  // not have reached most steps.
  EXPECT_GT(failed, 50);
}

// A change set whose inverse text runs past a megabyte: every record is
// stored in step order and says what the change set left in its cell, for
// cells written twice, overwritten in an order unlike the rows' and cleared.
TEST_F(ChangesetLog, ALongInverseTextHoldsEveryRecordAndWhatEachCellWasLeftWith) {
  // 150 rows with two columns give 300 cells of about 4000 characters. The second change set makes
  // 344 writes, and the old values alone come to some 1.37 million characters; the values left in
  // the cells carry the text past 2 MiB.
  constexpr int kRows = 150;
  const char* cols[] = {"a", "b"};
  // The letter tells which round wrote a value (x first, y second, z the repeat) and the number at
  // the end which write it was, so a value stored under the wrong record cannot match by chance.
  auto long_raw = [](int i, char fill) { return std::string(4000, fill) + std::to_string(i); };
  std::string handles, cells;
  for (int r = 0; r < kRows; ++r) {
    handles += (r > 0 ? ",\"h" : "\"h") + std::to_string(r) + "\"";
    for (int c = 0; c < 2; ++c) {
      cells += R"({"rowHandle":"h)" + std::to_string(r) + R"(","colId":")" + cols[c] + R"(","raw":")" +
               long_raw(2 * r + c, 'x') + "\"},";
    }
  }
  // Drops the comma after the last cell, which would make the array invalid JSON.
  cells.pop_back();
  auto made = chglog_apply(conn, R"([{"kind":"worksheets.insertRows","sheetId":"1","position":4,"rowHandles":[)" +
                                     handles + R"(]},{"kind":"worksheets.bulkSetCells","sheetId":"1","cells":[)" +
                                     cells + "]}]");
  ASSERT_TRUE(made) << made.error().display();
  ASSERT_EQ(made->touched_cells.size(), 2u * kRows);

  // Every cell again in a scrambled order, every seventh a second time, then one cleared.
  std::map<cascade::lang::CellKey, std::optional<std::string>> now;
  // Models the stored values. Cell i in touched_cells is taken to be the i-th cell sent, row by
  // row with a before b; the old values checked below would not match if that order changed.
  for (int i = 0; i < 2 * kRows; ++i) now[made->touched_cells[i]] = long_raw(i, 'x');
  struct Write {
    cascade::lang::CellKey cell;
    std::string raw;
  };
  std::vector<Write> writes;
  for (int k = 0; k < 2 * kRows; ++k) {
    // 67 has no factor in common with 300, so each cell is visited exactly once, in jumps: k = 1
    // gives cell 67, k = 4 gives 268 and k = 5 gives 335 - 300 = 35.
    const int i = (k * 67) % (2 * kRows);
    writes.push_back({made->touched_cells[i], long_raw(k, 'y')});
    // The repeat follows at once on the same cell, so its old value must be the y text written
    // just before and not the x text from the first change set. It happens for 43 of the 300
    // values of k.
    if (k % 7 == 0) writes.push_back({made->touched_cells[i], long_raw(k, 'z')});
  }
  // An empty raw clears the cell. Cell 5 was given its y text at k = 215, so this is its second
  // write in the same change set.
  writes.push_back({made->touched_cells[5], ""});
  std::string again;
  // The rows were made by an earlier change set, so they are named here by their stored ids
  // instead of handles.
  for (const Write& w : writes) {
    again += std::string(again.empty() ? "" : ",") + R"({"kind":"worksheets.setCell","sheetId":"1","rowId":")" +
             w.cell.row_id + R"(","colId":")" + w.cell.col + R"(","raw":")" + w.raw + "\"}";
  }
  auto out = chglog_apply(conn, "[" + again + "]");
  ASSERT_TRUE(out) << out.error().display();
  auto text = conn.query_scalar<std::string>("SELECT inverse_json FROM mcp_changeset_log WHERE seq = ?1",
                                             out->changeset_seq);
  ASSERT_TRUE(text);
  // Checks that the text really is long; with a short one the rest of the test would not exercise
  // what it is meant to.
  ASSERT_GT(text->size(), std::size_t{2} << 20);
  auto records = parse_changeset_inverses(*text);
  ASSERT_TRUE(records) << records.error().message;
  // One record per write, even where two writes hit the same cell.
  ASSERT_EQ(records->size(), writes.size());

  // Works out the final value of each cell before any record is checked, with later writes
  // replacing earlier ones and a clear counting as no value. Each record is expected to name this
  // final value and not the one its own step wrote: the first two writes go to cell 0, and both
  // records must say the z text.
  std::map<cascade::lang::CellKey, std::optional<std::string>> left;
  for (const Write& w : writes) {
    left[w.cell] = w.raw.empty() ? std::nullopt : std::optional<std::string>(w.raw);
  }
  for (std::size_t k = 0; k < writes.size(); ++k) {
    const OpInverse& r = (*records)[k];
    const bool clear = writes[k].raw.empty();
    // For the clear, only the value left in the cell is checked, not the shape of its inverse.
    if (!clear) {
      ASSERT_EQ(r.cell_inverse.size(), 1u) << k;
      ASSERT_EQ(r.cell_inverse[0].size(), 1u) << k;
      const auto* restore = std::get_if<cascade::record_ops::inverse::SetCellRaw>(&r.cell_inverse[0][0]);
      ASSERT_NE(restore, nullptr) << k;
      EXPECT_EQ(restore->cell, writes[k].cell) << k;
      // The old value must be what the cell had just before this write, so it is compared with the
      // model as advanced through the writes before k.
      EXPECT_EQ(restore->old_raw, now[writes[k].cell].value_or("")) << k;
    }
    // Moves the model on after the comparison; done earlier, the record would be compared with its
    // own new value.
    now[writes[k].cell] = writes[k].raw;
    ASSERT_EQ(r.cells_left.size(), 1u) << k;
    EXPECT_EQ(r.cells_left[0].cell, writes[k].cell) << k;
    // For both writes to cell 5 this is no value at all, though the earlier one wrote a y text,
    // because the clear comes last.
    EXPECT_EQ(r.cells_left[0].raw, left[writes[k].cell]) << k;
  }
}

// Two commands: `rows` rows inserted at position 4 of sheet 1, then column
// a of each written with `raw` of its index.
std::string rows_then_cells(int rows, const std::function<std::string(int)>& raw) {
  std::string handles, cells;
  for (int r = 0; r < rows; ++r) {
    const std::string h = "h" + std::to_string(r);
    handles += (r > 0 ? ",\"" : "\"") + h + "\"";
    // The raw text goes into the JSON as it is, so callers must pass text that needs no escaping,
    // without quotes or backslashes.
    cells += (r > 0 ? "," : "") + std::string(R"({"rowHandle":")") + h + R"(","colId":"a","raw":")" + raw(r) + "\"}";
  }
  // Returns two objects joined by a comma and without the array brackets, so a caller can add a
  // further command before closing the array.
  return R"({"kind":"worksheets.insertRows","sheetId":"1","position":4,"rowHandles":[)" + handles +
         R"(]},{"kind":"worksheets.bulkSetCells","sheetId":"1","cells":[)" + cells + "]}";
}

// SQLite refuses a value, or a row, past its length limit, which the library
// fixes when it is built: a change set whose log row is longer is refused
// with its size and the cause named, and writes nothing.
TEST_F(ChangesetLog, ALogRowPastTheLengthLimitIsRefusedByNameAndWritesNothing) {
  // Row r gets a formula such as "=3*2" for r = 3.
  const std::string commands =
      "[" + rows_then_cells(40, [](int r) { return "=" + std::to_string(r) + "*2"; }) + "]";
  // The lengths of the log row's texts, from the same change set on a copy
  // (all ASCII: characters are bytes).
  ASSERT_TRUE(conn.execute_batch("PRAGMA wal_checkpoint(TRUNCATE)"));
  // The sizes are measured on a copy because conn must stay without this change set: the refusals
  // below compare it with its state before.
  const auto probe = dir_.path() / "probe.qw";
  std::filesystem::copy_file(dir_.path() / "p.qw", probe);
  std::int64_t inverse = 0, total = 0;
  {
    // The inner block closes the connection before the copy is removed.
    auto c = test_support::open_connection(probe);
    auto out = chglog_apply(c, commands);
    ASSERT_TRUE(out) << out.error().display();
    auto i = c.query_scalar<std::int64_t>("SELECT length(inverse_json) FROM mcp_changeset_log");
    // Adds up the text columns of the single log row. Columns that may be NULL go through
    // coalesce, since one NULL would turn the whole sum into NULL.
    auto t = c.query_scalar<std::int64_t>(
        "SELECT length(inverse_json) + coalesce(length(narrative_id), 0) + length(description)"
        " + coalesce(length(artifact_created), 0) + coalesce(length(artifact_touched), 0)"
        " + coalesce(length(markup_preimage), 0) + coalesce(length(markup_id), 0)"
        " + coalesce(length(markup_hash), 0) FROM mcp_changeset_log");
    ASSERT_TRUE(i && t);
    inverse = *i;
    total = *t;
    // The second limit below is inverse + 2, which tests the whole-row case only if the other
    // columns take the total beyond it; this makes sure there is ample room between the two.
    ASSERT_GT(total, inverse + 100);
  }
  std::filesystem::remove(probe);

  const auto before = chglog_everything(conn);
  // Past the longest text, and past the whole row only (each text fits).
  for (const std::int64_t limit : {inverse - 1, inverse + 2}) {
    // sqlite3_limit returns the value it replaces. It is put back right after the call and before
    // any check, so a failed assertion cannot leave the low limit on the connection.
    const int built = sqlite3_limit(conn.handle(), SQLITE_LIMIT_LENGTH, static_cast<int>(limit));
    auto refused = chglog_apply(conn, commands);
    sqlite3_limit(conn.handle(), SQLITE_LIMIT_LENGTH, built);
    ASSERT_FALSE(refused) << limit;
    // The refusal concerns the change set as a whole and is reported at index 0, whichever step
    // made it too large.
    EXPECT_EQ(refused.error().index, 0u);
    EXPECT_EQ(refused.error().code, "INVALID_ARGUMENT");
    // The message must give the full sizes measured on the copy, not the point at which the limit
    // was passed. That works because new row ids, though random, must come out equally long in
    // each run.
    EXPECT_EQ(refused.error().message,
              "Invalid argument: change set too large to record for its revert: its log row would take " +
                  std::to_string(total) + " bytes (inverse_json " + std::to_string(inverse) +
                  "), past the project file's limit of " + std::to_string(limit) +
                  " bytes for one row; nothing was written: split it into smaller change sets");
    EXPECT_FALSE(conn.in_transaction());
    EXPECT_EQ(chglog_everything(conn), before) << limit;
  }
  // After two refusals the same commands succeed at the usual limit and give an inverse as long as
  // the copy's.
  auto stored = chglog_apply(conn, commands);
  ASSERT_TRUE(stored) << stored.error().display();
  EXPECT_EQ(chglog_dump(conn, "SELECT length(inverse_json) FROM mcp_changeset_log"),
            std::vector<std::string>{std::to_string(inverse) + "|"});
}

// Once the inverse alone passes the limit, no log row can hold the change
// set: it is refused there, and no later command runs (counted by the
// statements the connection starts).
TEST_F(ChangesetLog, AChangeSetPastTheLengthLimitStopsBeforeItsLaterCommands) {
  // The rename comes last, so whether its statement was started shows whether the commands after
  // the limit was passed were run.
  const std::string commands = "[" + rows_then_cells(200, [](int r) { return "v" + std::to_string(r); }) +
                               R"(,{"kind":"worksheets.renameSheet","sheetId":"1","newName":"Later"}])";
  // Counts rename statements through SQLite's trace hook. The hook is a plain C callback, so the
  // function is static and reaches the counter through the context pointer registered with it.
  struct Renames {
    int count = 0;
    static int on_statement(unsigned, void* self, void*, void* text) {
      // For this kind of event the last argument is the statement's SQL text. Matching its start
      // ties the test to the exact wording of the rename statement; if that wording changes, the
      // count of 1 expected at the end fails.
      if (std::string_view(static_cast<const char*>(text)).starts_with("UPDATE worksheets SET name")) {
        ++static_cast<Renames*>(self)->count;
      }
      return 0;
    }
  } renames;
  sqlite3_trace_v2(conn.handle(), SQLITE_TRACE_STMT, &Renames::on_statement, &renames);
  const auto before = chglog_everything(conn);
  // Passed while the rows' records are written, long before the end: the
  // cells and the rename after them never run.
  constexpr int kLimit = 4000;
  // Lowered only around the call, as the snapshots before and after must read at the usual limit.
  const int built = sqlite3_limit(conn.handle(), SQLITE_LIMIT_LENGTH, kLimit);
  auto refused = chglog_apply(conn, commands);
  sqlite3_limit(conn.handle(), SQLITE_LIMIT_LENGTH, built);
  EXPECT_EQ(renames.count, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().index, 0u);
  EXPECT_EQ(refused.error().code, "INVALID_ARGUMENT");
  // The size reached when the change set stops is not known beforehand, so the fixed parts of the
  // message are matched and the two numbers are read out and checked against each other.
  const std::string& m = refused.error().message;
  const std::string head = "Invalid argument: change set too large to record for its revert: its log row would take ";
  const std::string tail = "), past the project file's limit of " + std::to_string(kLimit) +
                           " bytes for one row; nothing was written: split it into smaller change sets";
  ASSERT_TRUE(m.starts_with(head) && m.ends_with(tail)) << m;
  const auto inverse_at = m.find(" bytes (inverse_json ");
  ASSERT_NE(inverse_at, std::string::npos) << m;
  // The message is head, total, " bytes (inverse_json ", inverse, tail. The middle marker is 21
  // characters long, so the number starts at inverse_at + 21 and runs up to where the tail begins.
  const std::string inverse = m.substr(inverse_at + 21, m.size() - tail.size() - inverse_at - 21);
  EXPECT_GT(std::stoll(inverse), kLimit) << m;
  // When stopped early, the total counts the inverse plus the description and the narrative:
  // "golden" and "task" add 6 + 4 = 10 bytes, so an inverse of 4100 would give 4110. The artifact
  // lists, which the previous test's total includes, are not part of it.
  EXPECT_EQ(std::stoll(m.substr(head.size(), inverse_at - head.size())),
            std::stoll(inverse) + static_cast<long long>(std::string_view("golden").size() + std::string_view("task").size()))
      << m;
  EXPECT_FALSE(conn.in_transaction());
  EXPECT_EQ(chglog_everything(conn), before);
  // Under the connection's own limit, the same change set is stored and renames the sheet.
  ASSERT_TRUE(chglog_apply(conn, commands));
  // Shows that the hook does see the rename, without which the zero above would prove nothing.
  EXPECT_EQ(renames.count, 1);
  // Takes the hook off, since the counter is a local of this test while the connection belongs to
  // the fixture and lives longer.
  sqlite3_trace_v2(conn.handle(), 0, nullptr, nullptr);
}
}  // namespace
}  // namespace qw::app::mcp
