// Property schemas, field definitions and field values through the invoke
// handler: each command's keys reach its body, its answer has the wire shape,
// and what moves after a write (schema epoch and known meta keys, the field
// follow-up with the duplicate-key cache and the world epoch) moves only after
// a successful one.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "base/sqlite.hpp"
#include "base/try.hpp"
#include "quarrow/db/write_tx.hpp"
#include "quarrow/state/app_state.hpp"
#include "quarrow/state/spreadsheet.hpp"
#include "tests/quarrow/support/dispatch_harness.hpp"

namespace qw::app::dispatch_fields_test {
namespace {

using test_support::command_error_json;
using test_support::DispatchAnswer;

// One call and what it must do. `want` is the whole answer, or its beginning
// when `prefix`.
struct FieldsStep {
  std::string command;
  std::string args;
  bool resolved;
  std::string want;
  bool prefix = false;
  int epoch_delta = 0;  // schema epoch for schema commands, world epoch for field commands
};

std::string invalid_argument(std::string_view detail) {
  return command_error_json("INVALID_ARGUMENT", "Invalid argument: " + std::string(detail));
}

class DispatchFields : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(h.open_project()); }

  // Entries the writes may clear: a meta-key entry and a duplicate-key entry.
  void seed_caches() {
    auto& caches = h.state.caches();
    caches.extend_known_meta_keys("h1", h.state.schema_epoch().load(), {"k"});
    ASSERT_TRUE(caches.store_dup_key_cache("s1", "c1", std::make_shared<const state::DupKeyGroups>(),
                                           caches.dup_key_generation()));
  }
  bool meta_keys_kept() { return h.state.caches().known_meta_keys_for("h1").has_value(); }
  bool dup_keys_kept() { return h.state.caches().dup_key_cache_for("s1", "c1") != nullptr; }

  void check_answer(const FieldsStep& s, const DispatchAnswer& got) {
    EXPECT_EQ(got.resolved, s.resolved) << got.json;
    if (s.prefix) {
      EXPECT_TRUE(got.json.starts_with(s.want)) << got.json;
    } else {
      EXPECT_EQ(got.json, s.want);
    }
  }

  void exec(const std::string& sql) {
    // In a transaction, as the project connection takes no change outside one.
    auto r = h.state.with_db_write([&](db::WriteTx& tx) -> QwResult<void> {
      QW_TRY(tx.connection().execute(sql));
      return {};
    });
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  }

  std::string id_of(const DispatchAnswer& a) {
    auto v = base::json::parse(a.json);
    if (!v || v->find("id") == nullptr) return "<no id in " + a.json + ">";
    return v->find("id")->as_string();
  }

  test_support::DispatchHarness h;
};

