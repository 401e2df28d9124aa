// The markup, layer, page-scale, page-size and version commands reached
// through the invoke handler on a real project: each argument key decoded to
// its wire type, each body's answer in its wire form, and `changed` of the
// markup replies saying whether stored state changed.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/codec.hpp"
#include "base/json/value.hpp"
#include "quarrow/db/worksheets/live.hpp"
#include "quarrow/dispatch/invoke.hpp"
#include "quarrow/spreadsheet/hydrate.hpp"
#include "quarrow/spreadsheet/markup_verbs.hpp"
#include "quarrow/state/app_state.hpp"
#include "quarrow/state/spreadsheet.hpp"
#include "tests/quarrow/support/worksheet_project.hpp"
#include "tests/quarrow/support/written.hpp"

namespace qw::app::dispatch_markups_test {
namespace {

using dispatch::CommandCall;
using dispatch::DispatchContext;
using dispatch::Payload;

constexpr const char* kMarkupLine = R"({"type":"line","p1":{"x":0,"y":0},"p2":{"x":72,"y":0},"meta":{"qw_layer":"Walls"}})";

// Holds the content of the first answer only; count tells whether there were more, or none.
struct MarkupsAnswer {
  bool handled = false;
  int count = 0;  // answers given; always 1 for a handled call
  bool resolved = false;
  std::string json;
};

// Needs no lock because send reads it on the same thread right after invoke_handler returns. The
// tests here therefore rely on the answer being given before that return.
struct MarkupsResponder final : dispatch::Responder {
  void resolve(std::string json) override { answers.push_back({true, std::move(json)}); }
  void reject(std::string json) override { answers.push_back({false, std::move(json)}); }
  struct Given {
    bool resolved;
    std::string json;
  };
  std::vector<Given> answers;
};

// A project with two documents: d1 holds H1 (live sheet, one line markup on
// a 1:48 page) and H2; d2 holds H3 alone and has no live sheet.
class DispatchMarkups : public test_support::WorksheetProject {
 protected:
  // Writes the project through the fixture's own connection first, then opens it in app_ and loads
  // the live sheet. The order matters: the live sheet is refreshed after the scale and the markup
  // exist, and hydration needs both the stored rows and an open database.
  void SetUp() override {
    WorksheetProject::SetUp();
    document("d1", "Plan");
    version("H1", "d1", 1, "2026-01-01 00:00:00");
    version("H2", "d1", 2, "2026-01-02 00:00:00");
    document("d2", "Other");
    version("H3", "d2", 1);
    // The one scale stored at the start. The write tests expect exactly this row back as the prior
    // scales of H1.
    exec("INSERT INTO page_scales (content_hash, page, ratio, unit) VALUES ('H1', 0, 48, 'ft')");
    auto live = test_support::written(conn, [&](db::WriteTx& tx) { return db::ensure_live(tx, "H1"); });
    ASSERT_TRUE(live) << live.error().message();
    sheet_ = live->id;
    markup("a", "H1", 0, "line", kMarkupLine);
    {
      // The refresh asks for an engine, but what the tests need from it is the rows it stores.
      // This engine is dropped at the end of the block, and app_ fills its own from the file.
      cascade::engine::Engine scratch;
      auto built = test_support::written(
          conn, [&](db::WriteTx& tx) { return spreadsheet::refresh_live_for_hash(tx, scratch, "H1"); });
      ASSERT_TRUE(built) << built.error().message();
    }
    // app_ gets its own connection to the project, opened once the set-up writes are done.
    app_.set_db(test_support::open_connection(dir_.path() / "p.qw"));
    // Loads the sheet into app_'s engine, so that replies naming it as the active sheet have rows
    // to show.
    auto h = app_.with_spreadsheet_mut([&](state::Spreadsheet& ss, db::WriteTx& tx) {
      return spreadsheet::hydrate_sheet(ss.engine, tx.connection(), sheet_);
    });
    ASSERT_TRUE(h) << h.error().message();
  }

