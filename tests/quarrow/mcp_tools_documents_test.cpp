// versions.read, fields.listDefs and documents.pdfPath through the tool door.
#include "quarrow/mcp/tools_documents.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include <variant>

#include "base/crypto.hpp"
#include "base/json/declare.hpp"
#include "base/json/value.hpp"
#include "quarrow/mcp/call_tool.hpp"
#include "tests/quarrow/support/worksheet_project.hpp"

namespace qw::app::mcp {
namespace {

namespace json = base::json;

using DocsExpect = std::variant<std::string, QwError>;
// Sends JSON arguments through call_tool to three reading tools and compares complete answers or
// error messages with the expected ones. A DocsCase pairs the arguments with either the result
// text or a QwError, and run chooses its checks by which of the two the variant holds. SetUp first
// fills a project with documents, versions and recorded file paths, which the tests extend with
// their own rows before calling a tool.
struct DocsCase {
  std::string args;
  DocsExpect expect;
};

// Document d1 gets versions with equal, distinct and null positions, while d0 has none. The path
// records cover several paths, an empty list, a missing file and two malformed lists; g and n have
// no record.
class DocumentTools : public test_support::WorksheetProject {
 protected:
  void SetUp() override {
    WorksheetProject::SetUp();
    document("d1", "Plan");
    document("d0", "Empty");
    // Equal positions order by created_at descending; a null position comes last.
    version("a", "d1", 1, "2026-01-01 00:00:00");
    version("b", "d1", 1, "2026-02-01 00:00:00");
    version("c", "d1", 2, "2025-01-01 00:00:00");
    version("n", "d1", 0, "2027-01-01 00:00:00");
    // Version n has the newest date of those given here, so finding it last shows that a null
    // position outweighs the date.
    exec("UPDATE versions SET position = NULL WHERE content_hash = 'n'");
    exec("UPDATE versions SET page_count = 4 WHERE content_hash = 'c'");
    version("e", "d1", 3);
    version("f", "d1", 4);
    version("g", "d1", 5);
    // The lists of e and f are valid JSON but not arrays of strings: one is an object, the other
    // holds a number.
    exec("INSERT INTO file_paths (content_hash, paths, status) VALUES"
         " ('a', '[\"/x/a.pdf\",\"/y/a.pdf\"]', 'present'), ('b', '[]', 'present'),"
         " ('c', '[\"/x/c.pdf\"]', 'missing'), ('e', '{\"p\":1}', 'present'), ('f', '[1]', 'present')");
    server.project_path = (dir_.path() / "p.qw").string();
  }

  // A failed ASSERT leaves only this function, so the loops that call it go on to their next case.
  // The trace names the tool and arguments for each failure.
  void run(std::string_view tool, const DocsCase& c) {
    SCOPED_TRACE(std::string(tool) + " " + c.args);
    auto r = call_tool(server, tool, json::parse(c.args).value());
    if (const auto* text = std::get_if<std::string>(&c.expect)) {
      ASSERT_TRUE(r) << r.error().message;
      // The whole serialized text is compared, so an extra, missing or renamed member fails the
      // case.
      EXPECT_EQ(json::to_string(*r), *text);
    } else {
      ASSERT_FALSE(r) << json::to_string(*r);
      // The expected error goes through tool_error_result, the same form a client sees, so the
      // cases need not spell out its prefix. Only the message is compared, not the numeric code.
      EXPECT_EQ(r.error().message, tool_error_result(std::get<QwError>(c.expect)).message);
    }
  }