TEST_F(DispatchFields, SchemaWritesMoveTheSchemaEpochAndClearKnownMetaKeysOnlyOnSuccess) {
  const DispatchAnswer a = h.call("property_schemas_create", R"({"label":"A","schemaType":"text","options":[]})");
  const DispatchAnswer b = h.call("property_schemas_create", R"({"label":"B","schemaType":"select","options":["x"]})");
  ASSERT_TRUE(a.resolved && b.resolved) << a.json << b.json;
  const std::string ida = id_of(a);
  const std::string idb = id_of(b);
  ASSERT_EQ(ida.size(), 36u);
  EXPECT_EQ(a.json, fmt::format(R"({{"id":"{}","label":"A","type":"text","options":[],"position":0}})", ida));
  EXPECT_EQ(b.json, fmt::format(R"({{"id":"{}","label":"B","type":"select","options":["x"],"position":1}})", idb));

  const std::vector<FieldsStep> steps = {
      {"property_schemas_create", R"({"label":"   ","schemaType":"text","options":[]})", false,
       invalid_argument("label must not be empty")},
      {"property_schemas_create", R"({"label":"C","schemaType":"bool","options":[]})", false,
       invalid_argument("invalid property schema type: bool")},
      {"property_schemas_create", R"({"label":"C","schemaType":"text","options":"x"})", false,
       "\"invalid args `options` for command `property_schemas_create`: ", true},
      {"property_schemas_update",
       fmt::format(R"({{"id":"{}","label":"A2","schemaType":"select","options":["x","y"]}})", ida), true,
       fmt::format(R"({{"id":"{}","label":"A2","type":"select","options":["x","y"],"position":0}})", ida), false, 1},
      {"property_schemas_update", R"({"id":"nope","label":"A2","schemaType":"text","options":[]})", false,
       command_error_json("SCHEMA_NOT_FOUND", "Property schema not found: nope")},
      // Already present: nothing written, still a write.
      {"property_schemas_add_option", fmt::format(R"({{"id":"{}","option":"x"}})", ida), true, "null", false, 1},
      {"property_schemas_add_option", R"({"id":"nope","option":"x"})", false,
       command_error_json("SCHEMA_NOT_FOUND", "Property schema not found: nope")},
      {"property_schemas_reorder", fmt::format(R"({{"ids":["{}","{}"]}})", idb, ida), true, "null", false, 1},
      {"property_schemas_reorder", fmt::format(R"({{"ids":["{}","nope"]}})", ida), false,
       command_error_json("SCHEMA_NOT_FOUND", "Property schema not found: nope")},
      {"property_schemas_reorder", R"({"ids":[]})", true, "null", false, 1},
      {"property_schemas_delete", R"({"id":"nope"})", false,
       command_error_json("SCHEMA_NOT_FOUND", "Property schema not found: nope")},
      {"property_schemas_delete", fmt::format(R"({{"id":"{}"}})", idb), true, "null", false, 1},
      {"property_schemas_meta_keys", R"({"contentHash":"unknown"})", true, "[]"},
      {"property_schemas_list", "{}", true,
       fmt::format(R"([{{"id":"{}","label":"A2","type":"select","options":["x","y"],"position":1}}])", ida)},
  };
  for (const FieldsStep& s : steps) {
    SCOPED_TRACE(s.command + " " + s.args);
    seed_caches();
    const auto schema_before = h.state.schema_epoch().load();
    const auto world_before = h.state.world_epoch();
    check_answer(s, h.call(s.command, s.args));
    EXPECT_EQ(h.state.schema_epoch().load(), schema_before + s.epoch_delta);
    EXPECT_EQ(meta_keys_kept(), s.epoch_delta == 0);
    EXPECT_EQ(h.state.world_epoch(), world_before);
    EXPECT_TRUE(dup_keys_kept());
  }
}