  // Passes the state alone; handle, services and spawner are null. A null st is allowed and is how
  // a test reaches the answer for unmanaged state.
  MarkupsAnswer send(state::AppState* st, std::string_view name, Payload payload) {
    auto responder = std::make_shared<MarkupsResponder>();
    MarkupsAnswer out;
    out.handled = dispatch::invoke_handler(DispatchContext{nullptr, st, nullptr, nullptr},
                                           CommandCall{std::string(name), std::move(payload), responder});
    out.count = static_cast<int>(responder->answers.size());
    // Without an answer, resolved stays false and json empty, which looks much like a rejection;
    // tests that expect a refusal therefore check count as well.
    if (!responder->answers.empty()) {
      out.resolved = responder->answers[0].resolved;
      out.json = responder->answers[0].json;
    }
    return out;
  }
  // A null st means app_ here, so a call without any state has to go through send.
  MarkupsAnswer call(std::string_view name, const std::string& args, state::AppState* st = nullptr) {
    auto v = base::json::parse(args);
    EXPECT_TRUE(v) << args;
    return send(st != nullptr ? st : &app_, name, v ? std::move(*v) : base::json::Value());
  }

  // Id of H1's live sheet, sent as activeSheetId when a reply should carry rows.
  std::string sheet_;
  state::AppState app_;
};

// Opens the JSON string but does not close it, so it serves as a prefix; a caller comparing the
// whole answer adds the description and the closing quote.
std::string invalid_prefix(std::string_view command, std::string_view key) {
  return "\"invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: ";
}

// The id and hash are inserted unescaped and must be plain text. For a and H1 it yields
// {"kind":"delete","id":"a","contentHash":"H1"}.
std::string delete_change(std::string_view id, std::string_view hash) {
  return R"({"kind":"delete","id":")" + std::string(id) + R"(","contentHash":")" + std::string(hash) + R"("})";
}

// The data field is itself JSON text inside a string, hence the backslashes kept by the raw
// literal. The line runs from 0 to x, so saving the same id with another x changes the stored
// markup: 36 and then 48 in the steps below.
std::string save_change(std::string_view id, std::string_view hash, int x) {
  return R"({"kind":"save","markup":{"id":")" + std::string(id) + R"(","contentHash":")" + std::string(hash) +
         R"(","page":0,"type":"line","data":"{\"type\":\"line\",\"p1\":{\"x\":0,\"y\":0},\"p2\":{\"x\":)" +
         std::to_string(x) + R"(,\"y\":0}}","createdAt":"t","updatedAt":"t"}})";
}