  McpServer server;
};

TEST_F(DocumentTools, PdfPathTable) {
  const DocsCase cases[] = {
      {R"({"contentHash":"a"})", R"({"contentHash":"a","onDisk":true,"paths":["/x/a.pdf","/y/a.pdf"],"status":"present"})"},
      // "present" with no path is not on disk, and never says "present".
      {R"({"contentHash":"b"})", R"({"contentHash":"b","onDisk":false,"paths":[],"status":"missing"})"},
      {R"({"contentHash":"c"})", R"({"contentHash":"c","onDisk":false,"paths":["/x/c.pdf"],"status":"missing"})"},
      // No record at all reads as missing.
      {R"({"contentHash":"g"})", R"({"contentHash":"g","onDisk":false,"paths":[],"status":"missing"})"},
      {R"({"contentHash":""})", QwError::HashNotFound("")},
      {R"({"contentHash":"zz"})", QwError::HashNotFound("zz")},
      {R"({"contentHash":5})", QwError::InvalidArgument("missing string argument `contentHash`")},
  };
  for (const auto& c : cases) run("documents.pdfPath", c);

  // These two stand outside the table because only the start of the message is fixed; the reader's
  // detail after it is left open.
  for (std::string_view bad : {R"({"contentHash":"e"})", R"({"contentHash":"f"})"}) {
    SCOPED_TRACE(bad);
    auto r = call_tool(server, "documents.pdfPath", json::parse(bad).value());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("INVALID_ARGUMENT: Invalid argument: serialize read payload: "))
        << r.error().message;
  }
}

// A recorded file overwritten in place holds another version's drawing: the
// old hash no longer reports that path, so an agent never draws its markups
// over the new bytes; the new hash reports it. A path that cannot be read is
// kept as recorded.
TEST_F(DocumentTools, PdfPathLeavesOutAFileThatNowHoldsOtherBytes) {
  // The hashes are computed from the bytes written below, since the tool's answer depends on
  // whether a file's content still matches its recorded hash.
  const std::string v1 = "%PDF-1.7 first issue", v2 = "%PDF-1.7 second issue";
  const std::string old_hash = base::sha256_hex(std::string_view(v1));
  const std::string new_hash = base::sha256_hex(std::string_view(v2));
  const auto write = [](const std::filesystem::path& p, const std::string& bytes) {
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before the tool reads it.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
  };
  const std::string plan = (dir_.path() / "plan.pdf").string();
  const std::string copy = (dir_.path() / "copy.pdf").string();
  write(plan, v2);  // was v1 when recorded
  write(copy, v1);
  version(old_hash, "d1", 6);
  version(new_hash, "d1", 7);
  // Writes the paths as a JSON array, the form the paths column holds, with any needed escaping
  // done.
  const auto listed = [](std::vector<std::string> paths) { return json::to_string(paths); };
  // Of the three paths under the old hash, plan.pdf now holds v2 and drops out, /gone/plan.pdf
  // cannot be read and stays, and copy.pdf still holds v1 and stays. The recorded order is kept.
  exec("INSERT INTO file_paths (content_hash, paths, status) VALUES (?1, ?2, 'present'), (?3, ?4, 'present')",
       old_hash, listed({plan, "/gone/plan.pdf", copy}), new_hash, listed({plan}));

  run("documents.pdfPath",
      {R"({"contentHash":")" + old_hash + R"("})",
       R"({"contentHash":")" + old_hash + R"(","onDisk":true,"paths":["/gone/plan.pdf",)" +
           json::to_string(json::Value(copy)) + R"(],"status":"present"})"});
  run("documents.pdfPath", {R"({"contentHash":")" + new_hash + R"("})",
                            R"({"contentHash":")" + new_hash + R"(","onDisk":true,"paths":[)" +
                                json::to_string(json::Value(plan)) + R"(],"status":"present"})"});
  // With nothing left that holds its bytes, the old version is missing from
  // disk until a rescan records it so.
  exec("UPDATE file_paths SET paths = ?1 WHERE content_hash = ?2", listed({plan}), old_hash);
  // The record still says "present", but its only path is filtered out, so the answer reports
  // "missing" without the row being changed.
  run("documents.pdfPath", {R"({"contentHash":")" + old_hash + R"("})",
                            R"({"contentHash":")" + old_hash + R"(","onDisk":false,"paths":[],"status":"missing"})"});
}

TEST_F(DocumentTools, VersionsComeNewestFirstWithOnlyTheFirstLatest) {
  auto r = call_tool(server, "versions.read", json::parse(R"({"documentId":"d1"})").value());
  ASSERT_TRUE(r) << r.error().message;
  std::vector<std::string> order;
  std::vector<bool> latest;
  for (const auto& v : r->as_object().find("versions")->as_array()) {
    order.push_back(v.as_object().find("contentHash")->as_string());
    latest.push_back(v.as_object().find("isLatest")->as_bool());
  }
  // Position decides first, highest on top: g, f, e and c have 5, 4, 3 and 2. Then b precedes a at
  // position 1 because it is newer. Version c comes before both although its date is older.
  EXPECT_EQ(order, (std::vector<std::string>{"g", "f", "e", "c", "b", "a", "n"}));
  // The mark goes to the first entry of the sorted list, not to the newest date, which would be n.
  EXPECT_EQ(latest, (std::vector<bool>{true, false, false, false, false, false, false}));

  // A document without versions gives an empty list, while an unknown one is an error. The id " d1
  // " is looked up with its spaces and not found, but an id of spaces alone is refused as empty.
  const DocsCase cases[] = {
      {R"({"documentId":"d0"})", R"({"versions":[]})"},
      {R"({"documentId":" d1 "})", QwError::DocumentNotFound(" d1 ")},
      {R"({"documentId":"  "})", QwError::InvalidArgument("`documentId` must be a non-empty string")},
      {R"({"documentId":42})", QwError::InvalidArgument("missing string argument `documentId`")},
  };
  for (const auto& c : cases) run("versions.read", c);
}

TEST_F(DocumentTools, FieldDefinitionsByPositionThenKey) {
  // The empty answer is checked before definitions are inserted: the member is present with an
  // empty list.
  run("fields.listDefs", {R"({})", R"({"fields":[]})"});
  // The rows go in with zeta before alpha at the same position, so neither insertion order nor id
  // order gives the expected i3, i2, i1.
  exec("INSERT INTO field_definitions (id, key, label, type, options, position, scope) VALUES"
       " ('i1', 'zeta', 'Z', 'text', '[]', 1, 'document'), ('i2', 'alpha', 'A', 'select', '[\"x\",\"y\"]', 1, 'version'),"
       " ('i3', 'omega', 'O', 'number', '[]', 0, 'document')");
  // An unknown argument does not cause a refusal. The options are stored as JSON text and come
  // back as real arrays.
  run("fields.listDefs",
      {R"({"ignored":true})",
       R"({"fields":[{"id":"i3","key":"omega","label":"O","options":[],"position":0,"scope":"document","type":"number"},)"
       R"({"id":"i2","key":"alpha","label":"A","options":["x","y"],"position":1,"scope":"version","type":"select"},)"
       R"({"id":"i1","key":"zeta","label":"Z","options":[],"position":1,"scope":"document","type":"text"}]})"});
}

}  // namespace
}  // namespace qw::app::mcp