TEST_F(DispatchFields, FieldWritesRunTheFollowUpAndBumpTheWorldEpochOnlyOnSuccess) {
  exec("INSERT INTO documents (id, display_name) VALUES ('d1', 'd1')");
  exec("INSERT INTO versions (content_hash, document_id, created_at) VALUES ('v1', 'd1', 'now')");

  const std::vector<FieldsStep> steps = {
      {"field_defs_create", R"({"key":"zone","label":"Zone","fieldType":"text","options":[],"scope":"document"})", true,
       R"({"id":")", true, 1},
      // Blanks are a label here; only the empty text is refused.
      {"field_defs_create", R"({"key":"room","label":"   ","fieldType":"select","options":["a"],"scope":"version"})",
       true, R"({"id":")", true, 1},
      {"field_defs_create", R"({"key":"","label":"L","fieldType":"text","options":[],"scope":"document"})", false,
       invalid_argument("key must not be empty")},
      {"field_defs_create", R"({"key":"k","label":"L","fieldType":"colour","options":[],"scope":"document"})", false,
       invalid_argument("invalid field type: colour")},
      {"field_defs_create", R"({"key":"k","label":"L","fieldType":"text","options":[],"scope":"page"})", false,
       invalid_argument("invalid field scope: page")},
      {"field_defs_create", R"({"key":"zone","label":"L","fieldType":"text","options":[],"scope":"document"})", false,
       R"({"code":"DATABASE_ERROR","message":"Database error: )", true},
      {"field_defs_update", R"({"key":"zone","label":"Z","fieldType":"number","options":["1"]})", true, R"({"id":")",
       true, 1},
      {"field_defs_update", R"({"key":"nope","label":"Z","fieldType":"number","options":[]})", false,
       command_error_json("FIELD_DEF_NOT_FOUND", "Field definition not found: nope")},
      // No type check: a number on a number field, as on any other.
      {"fields_set", R"({"scope":"document","targetId":"d1","key":"zone","valueJson":"42"})", true, "null", false, 1},
      {"fields_get", R"({"scope":"document","targetId":"d1"})", true, R"("{\"zone\":42}")"},
      {"fields_set", R"({"scope":"version","targetId":"v1","key":"zone","valueJson":"1"})", false,
       invalid_argument("field zone is scope document, not version")},
      {"fields_set", R"({"scope":"document","targetId":"d1","key":"zone","valueJson":"{"})", false,
       R"({"code":"SERIALIZE_ERROR","message":"Serialization error: )", true},
      {"fields_set", R"({"scope":"document","targetId":"nope","key":"zone","valueJson":"1"})", false,
       command_error_json("DOCUMENT_NOT_FOUND", "Document not found for hash: nope")},
      {"fields_get", R"({"scope":"page","targetId":"d1"})", false, invalid_argument("invalid field scope: page")},
      {"fields_get", R"({"scope":"version","targetId":"nope"})", false,
       command_error_json("VERSION_NOT_FOUND", "No version found for hash: nope")},
      {"field_defs_update_key", R"({"oldKey":"zone","newKey":"area"})", true, R"({"id":")", true, 1},
      {"fields_get", R"({"scope":"document","targetId":"d1"})", true, R"("{\"area\":42}")"},
      {"field_defs_update_key", R"({"oldKey":"area","newKey":"area"})", true, R"({"id":")", true, 1},
      {"field_defs_update_key", R"({"oldKey":"area","newKey":""})", false,
       invalid_argument("new_key must not be empty")},
      {"field_defs_update_key", R"({"oldKey":"area","newKey":"room"})", false,
       invalid_argument("key room is already in use")},
      {"field_defs_has_values", R"({"key":"area"})", true, "true"},
      {"field_defs_has_values", R"({"key":"nope"})", true, "false"},
      {"field_defs_reorder", R"({"keys":["room","area"]})", true, "null"},
      {"field_defs_reorder", R"({"keys":["nope"]})", false,
       command_error_json("FIELD_DEF_NOT_FOUND", "Field definition not found: nope")},
      {"field_defs_flip_scope", R"({"key":"area","newScope":"document"})", false,
       invalid_argument("field area is already in scope document")},
      {"field_defs_flip_scope", R"({"key":"area","newScope":"pages"})", false,
       invalid_argument("invalid field scope: pages")},
      {"field_defs_flip_scope", R"({"key":"area","newScope":"version"})", true, "null", false, 1},
      {"fields_get", R"({"scope":"version","targetId":"v1"})", true, R"("{\"area\":42}")"},
      {"fields_get", R"({"scope":"document","targetId":"d1"})", true, R"("{}")"},
      {"fields_set", R"({"scope":"version","targetId":"v1","key":"area","valueJson":null})", true, "null", false, 1},
      {"fields_get", R"({"scope":"version","targetId":"v1"})", true, R"("{}")"},
      {"field_defs_delete", R"({"key":"area"})", true, "null", false, 1},
      {"field_defs_delete", R"({"key":"area"})", false,
       command_error_json("FIELD_DEF_NOT_FOUND", "Field definition not found: area")},
      {"field_defs_list", "{}", true, R"([{"id":")", true},
  };
  for (const FieldsStep& s : steps) {
    SCOPED_TRACE(s.command + " " + s.args);
    seed_caches();
    const auto world_before = h.state.world_epoch();
    const auto schema_before = h.state.schema_epoch().load();
    check_answer(s, h.call(s.command, s.args));
    EXPECT_EQ(h.state.world_epoch(), world_before + s.epoch_delta);
    EXPECT_EQ(dup_keys_kept(), s.epoch_delta == 0);
    EXPECT_EQ(h.state.schema_epoch().load(), schema_before);
    EXPECT_TRUE(meta_keys_kept());
  }
  const DispatchAnswer list = h.call("field_defs_list", "{}");
  EXPECT_NE(list.json.find(R"("key":"room","label":"   ","type":"select","options":["a"])"), std::string::npos)
      << list.json;
  EXPECT_EQ(list.json.find(R"("key":"area")"), std::string::npos) << list.json;
}

// The value is read before the project is asked for.
TEST_F(DispatchFields, FieldsSetParsesItsValueBeforeAnyLock) {
  ASSERT_TRUE(commands::project_close(h.state));
  struct ValueCase {
    const char* value_json;
    std::string want_prefix;
  };
  const ValueCase cases[] = {
      {R"("{")", R"({"code":"SERIALIZE_ERROR","message":"Serialization error: )"},
      {R"("42")", command_error_json("NO_PROJECT_OPEN", "No project is open")},
      {"null", command_error_json("NO_PROJECT_OPEN", "No project is open")},
  };
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.value_json);
    const DispatchAnswer got = h.call(
        "fields_set", fmt::format(R"({{"scope":"document","targetId":"d1","key":"k","valueJson":{}}})", c.value_json));
    EXPECT_FALSE(got.resolved);
    EXPECT_TRUE(got.json.starts_with(c.want_prefix)) << got.json;
  }
}

// A follow-up that cannot take the engine lock is logged once per key and
// swallowed: the committed write answers, the cache and the epoch still move.
// A key change is the exception: it and its follow-up are one write.
TEST_F(DispatchFields, FollowUpFailureIsLoggedAndSwallowed) {
  try {
    (void)h.state.with_spreadsheet_mut(
        [](state::Spreadsheet&) -> QwResult<void> { throw std::runtime_error("engine fault"); });
  } catch (const std::runtime_error&) {
  }
  base::log::ScopedTestSink log;
  const std::string line =
      "ERROR quarrow_lib::commands::field_definitions: field-defs cascade trigger failed (SQL committed, scoped "
      "readers stale): Internal lock poisoned — project must be reopened";
  const auto follow_up_lines = [&] {
    const auto lines = log.lines();
    return std::count(lines.begin(), lines.end(), line);
  };

  seed_caches();
  const auto world_before = h.state.world_epoch();
  const DispatchAnswer created = h.call(
      "field_defs_create", R"({"key":"zone","label":"Zone","fieldType":"text","options":[],"scope":"document"})");
  EXPECT_TRUE(created.resolved) << created.json;
  EXPECT_EQ(follow_up_lines(), 1);
  EXPECT_EQ(h.state.world_epoch(), world_before + 1);
  EXPECT_FALSE(dup_keys_kept());

  // A key change runs its follow-up in its own write: without the engine
  // lock it is refused whole, the old key kept and nothing logged as stale.
  seed_caches();
  const DispatchAnswer renamed = h.call("field_defs_update_key", R"({"oldKey":"zone","newKey":"area"})");
  EXPECT_FALSE(renamed.resolved) << renamed.json;
  EXPECT_NE(renamed.json.find("LOCK_POISONED"), std::string::npos) << renamed.json;
  EXPECT_EQ(follow_up_lines(), 1);
  EXPECT_EQ(h.state.world_epoch(), world_before + 1);
  EXPECT_TRUE(dup_keys_kept());
  const DispatchAnswer listed = h.call("field_defs_list", "{}");
  EXPECT_NE(listed.json.find(R"("key":"zone")"), std::string::npos) << listed.json;
  EXPECT_EQ(listed.json.find(R"("key":"area")"), std::string::npos) << listed.json;
}

}  // namespace
}  // namespace qw::app::dispatch_fields_test