// Every key is read to its wire type in declared order; the first failure is
// the answer, a string naming that key, and no body runs.
TEST_F(DispatchMarkups, ArgumentsDecodeToTheirWireTypesInDeclaredOrder) {
  struct Case {
    const char* command;
    std::string args;
    const char* key;          // the key the rejection names
    // When left empty, find returns 0 and the check on it passes, so such a case tests the key
    // alone.
    const char* mentions = "";  // a fragment of the reader's description
  };
  // Several cases carry two faults to show which is named. With height "2" and wallThickness true
  // the answer names height; once height is 2 it names wallThickness. A null markupId is refused
  // because the key is required, data must be a string and not an object, and 2147483648 is one
  // too large for a 32-bit signed integer.
  const std::vector<Case> cases = {
      {"markups_apply_change", "{}", "change", "missing required key change"},
      {"markups_apply_change", R"({"change":{"kind":"move","id":"a","contentHash":"H1"}})", "change", "move"},
      {"markups_apply_change", R"({"change":{"id":"a","contentHash":"H1"}})", "change", "kind"},
      {"markups_apply_change", R"({"change":{"kind":"delete","id":"a"}})", "change", "contentHash"},
      {"markups_apply_change",
       R"({"change":{"kind":"save","markup":{"id":"n","contentHash":"H1","page":0,"type":"line","data":{},"createdAt":"t","updatedAt":"t"}}})",
       "change"},
      {"markups_apply_change", "{\"change\":" + delete_change("a", "H1") + ",\"activeSheetId\":5}", "activeSheetId"},
      {"markups_apply_changes", "{\"changes\":" + delete_change("a", "H1") + "}", "changes"},
      {"markups_apply_changes", R"({"changes":[{"kind":"bulk_measurements","contentHash":"H1"}]})", "changes",
       "entries"},
      {"markups_reconvert_units", R"({"target":1})", "target"},
      {"markup_extrusion_set", R"({"height":1})", "markupId", "missing required key markupId"},
      {"markup_extrusion_set", R"({"markupId":"a","height":"2","wallThickness":true})", "height"},
      {"markup_extrusion_set", R"({"markupId":"a","height":2,"wallThickness":true})", "wallThickness"},
      {"markups_measures", R"({"markupId":null})", "markupId"},
      {"layers_set_visible", R"({"name":"x","visible":"yes"})", "visible"},
      {"layers_reorder", R"({"names":["a",1]})", "names"},
      {"layers_rename", R"({"newName":"b"})", "oldName", "missing required key oldName"},
      {"layers_delete", R"({"name":"x","reassignTo":3})", "reassignTo"},
      {"page_scale_get", R"({"contentHash":"H1","page":"1"})", "page"},
      {"page_scale_get", R"({"contentHash":"H1","page":1.5})", "page"},
      {"page_scale_get", R"({"contentHash":"H1","page":2147483648})", "page"},
      {"page_scale_set", R"({"scale":{"contentHash":"H1","page":0,"ratio":48}})", "scale", "unit"},
      {"page_scale_set_all", R"({"contentHash":"H1","pageCount":2147483648,"ratio":1,"unit":"m"})", "pageCount"},
      {"page_scale_set_all", R"({"contentHash":"H1","pageCount":1,"ratio":"1","unit":"m"})", "ratio"},
      {"page_scales_restore", R"({"contentHash":"H1","entries":[{"page":0,"scale":{"ratio":"x","unit":"ft"}}]})",
       "entries"},
      {"page_dimensions_set", R"({"contentHash":"H1","pageCount":1.5,"dims":[]})", "pageCount"},
      {"page_dimensions_set", R"({"contentHash":"H1","pageCount":1,"dims":[{"page":0,"pageW":1}]})", "dims",
       "pageH"},
      {"versions_link", R"({"targetHash":"H1"})", "sourceHash", "missing required key sourceHash"},
      {"versions_reorder", R"({"documentId":"d1","orderedHashes":"H1"})", "orderedHashes"},
  };
  // Taken before the refused calls. One of them holds a valid delete of markup a beside a bad
  // activeSheetId, so a body that ran before all keys were read would show up as a missing row.
  const auto before = dump("SELECT id, data, markup_height FROM markups ORDER BY id");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    MarkupsAnswer a = call(c.command, c.args);
    ASSERT_TRUE(a.handled);
    ASSERT_EQ(a.count, 1);
    EXPECT_FALSE(a.resolved);
    EXPECT_TRUE(a.json.starts_with(invalid_prefix(c.command, c.key))) << a.json;
    EXPECT_NE(a.json.find(c.mentions), std::string::npos) << a.json;
  }
  EXPECT_EQ(dump("SELECT id, data, markup_height FROM markups ORDER BY id"), before);

  // The whole text is compared, since this refusal has no description from a value reader in it.
  MarkupsAnswer bytes = send(&app_, "markups_load", dispatch::RawBytes{1, 2});
  EXPECT_EQ(bytes.json, invalid_prefix("markups_load", "contentHash") +
                            "command markups_load expected a value for key contentHash but the IPC call used a "
                            "bytes payload\"");
}

