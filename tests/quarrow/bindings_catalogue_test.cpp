// The catalogue's entries for the engine and solve types, the command
// descriptions of a small table, and the generated TypeScript of each union.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "base/bindings/describe.hpp"
#include "base/bindings/typescript.hpp"
#include "base/json/codec.hpp"
#include "cascade/lang/types.hpp"
#include "cascade/solver/request.hpp"
#include "quarrow/bindings/catalogue.hpp"
#include "quarrow/bindings/writer_samples.hpp"
#include "quarrow/spreadsheet/solve_stream.hpp"
#include "tools/gen_bindings/sample_table.hpp"

namespace qw::app::bindings_catalogue_test {

namespace bb = base::bindings;
namespace lang = cascade::lang;

using Names = std::vector<std::string>;

// Registers T in `c` and returns the names this added, found by comparing the name list before and
// after. Names that were already there are left out, even when T refers to them, so a second call
// for the same T returns an empty list. The result keeps the order of `c.names()`. Each
// instantiation has the same signature, which lets the test below hold them in one table.
template <class T>
Names entered_by(bb::TypeCollection& c) {
  // Has to be taken before the registration: a list read afterwards would already hold the new
  // names and nothing would count as added.
  const Names before = c.names();
  bb::register_type<T>(c);
  Names added;
  for (const auto& n : c.names())
    if (std::find(before.begin(), before.end(), n) == before.end()) added.push_back(n);
  return added;
}

// Checks which named types come along when one root type is registered. The lists are compared as
// vectors, so a missing name, an extra name and a different order all fail.
TEST(BindingsCatalogue, RegisteringEntersExactlyTheReachableTypes) {
  const Names formula_error{"FormulaError", "RefCode", "RefDetail", "RefSource"};
  struct Case {
    const char* what;
    // A pointer to one instantiation of `entered_by`, so that a plain loop can go over cases that
    // differ only in their template argument.
    Names (*enter)(bb::TypeCollection&);
    Names expected;
  };
  // A root brings in itself and the named types reached through its fields, at any depth.
  // SolveRequest reaches just CellTarget, whose own fields are strings, numbers and pairs without
  // a name. New entries must be placed in alphabetical order, as `names()` gives them.
  const std::vector<Case> cases{
      {"ExportedChange", &entered_by<lang::ExportedChange>,
       {"CellKey", "CellValue", "ChangeCause", "ExportedChange", "FormulaError", "RefCode", "RefDetail",
        "RefSource"}},
      {"SolveRequest", &entered_by<cascade::solver::SolveRequest>, {"CellTarget", "SolveRequest"}},
      {"SolveStreamEvent", &entered_by<spreadsheet::SolveStreamEvent>,
       {"CellKey", "CellStatus", "CellValue", "ChangeCause", "ExportedChange", "FormulaError", "RefCode",
        "RefDetail", "RefSource", "SolveBatchEvent", "SolveCellEvent", "SolveDiagnosticsDto", "SolveStreamEvent",
        "SolveTerminal", "SolveViewportBatchEvent"}},
  };
  for (const auto& c : cases) {
    // A fresh collection for each case. CellKey, for one, is expected in two of the lists, and
    // with a shared collection it would count as new only the first time.
    bb::TypeCollection types;
    EXPECT_EQ(c.enter(types), c.expected) << c.what;
    // Registering again must add nothing, and the size after both calls must still be that of the
    // expected list, so repeated registration leaves no second entries.
    EXPECT_EQ(c.enter(types), Names{}) << c.what << " again";
    EXPECT_EQ(types.size(), c.expected.size()) << c.what;
  }
}

// Writes a catalogue that holds only `types` and cuts the declaration of `name` out of the text.
// Problems come back as text, "error: ..." or "missing", so they show up in the caller's
// comparison. "missing" is also a legitimate expected answer, for a type that nobody registered.
std::string generated(const bb::TypeCollection& types, const std::string& name) {
  bb::Catalogue cat;
  cat.types = types;
  auto ts = bb::write_typescript(cat);
  if (!ts) return "error: " + ts.error();
  // The trailing " =" makes the match end with the whole name: looking for "Ref" would not stop at
  // "export type RefCode =".
  const std::string head = "export type " + name + " =";
  const std::size_t at = ts->find(head);
  if (at == std::string::npos) return "missing";
  // From the declaration to its closing ';'.
  const std::size_t end = ts->find(";\n", at);
  // `end` is the position of the ';', so the length needs one more to include it, while the line
  // break stays out. With `at` 100 and `end` 140 the result is the 41 characters from 100 to 140.
  // Semicolons between fields are followed by a space and so don't end the search for ";\n" early.
  return ts->substr(at, end + 1 - at);
}

// Compares whole declarations byte for byte, including spaces and line breaks. The shapes differ
// in layout: a union or a string enum puts each variant on its own line, while a record stays on a
// single line.
TEST(BindingsCatalogue, GeneratedTypeScriptOfEachUnionAndRecord) {
  bb::TypeCollection types;
  bb::register_type<spreadsheet::SolveStreamEvent>(types);
  bb::register_type<cascade::solver::SolveRequest>(types);
  // SolveStreamEvent and SolveRequest don't reach this type or the three after it, so they need a
  // registration of their own. CellKey, CellValue and the other types in the stream event come in
  // through it.
  bb::register_type<lang::ColumnSource>(types);
  bb::register_type<lang::RowSource>(types);
  bb::register_type<lang::WrapMode>(types);
  bb::register_type<lang::CellSnapshot>(types);
  const std::vector<std::pair<std::string, std::string>> cases{
      {"CellValue",
       "export type CellValue =\n  | { kind: \"Number\"; value: number }\n  | { kind: \"Text\"; value: string }\n"
       "  | { kind: \"Bool\"; value: boolean }\n  | { kind: \"Error\"; value: FormulaError }\n  | { kind: \"Empty\" };"},
      {"CellStatus",
       "export type CellStatus =\n  | { status: \"ok\"; value: CellValue }\n  | { status: \"error\"; error: FormulaError };"},
      {"SolveTerminal",
       "export type SolveTerminal =\n  | { status: \"ok\" }\n  | { status: \"cancelled\" }\n"
       "  | { status: \"error\"; reason: string };"},
      {"ColumnSource",
       "export type ColumnSource =\n  | { kind: \"engine\"; var: string }\n  | { kind: \"engine_tag\"; name: string }\n"
       "  | { kind: \"user\" };"},
      {"CellTarget",
       "export type CellTarget =\n  | { kind: \"cell\"; sheet_id: string; row_id: string; col_id: string }\n"
       "  | { kind: \"range\"; sheet_id: string; start_row_position: number; end_row_position: number; "
       "start_col_position: number; end_col_position: number }\n"
       "  | { kind: \"cells\"; sheet_id: string; cells: [string, string][] }\n  | { kind: \"sheet\"; sheet_id: string };"},
      {"SolveRequest", "export type SolveRequest = { cells: CellTarget[] };"},
      {"WrapMode", "export type WrapMode =\n  | \"nowrap\"\n  | \"wrap\";"},
      {"CellKey", "export type CellKey = { sheet_id: string; row_id: string; col: string };"},
      {"ExportedChange",
       "export type ExportedChange = { key: CellKey; value: CellValue; cause: ChangeCause; raw?: string | null };"},
      {"RefDetail", "export type RefDetail = { code: RefCode; message: string; source: RefSource };"},
      {"SolveAccepted", "missing"},
  };
  for (const auto& [name, ts] : cases) EXPECT_EQ(generated(types, name), ts) << name;

  // The larger unions are checked piece by piece. Pieces that end in a line break may stand
  // anywhere in the union; the one that ends in ';' has to be the last variant.
  const std::string all = generated(types, "FormulaError");
  for (const char* v : {"| { kind: \"Ref\"; detail: RefDetail | null }\n", "| { kind: \"DivZero\" }\n",
                        "| { kind: \"Name\"; detail: string }\n", "| { kind: \"NA\" }\n", "| { kind: \"Cycle\" }\n",
                        "| { kind: \"Solver\"; detail: string };"})
    EXPECT_NE(all.find(v), std::string::npos) << v << "\n" << all;
  // Three variants wrap a named payload under `event`, while the terminal variant lists its fields
  // inline. The keys here are camelCase, such as `callId`, unlike the snake_case keys of CellKey.
  const std::string event = generated(types, "SolveStreamEvent");
  for (const char* v : {"| { kind: \"cell\"; event: SolveCellEvent }\n", "| { kind: \"batch\"; event: SolveBatchEvent }\n",
                        "| { kind: \"viewportBatch\"; event: SolveViewportBatchEvent }\n",
                        "| { kind: \"terminal\"; callId: number; worldEpoch: number; terminal: SolveTerminal; "
                        "diagnostics: SolveDiagnosticsDto | null };"})
    EXPECT_NE(event.find(v), std::string::npos) << v << "\n" << event;
}

// Uses the program's full catalogue, because the docs and the event come from there. The leading
// spaces in the searched text matter: a doc on a type starts at the margin, one on a member is
// indented by two spaces more.
TEST(BindingsCatalogue, DocsKeepMarkerWordsAndLineBreaks) {
  const auto cat = bindings::build_catalogue();
  auto ts = bb::write_typescript(cat);
  ASSERT_TRUE(ts.has_value()) << ts.error();
  EXPECT_NE(ts->find("/**\n * PERF: many cells in one frame of the solve stream."), std::string::npos);
  EXPECT_NE(ts->find("   * DEPENDENCY: the world epoch as of acceptance"), std::string::npos);
  EXPECT_NE(ts->find("  /**\n   * DEPENDENCY: The command answers with its acceptance"), std::string::npos);
  // One event appears in three forms: the key with a lower-case first letter, the type name
  // unchanged, and the kebab-case name in quotes.
  EXPECT_NE(ts->find("  solveStreamEvent: ipc.makeEvent<SolveStreamEvent>(\"solve-stream-event\"),\n"),
            std::string::npos);
}

TEST(BindingsCommands, SmallTableDescriptions) {
  const auto cat = bindings::sample::sample_catalogue();
  using R = bb::CommandDesc::Result;
  struct Want {
    const char* name;
    bool is_async;
    Names params;
    R result;
    std::string ok;
  };
  // Matched to the catalogue by position, so a new sample command has to be added at the same
  // place here. The size is asserted first because the loop indexes both lists.
  const std::vector<Want> want{
      {"ping", false, {"message"}, R::Plain, "string"},
      {"project_close", false, {}, R::OkOrError, "null"},
      {"markups_apply_change", false, {"change", "active_sheet_id"}, R::OkOrError, "ExportedChange[]"},
      {"solve_cells_stream", true, {"req"}, R::OkOrError, "SolveAccepted"},
      {"solve_viewport_stream", true, {"req"}, R::OkOrError, "SolveAccepted"},
      {"cancel_solve", true, {"call_id"}, R::OkOrError, "boolean"},
  };
  ASSERT_EQ(cat.commands.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto& c = cat.commands[i];
    EXPECT_EQ(c.name, want[i].name);
    EXPECT_EQ(c.is_async, want[i].is_async) << c.name;
    Names params;
    for (const auto& p : c.params) params.push_back(p.name);
    EXPECT_EQ(params, want[i].params) << c.name;
    EXPECT_EQ(c.result, want[i].result) << c.name;
    EXPECT_EQ(bb::typescript_type(c.ok), want[i].ok) << c.name;
    // Only a command with an error side has an error type to compare; `ping` answers a plain value
    // and is skipped.
    if (c.result == R::OkOrError) {
      EXPECT_EQ(bb::typescript_type(c.error), "CommandError") << c.name;
    }
  }
  // Index 2 is `markups_apply_change` and its parameter 1 is `active_sheet_id`: an optional
  // parameter is written as a union with null. Index 5 is `cancel_solve`, whose `call_id` becomes
  // a number.
  EXPECT_EQ(bb::typescript_type(cat.commands[2].params[1].type), "string | null");
  EXPECT_EQ(bb::typescript_type(cat.commands[5].params[0].type), "number");
  // CommandError is one entry whatever the number of commands that refer to it.
  const Names names = cat.types.names();
  // Five of the six sample commands refer to CommandError.
  EXPECT_EQ(std::count(names.begin(), names.end(), "CommandError"), 1);
}

// Pins the text of the method bodies. Method and argument names turn to camelCase, while the
// command name passed to `invoke` stays in snake_case. `ping` returns its value directly; the
// others catch. A thrown Error instance is thrown again, and anything else becomes the error
// result. The doc piece shows that a comment end inside a doc is written with a backslash, so it
// can't close the generated comment.
TEST(BindingsCommands, GeneratedMethodsSendCamelCaseKeysAndWrapResults) {
  auto ts = bb::write_typescript(bindings::sample::sample_catalogue());
  ASSERT_TRUE(ts.has_value()) << ts.error();
  for (const char* piece : {
           "  async ping(message: string): Promise<string> {\n    return await ipc.invoke<string>(\"ping\", { message });\n",
           "  async projectClose(): Promise<Result<null, CommandError>> {\n    try {\n      await "
           "ipc.invoke<null>(\"project_close\");\n      return { status: \"ok\", data: null };\n",
           "  async markupsApplyChange(change: CellKey, activeSheetId: string | null): "
           "Promise<Result<ExportedChange[], CommandError>> {",
           "ipc.invoke<ExportedChange[]>(\"markups_apply_change\", { change, activeSheetId })",
           "ipc.invoke<boolean>(\"cancel_solve\", { callId })",
           "      if (e instanceof Error) throw e;\n      return { status: \"error\", error: e as CommandError };\n",
           " * NARRATIVE: a doc that says *\\/ and \"quotes\" and\n   * spans two lines.\n",
       })
    EXPECT_NE(ts->find(piece), std::string::npos) << piece << "\n" << *ts;
  // Commands keep table order.
  EXPECT_LT(ts->find("async ping("), ts->find("async projectClose("));
  // This pair tells table order from alphabetical order, in which `cancelSolve` would come first.
  EXPECT_LT(ts->find("async solveViewportStream("), ts->find("async cancelSolve("));
}

// Reads each sample with its type's reader and writes it again. The text must come back unchanged,
// which covers key order and explicit nulls as well as values.
TEST(BindingsSamples, ReadersTakeTheWriterOutputBack) {
  namespace json = base::json;
  std::set<std::string> read_back;
  for (const auto& s : bindings::writer_samples()) {
    // The type is the lambda's only template parameter and can't be deduced from an argument,
    // hence the explicit `operator()` calls below.
    auto again = [&]<class T>() {
      auto v = json::from_text<T>(s.json);
      // A failed assertion returns from the lambda only, so the loop goes on with the next sample
      // and this type is not marked as read.
      ASSERT_TRUE(v.has_value()) << s.type << " " << s.json << ": " << v.error().message;
      EXPECT_EQ(json::to_string(*v), s.json);
      read_back.insert(s.type);
    };
    if (s.type == "CellTarget") again.operator()<cascade::solver::CellTarget>();
    else if (s.type == "SolveRequest") again.operator()<cascade::solver::SolveRequest>();
    else if (s.type == "ColumnSource") again.operator()<lang::ColumnSource>();
    else if (s.type == "CellKey") again.operator()<lang::CellKey>();
    else if (s.type == "RowSource") again.operator()<lang::RowSource>();
    else if (s.type == "WrapMode") again.operator()<lang::WrapMode>();
    else if (s.type == "SolveViewportRequest") again.operator()<spreadsheet::SolveViewportRequest>();
    else if (s.type == "SolveAccepted") again.operator()<spreadsheet::SolveAccepted>();
    else if (s.type == "SolveDiagnosticsDto") again.operator()<spreadsheet::SolveDiagnosticsDto>();
  }
  // There are nine branches above, so nine names mean that each of these types had at least one
  // sample that parsed. Samples of other types are passed over. A new branch needs this count
  // raised.
  EXPECT_EQ(read_back.size(), 9u);
}

// Each expected text must equal one whole sample, type name included, so any changed byte in it
// fails. Further samples are allowed. A missing detail is written as an explicit null, and quotes
// inside a value are escaped.
TEST(BindingsSamples, WritersKeepTheirBytes) {
  std::vector<std::string> texts;
  for (const auto& s : bindings::writer_samples()) texts.push_back(s.type + " " + s.json);
  for (const char* t : {
           R"(FormulaError {"kind":"Ref","detail":null})",
           R"(FormulaError {"kind":"DivZero"})",
           R"(FormulaError {"kind":"Ref","detail":{"code":"REF_LOST_RANGE","message":"gone","source":{"kind":"Sheet","id":"s2","name_at_deletion":"Prices \"old\""}}})",
           R"(CellValue {"kind":"Empty"})",
           R"(CellValue {"kind":"Error","value":{"kind":"DivZero"}})",
           R"(ColumnSource {"kind":"engine_tag","name":"Wall"})",
           R"(CellStatus {"status":"error","error":{"kind":"Cycle"}})",
           R"(SolveTerminal {"status":"error","reason":"boom"})",
           R"(SolveTerminal {"status":"cancelled"})",
           R"(SolveStreamEvent {"kind":"terminal","callId":7,"worldEpoch":42,"terminal":{"status":"error","reason":"x"},"diagnostics":null})",
           R"(CellTarget {"kind":"cells","sheet_id":"s1","cells":[["r1","c1"],["r2","c2"]]})",
           R"(SolveRequest {"cells":[{"kind":"cell","sheet_id":"s1","row_id":"r1","col_id":"c1"},{"kind":"range","sheet_id":"s1","start_row_position":1,"end_row_position":2,"start_col_position":3,"end_col_position":4},{"kind":"cells","sheet_id":"s1","cells":[["r1","c1"],["r2","c2"]]},{"kind":"sheet","sheet_id":"s1"}]})",
           R"(CommandError {"code":"IO_ERROR","message":"IO error: disk"})",
       })
    EXPECT_NE(std::find(texts.begin(), texts.end(), t), texts.end()) << t;
}

}  // namespace qw::app::bindings_catalogue_test