// Reads answer in their wire form; refused writes answer the body's error
// object, never a string, and leave the file as it was.
TEST_F(DispatchMarkups, EachFamilyAnswersInItsWireForm) {
  struct Case {
    const char* command;
    const char* args;
    bool resolved;
    std::string expected;  // a prefix of the answer
  };
  // Builds the complete error object, closing brace included, so cases using it pin the full
  // message although the comparison is by prefix. The text must need no JSON escaping.
  const auto invalid = [](std::string_view text) {
    return R"({"code":"INVALID_ARGUMENT","message":"Invalid argument: )" + std::string(text) + "\"}";
  };
  // Expected texts often stop early on purpose: 1.219 leaves the later digits open, and ratio 48
  // also matches 48.0. The delete on H3 is refused because that drawing has no live sheet. The
  // versions of d1 come with position 2 first. The batch that deletes a and then carries bulk
  // measurements must be refused as a whole.
  const std::vector<Case> cases = {
      {"resolve_document_id", R"({"contentHash":"H2"})", true, R"("d1")"},
      {"resolve_document_id", R"({"contentHash":"nope"})", false,
       R"({"code":"DOCUMENT_NOT_FOUND","message":"Document not found for hash: nope"})"},
      {"versions_for_document", R"({"contentHash":"nope"})", false,
       R"({"code":"VERSION_NOT_FOUND","message":"No version found for hash: nope"})"},
      {"versions_for_document", R"({"contentHash":"H1"})", true,
       R"([{"contentHash":"H2","documentId":"d1","position":2,)"},
      {"versions_list_all", "{}", true, R"([{"contentHash":"H3","documentId":"d2",)"},
      {"versions_link", R"({"sourceHash":"H1","targetHash":"H2"})", false,
       R"({"code":"VERSIONS_LINK_SAME_DOCUMENT","message":"Versions already share a document: H1 and H2 already share document d1"})"},
      {"versions_unlink", R"({"contentHash":"H3"})", false,
       R"({"code":"VERSIONS_UNLINK_ONLY_VERSION","message":"Cannot unlink the only version of a document: H3"})"},
      {"versions_reorder", R"({"documentId":"d1","orderedHashes":["H1"]})", false,
       R"({"code":"VERSIONS_REORDER_INVALID_SET","message":"Reorder list does not match the document's versions: document d1 has 2 versions, reorder list has 1"})"},
      {"markups_load", R"({"contentHash":"H1"})", true, R"([{"id":"a","contentHash":"H1","page":0,"type":"line",)"},
      {"markups_load", R"({"contentHash":"H3"})", true, "[]"},
      {"markups_measures", R"({"markupId":"nope"})", true, R"({"height":null,"wallThickness":null,"measures":[]})"},
      {"markups_measures", R"({"markupId":"a"})", true,
       R"({"height":null,"wallThickness":null,"measures":[{"kind":"Length","quantity":1.219)"},
      {"markups_reconvert_units", R"({"target":"Metric"})", false,
       invalid("unit_system must be 'metric' or 'imperial', got 'Metric'")},
      {"markups_apply_change", R"({"change":{"kind":"delete","id":"zz","contentHash":"H3"}})", false,
       R"({"code":"WORKSHEET_NOT_FOUND",)"},
      {"markups_apply_changes",
       R"({"changes":[{"kind":"delete","id":"a","contentHash":"H1"},{"kind":"bulk_measurements","contentHash":"H1","entries":[]}]})",
       false, invalid("markups_apply_changes carries Save/Delete only")},
      {"layers_create", R"({"name":" Walls"})", false, invalid("layer name must not carry leading/trailing whitespace")},
      {"layers_set_visible", R"({"name":"  ","visible":false})", false, invalid("layer name must not be empty")},
      {"layers_rename", R"({"oldName":"Walls","newName":"Walls"})", false,
       invalid("rename target equals the current name")},
      {"layers_delete", R"({"name":"Walls","reassignTo":"Walls"})", false,
       invalid("cannot reassign a deleted layer's markups to itself")},
      {"layers_list", "{}", true, R"({"layers":[{"name":"Walls","position":2147483647,"visible":true,"count":1}],)"},
      {"page_scales_list", R"({"contentHash":"H1"})", true, R"([{"contentHash":"H1","page":0,"ratio":48)"},
      {"page_scale_get", R"({"contentHash":"H1","page":0})", true, R"({"contentHash":"H1","page":0,"ratio":48)"},
      {"page_scale_get", R"({"contentHash":"H1","page":5})", true, "null"},
      {"page_scales_restore", R"({"contentHash":"H1","entries":[]})", false,
       invalid("page_scales_restore entries must be non-empty")},
      {"page_scales_restore",
       R"({"contentHash":"H1","entries":[{"page":1,"scale":null},{"page":-1,"scale":null}]})", false,
       invalid("page_scales patch page must be >= 0")},
      {"page_dimensions_set", R"({"contentHash":"H1","pageCount":2,"dims":[{"page":0,"pageW":612,"pageH":792}]})",
       false, invalid("page_dimensions_set: expected 2 page row(s) to match page_count, got 1")},
      {"page_dimensions_list", R"({"contentHash":" "})", false,
       invalid("page_dimensions_list: content_hash must not be empty")},
      {"page_dimensions_list", R"({"contentHash":"H1"})", true, "[]"},
  };
  // Covers the refused link, unlink and reorder calls; the next snapshot does the same for the
  // refused scale restores.
  const auto before = dump("SELECT content_hash, document_id, position FROM versions ORDER BY content_hash");
  const auto scales_before = dump("SELECT * FROM page_scales ORDER BY page");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    MarkupsAnswer a = call(c.command, c.args);
    ASSERT_TRUE(a.handled);
    ASSERT_EQ(a.count, 1);
    EXPECT_EQ(a.resolved, c.resolved) << a.json;
    EXPECT_TRUE(a.json.starts_with(c.expected)) << a.json;
  }
  EXPECT_EQ(dump("SELECT content_hash, document_id, position FROM versions ORDER BY content_hash"), before);
  EXPECT_EQ(dump("SELECT * FROM page_scales ORDER BY page"), scales_before);
  // The delete of a stood first in the refused batch, so this row would be gone if changes were
  // applied one by one before the whole list was checked.
  EXPECT_EQ(count("SELECT COUNT(*) FROM markups WHERE id = 'a'"), 1);
}

// Refusals that need no project come before the state's runners: without a
// project they still name the argument, not the missing project.
TEST_F(DispatchMarkups, ArgumentChecksComeBeforeTheRunner) {
  // Never given a database, so whatever reaches the runner fails with NO_PROJECT_OPEN.
  state::AppState closed;
  struct Case {
    const char* command;
    const char* args;
    const char* code;
  };
  // The pairs show where the argument check ends. An empty contentHash is refused as an argument,
  // whereas H1 with pageCount 0 and no dims passes, as 0 rows match 0 pages, and then meets the
  // missing project. An empty list of changes also needs an open project.
  const Case cases[] = {
      {"markups_reconvert_units", R"({"target":"metrics"})", "INVALID_ARGUMENT"},
      {"page_scales_restore", R"({"contentHash":"H1","entries":[]})", "INVALID_ARGUMENT"},
      {"page_dimensions_set", R"({"contentHash":"","pageCount":0,"dims":[]})", "INVALID_ARGUMENT"},
      {"page_dimensions_list", R"({"contentHash":""})", "INVALID_ARGUMENT"},
      {"page_dimensions_set", R"({"contentHash":"H1","pageCount":0,"dims":[]})", "NO_PROJECT_OPEN"},
      {"page_dimensions_list", R"({"contentHash":"H1"})", "NO_PROJECT_OPEN"},
      {"markups_load", R"({"contentHash":"H1"})", "NO_PROJECT_OPEN"},
      {"layers_list", "{}", "NO_PROJECT_OPEN"},
      {"versions_list_all", "{}", "NO_PROJECT_OPEN"},
      {"markups_apply_changes", R"({"changes":[]})", "NO_PROJECT_OPEN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    MarkupsAnswer a = call(c.command, c.args, &closed);
    ASSERT_EQ(a.count, 1);
    EXPECT_FALSE(a.resolved);
    EXPECT_TRUE(a.json.starts_with(std::string(R"({"code":")") + c.code + "\"")) << a.json;
  }
  // No state object at all is a different failure from a closed project: the answer is a plain
  // string from the handler, not an error object with a code.
  MarkupsAnswer bare = send(nullptr, "layers_list", base::json::Object{});
  EXPECT_TRUE(bare.json.starts_with("\"state not managed for field `state` on command `layers_list`")) << bare.json;
}

// The parts of a markup reply that the steps compare; of the rows just their number is kept.
struct MarkupReply {
  std::optional<std::string> sheet_id;
  std::uint64_t world_epoch = 0;
  bool changed = false;
  std::size_t rows = 0;
};

// All four keys must be present in the reply. One with a value of the wrong type falls back to its
// default, and the comparison in the test then shows the difference where the default is not what
// was expected.
MarkupReply read_markup_reply(const std::string& json) {
  MarkupReply out;
  auto v = base::json::parse(json);
  EXPECT_TRUE(v && v->is_object()) << json;
  if (!v || !v->is_object()) return out;
  // The reply gives null when no sheet was asked for, which is read as an empty optional.
  out.sheet_id = base::json::from_value<std::optional<std::string>>(*v->find("sheetId")).value_or(std::nullopt);
  out.world_epoch = base::json::from_value<std::uint64_t>(*v->find("worldEpoch")).value_or(0);
  out.changed = base::json::from_value<bool>(*v->find("changed")).value_or(false);
  out.rows = base::json::from_value<base::json::Array>(*v->find("rows")).value_or(base::json::Array{}).size();
  return out;
}

// `changed`: always true for one change; for a batch and an extrusion, true
// exactly when something was stored. The world epoch moves with it.
TEST_F(DispatchMarkups, ChangedSaysWhetherStoredStateChanged) {
  struct Step {
    const char* command;
    std::string args;
    bool changed;
    // Held apart from changed because the two can differ: a single delete of an unknown markup
    // reports true while the epoch stays.
    bool epoch_moves;
    const char* stored = "";  // markup a's height|wall thickness after the step, when given
  };
  // Starts with a comma, so it can be added after another key and before the closing brace.
  const std::string shown = R"(,"activeSheetId":")" + sheet_ + "\"";
  // The steps build on each other and must stay in this order. Height 2.5 is stored, and sending
  // it again changes nothing. Adding thickness 0.2 is a change; height 0 without a thickness
  // clears both to NULL. After that, -1 and 0 also mean NULL, so nothing changes. Markup b is then
  // saved, altered and deleted.
  const std::vector<Step> steps = {
      {"markups_apply_change", "{\"change\":" + delete_change("ghost", "H1") + "}", true, false},
      {"markups_apply_changes", "{\"changes\":[" + delete_change("ghost", "H1") + "]" + shown + "}", false, false},
      {"markups_apply_changes", R"({"changes":[]})", false, false},
      {"markup_extrusion_set", R"({"markupId":"a","height":2.5)" + shown + "}", true, true, "2.5|NULL|"},
      {"markup_extrusion_set", R"({"markupId":"a","height":2.5,"wallThickness":null})", false, false, "2.5|NULL|"},
      {"markup_extrusion_set", R"({"markupId":"ghost","height":1})", false, false},
      {"markup_extrusion_set", R"({"markupId":"a","wallThickness":0.2,"height":2.5})", true, true, "2.5|0.2|"},
      {"markup_extrusion_set", R"({"markupId":"a","height":0})", true, true, "NULL|NULL|"},
      {"markup_extrusion_set", R"({"markupId":"a","height":-1,"wallThickness":0})", false, false, "NULL|NULL|"},
      {"markups_apply_change", "{\"change\":" + save_change("b", "H1", 36) + shown + "}", true, true},
      {"markups_apply_changes", "{\"changes\":[" + save_change("b", "H1", 48) + "]}", true, true},
      {"markups_apply_change", "{\"change\":" + delete_change("b", "H1") + "}", true, true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.command) + " " + s.args);
    // Read before each step, because earlier steps have already moved the epoch.
    const std::uint64_t before = app_.world_epoch();
    MarkupsAnswer a = call(s.command, s.args);
    ASSERT_TRUE(a.resolved) << a.json;
    const MarkupReply r = read_markup_reply(a.json);
    EXPECT_EQ(r.changed, s.changed);
    EXPECT_EQ(r.world_epoch, app_.world_epoch());
    EXPECT_EQ(r.world_epoch != before, s.epoch_moves);
    // Rows and the sheet id depend on the request, not on a change: the batch deleting ghost
    // stores nothing but still returns the rows of the sheet it names, while a real change without
    // activeSheetId returns none.
    const bool shows_sheet = s.args.find("activeSheetId") != std::string::npos;
    EXPECT_EQ(r.sheet_id, shows_sheet ? std::optional(sheet_) : std::nullopt);
    EXPECT_EQ(r.rows > 0, shows_sheet);
    // An empty stored text skips the check, for steps that are not about the extrusion of markup
    // a.
    if (*s.stored != '\0') {
      EXPECT_EQ(dump("SELECT markup_height, markup_wall_thickness FROM markups WHERE id = 'a'"),
                std::vector<std::string>{s.stored});
    }
  }
  // The last step deleted b, so neither of its two saves may leave a row behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM markups WHERE id = 'b'"), 0);
}

// A new markup saved on a drawing the project does not hold is refused
// naming that drawing's version; nothing is stored.
TEST_F(DispatchMarkups, ASaveOnAnUnknownDrawingNamesIt) {
  // The same save is sent once as a single change and once as a batch of one; both must give the
  // identical error.
  for (const std::string& args :
       {"{\"change\":" + save_change("z", "NOPE", 36) + "}", "{\"changes\":[" + save_change("z", "NOPE", 36) + "]}"}) {
    SCOPED_TRACE(args);
    // The outer key of the arguments tells which of the two commands they belong to.
    MarkupsAnswer a = call(args.starts_with("{\"change\"") ? "markups_apply_change" : "markups_apply_changes", args);
    EXPECT_FALSE(a.resolved);
    EXPECT_EQ(a.json, R"({"code":"VERSION_NOT_FOUND","message":"No version found for hash: NOPE"})");
    EXPECT_EQ(count("SELECT COUNT(*) FROM markups WHERE id = 'z'"), 0);
  }
}

// Writes through the handler reach the file and answer what the row says.
TEST_F(DispatchMarkups, WritesReachTheFileAndAnswerTheirResult) {
  MarkupsAnswer set = call("page_scale_set", R"({"scale":{"contentHash":"H1","page":1,"ratio":96,"unit":"m"}})");
  ASSERT_TRUE(set.resolved) << set.json;
  // The prior list holds the scales of H1 from before the write: page 0 is there, and page 1,
  // which this call adds, is not.
  EXPECT_EQ(set.json, R"({"worldEpoch":)" + std::to_string(app_.world_epoch()) +
                          R"(,"prior":[{"contentHash":"H1","page":0,"ratio":48.0,"unit":"ft"}]})");
  // H2 had no scales, so prior is empty. A pageCount of 2 writes pages 0 and 1, which appear as
  // two rows in the dump below.
  MarkupsAnswer all = call("page_scale_set_all", R"({"contentHash":"H2","pageCount":2,"ratio":10,"unit":"ft"})");
  ASSERT_TRUE(all.resolved) << all.json;
  EXPECT_TRUE(all.json.ends_with(R"(,"prior":[]})")) << all.json;
  // A null scale removes that page's row, which undoes the write to page 1 and leaves page 0
  // alone. The answer is the bare epoch number, not an object.
  MarkupsAnswer restore =
      call("page_scales_restore", R"({"contentHash":"H1","entries":[{"page":1,"scale":null}]})");
  ASSERT_TRUE(restore.resolved) << restore.json;
  EXPECT_EQ(restore.json, std::to_string(app_.world_epoch()));
  EXPECT_EQ(dump("SELECT content_hash, page, ratio, unit FROM page_scales ORDER BY content_hash, page"),
            (std::vector<std::string>{"H1|0|48.0|ft|", "H2|0|10.0|ft|", "H2|1|10.0|ft|"}));

  MarkupsAnswer dims = call("page_dimensions_set",
                            R"({"contentHash":"H1","pageCount":1,"dims":[{"page":0,"pageW":612,"pageH":792}]})");
  EXPECT_EQ(dims.json, "null");
  EXPECT_EQ(call("page_dimensions_list", R"({"contentHash":"H1"})").json,
            R"([{"page":0,"pageW":612.0,"pageH":792.0}])");
  // Storing the dimensions also sets the page count of the version, here to the 1 that was sent.
  EXPECT_EQ(count("SELECT page_count FROM versions WHERE content_hash = 'H1'"), 1);

  // The layer calls form one chain. Doors has to exist before it can be hidden and ordered, and
  // before Walls is renamed onto it.
  EXPECT_EQ(call("layers_create", R"({"name":"Doors"})").json, "null");
  EXPECT_EQ(call("layers_set_visible", R"({"name":"Doors","visible":false})").json, "null");
  EXPECT_EQ(call("layers_reorder", R"({"names":["Walls","Doors"]})").json, "null");
  // The new name is already taken by Doors, and the call still succeeds: the one markup of Walls
  // moves over, so one row on H1 changes.
  EXPECT_EQ(call("layers_rename", R"({"oldName":"Walls","newName":"Doors"})").json,
            R"({"rowsChanged":1,"affectedHashes":["H1"]})");
  // No reassignTo is given, yet the markup is kept: the next call still finds one row to change
  // and puts it on the Default layer.
  EXPECT_EQ(call("layers_delete", R"({"name":"Doors"})").json, R"({"rowsChanged":1,"affectedHashes":["H1"]})");
  EXPECT_EQ(call("layers_normalize_default", "{}").json, R"({"rowsChanged":1,"affectedHashes":["H1"]})");
  EXPECT_TRUE(call("layers_list", "{}").json.starts_with(R"({"layers":[{"name":"Default","position":0,)"));

  MarkupsAnswer reconvert = call("markups_reconvert_units", R"({"target":"imperial"})");
  ASSERT_TRUE(reconvert.resolved) << reconvert.json;
  EXPECT_TRUE(reconvert.json.starts_with(R"({"converted":)")) << reconvert.json;
  // The only scale in m went with the restore above, so the stored scales were in ft already and
  // must still be so after converting to imperial.
  EXPECT_EQ(dump("SELECT DISTINCT unit FROM page_scales"), std::vector<std::string>{"ft|"});

  // H2 leaves d1, then joins the document of H3. The reorder has to list all versions of d2, which
  // are H2 and H3 by now, and numbers them from 1 in the order given; H1 stays alone in d1 at
  // position 1.
  EXPECT_EQ(call("versions_unlink", R"({"contentHash":"H2"})").json, "null");
  EXPECT_EQ(call("versions_link", R"({"sourceHash":"H2","targetHash":"H3"})").json, "null");
  EXPECT_EQ(call("versions_reorder", R"({"documentId":"d2","orderedHashes":["H2","H3"]})").json, "null");
  EXPECT_EQ(dump("SELECT content_hash, document_id, position FROM versions ORDER BY content_hash"),
            (std::vector<std::string>{"H1|d1|1|", "H2|d2|1|", "H3|d2|2|"}));
}

}  // namespace
}  // namespace qw::app::dispatch_markups_test
