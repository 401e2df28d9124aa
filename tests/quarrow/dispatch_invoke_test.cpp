// The invoke handler and the command table: exact name matching, decoding by
// key with its failure texts, the three answer shapes, and the hand-off of the
// asynchronous commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/json/value.hpp"
#include "quarrow/commands/app_handle.hpp"
#include "quarrow/commands/project.hpp"
#include "quarrow/dispatch/invoke.hpp"
#include "quarrow/dispatch/table.hpp"
#include "quarrow/state/app_state.hpp"
#include "tests/quarrow/support/dispatch_harness.hpp"
#include "tests/quarrow/support/event_recorder.hpp"
#include "tests/quarrow/support/state_fakes.hpp"
#include "tests/quarrow/support/temp_dir.hpp"

namespace qw::app::dispatch {
namespace {

// Keeps each answer in arrival order with its outcome, so a test can check both how often a call
// was answered and what it said. The vector has no lock: call_with reads it after the runtime's
// pools have gone idle, and a test that reads while a command may still be running uses
// LockedAnswers instead.
struct DispatchAnswers final : Responder {
  struct Answer {
    bool resolved;
    std::string json;
  };
  void resolve(std::string json) override { answers.push_back({true, std::move(json)}); }
  void reject(std::string json) override { answers.push_back({false, std::move(json)}); }
  std::vector<Answer> answers;
};

// Records targets instead of opening anything. With throw_on_open set, open throws before
// recording, which gives the tests a body that ends in an exception rather than in a returned
// error.
class DispatchOpener final : public commands::SystemOpener {
 public:
  std::expected<void, std::string> open(std::string_view target) override {
    if (throw_on_open) throw std::runtime_error("opener fault");
    opened.emplace_back(target);
    return {};
  }
  bool throw_on_open = false;
  std::vector<std::string> opened;
};

// Answers the same folder for app data and logs. That path is empty until SetUp fills it, so
// nothing may ask for a directory before then.
class DispatchHandle final : public commands::AppHandle {
 public:
  EventSink& events() override { return events_; }
  std::expected<std::filesystem::path, std::string> app_data_dir() override { return dir; }
  std::expected<std::filesystem::path, std::string> log_dir() override { return dir; }
  commands::SystemOpener& opener() override { return opener_; }
  commands::AppIdentity identity() override { return {}; }
  commands::AppRuntime& runtime() override { return runtime_; }

  std::filesystem::path dir;
  DispatchOpener opener_;
  test_support::EventRecorder events_;
  commands::AppRuntime runtime_;
};

// Keeps recognition apart from the result: an unknown name leaves handled false and answers empty,
// while a failed command is handled and carries one rejection.
struct Outcome {
  bool handled = false;
  std::vector<DispatchAnswers::Answer> answers;
};

class DispatchInvoke : public ::testing::Test {
 protected:
  void SetUp() override { handle_.dir = dir_.path(); }
  // Closes the project while the fixture's folder and state still exist, since members are
  // destroyed after TearDown. The result is dropped because some tests open no project.
  void TearDown() override { (void)commands::project_close(state_); }

  // Built afresh for each call, so a test that sets spawner_ changes how the calls after it are
  // run.
  DispatchContext context() { return DispatchContext{&handle_, &state_, &services_, spawner_}; }

  // Runs one call to its end and returns what was answered. The queue is drained before the pools
  // are waited for, because a queued task may itself hand work to them. A test that needs the
  // moment between hand-off and answer must call invoke_handler directly.
  Outcome call_with(const DispatchContext& ctx, std::string_view name, Payload payload) {
    auto responder = std::make_shared<DispatchAnswers>();
    Outcome out;
    out.handled = invoke_handler(ctx, CommandCall{std::string(name), std::move(payload), responder});
    if (spawner_ != nullptr) queue_.run_all();
    // An asynchronous command answers from the runtime's threads.
    handle_.runtime_.workers().wait_idle();
    handle_.runtime_.long_commands().wait_idle();
    handle_.runtime_.blocking().wait_idle();
    handle_.runtime_.picked_file_checks().wait_idle();
    // Copied after the waits above, so no pool thread is still appending to the unlocked vector.
    out.answers = responder->answers;
    return out;
  }
  // Text that does not parse is reported as a test failure and replaced by a default value, so the
  // empty parse result is never dereferenced.
  Outcome call(std::string_view name, std::string_view args) {
    auto v = base::json::parse(args);
    EXPECT_TRUE(v) << args;
    return call_with(context(), name, v ? std::move(*v) : base::json::Value());
  }
  // Creates the project in state_, the same object that context() passes on, so later calls in the
  // test find it open.
  bool open_project() {
    return commands::project_create(state_, services_, (dir_.path() / "p.qw").string(), "P").has_value();
  }

  // Declared first and therefore destroyed last: the state and the handle, which work inside this
  // folder, are gone before it is.
  test_support::TempDir dir_;
  state::AppState state_;
  test_support::FakeServices services_;
  DispatchHandle handle_;
  test_support::QueuedSpawner queue_;
  // Null by default. Pointing it at queue_ makes asynchronous commands wait there as tasks until
  // run_all.
  TaskSpawner* spawner_ = nullptr;
};

// A macro rather than a function, so that a failure is reported at the line using it. The first
// argument is evaluated again when the check fails, so it should have no side effects.
#define EXPECT_STARTS(got, want) EXPECT_TRUE(std::string_view(got).starts_with(want)) << (got)

// Builds the whole JSON string, surrounding quotes included. The parts go in unescaped, so this
// equals the real answer just while they hold no character that JSON escapes. With an empty rest,
// the result still ends in a closing quote, which a prefix comparison has to cut off.
std::string invalid(std::string_view cmd, std::string_view key, std::string_view rest) {
  return "\"invalid args `" + std::string(key) + "` for command `" + std::string(cmd) + "`: " + std::string(rest) +
         "\"";
}

TEST_F(DispatchInvoke, NamesMatchExactlyAndUnknownNamesStayUnanswered) {
  Outcome hi = call("ping", R"({"message":"hi"})");
  ASSERT_TRUE(hi.handled);
  ASSERT_EQ(hi.answers.size(), 1u);
  EXPECT_TRUE(hi.answers[0].resolved);
  EXPECT_EQ(hi.answers[0].json, "\"pong: hi\"");
  EXPECT_EQ(call("ping", R"({"message":""})").answers.at(0).json, "\"pong: \"");

  // Each name differs from ping in one way: case, a space on either side, a letter too few or too
  // many, nothing at all, or a prefix. A lookup that trimmed, folded case or matched prefixes
  // would handle one of them.
  for (const char* name : {"PING", "ping ", " ping", "pin", "pingg", "", "plugin:ping"}) {
    Outcome o = call(name, R"({"message":"hi"})");
    EXPECT_FALSE(o.handled) << name;
    EXPECT_TRUE(o.answers.empty()) << name;
  }
  // The name is put into the text as it was sent; its trailing space is why two spaces stand
  // before "not found".
  EXPECT_EQ(not_found_text("ping "), "Command ping  not found");
  EXPECT_EQ(find_command("worksheet_rows_add")->name, "worksheet_rows_add");
}

// Decoding failures are strings; the first failing key is the one named.
TEST_F(DispatchInvoke, DecodingFailuresNameTheFirstFailingKey) {
  struct Case {
    const char* command;
    const char* args;
    std::string expected;  // whole rejection, or a prefix when `prefix`
    bool prefix = false;
  };
  // Keys are matched in camel case, so file_path counts as absent, and an array has no keys at
  // all. For sources_ignore_add the declared order decides: sourceId is named first, and kind once
  // sourceId is present. The numeric cases sit just past a limit: 2147483648 is one above the
  // largest 32-bit signed integer, and 256 is one above the largest byte.
  const std::vector<Case> cases = {
      {"ping", "{}", invalid("ping", "message", "command ping missing required key message")},
      {"ping", "[]", invalid("ping", "message", "command ping missing required key message")},
      {"ping", R"({"message":5})", invalid("ping", "message", "").substr(0, 40), true},
      {"project_open", R"({"file_path":"/x.qw"})",
       invalid("project_open", "filePath", "command project_open missing required key filePath")},
      {"sources_ignore_add", R"({"relativePath":"a"})",
       invalid("sources_ignore_add", "sourceId", "command sources_ignore_add missing required key sourceId")},
      {"sources_ignore_add", R"({"sourceId":"s","relativePath":"a"})",
       invalid("sources_ignore_add", "kind", "command sources_ignore_add missing required key kind")},
      {"worksheet_rows_add", "{}",
       invalid("worksheet_rows_add", "worksheetId", "command worksheet_rows_add missing required key worksheetId")},
      {"sources_ignore_remove", R"({"ignoredPathId":"1"})", invalid("sources_ignore_remove", "ignoredPathId", ""),
       true},
      {"sources_ignore_remove", R"({"ignoredPathId":1.5})", invalid("sources_ignore_remove", "ignoredPathId", ""),
       true},
      {"sources_ignore_remove", R"({"ignoredPathId":2147483648})",
       invalid("sources_ignore_remove", "ignoredPathId", ""), true},
      {"mcp_activity_feed_list", R"({"limit":-1})", invalid("mcp_activity_feed_list", "limit", ""), true},
      {"media_import_bytes", R"({"bytes":[1,256]})", invalid("media_import_bytes", "bytes", ""), true},
      {"file_graph_search", R"({"query":"q","filters":{"a":1}})", invalid("file_graph_search", "filters", ""),
       true},
      {"markups_apply_change", R"({"change":5})", invalid("markups_apply_change", "change", ""), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    Outcome o = call(c.command, c.args);
    ASSERT_TRUE(o.handled);
    ASSERT_EQ(o.answers.size(), 1u);
    EXPECT_FALSE(o.answers[0].resolved);
    const std::string& got = o.answers[0].json;
    if (c.prefix) {
      const std::string want = c.expected.substr(0, c.expected.size() - 1);  // without the closing quote
      EXPECT_EQ(got.substr(0, want.size()), want);
      // An answer with an empty description would be want plus the closing quote. For
      // sources_ignore_remove, want has 67 characters, so 68 would mean no description and the
      // answer must be longer.
      EXPECT_GT(got.size(), want.size() + 1) << "the reader's description is missing";
    } else {
      EXPECT_EQ(got, c.expected);
    }
  }
}

// A raw byte body has no keys to look up, so the refusal has its own text, different from the one
// for a missing key.
TEST_F(DispatchInvoke, BytesPayloadFailsForEveryArgument) {
  Outcome o = call_with(context(), "ping", RawBytes{1, 2, 3});
  ASSERT_EQ(o.answers.size(), 1u);
  EXPECT_EQ(o.answers[0].json,
            invalid("ping", "message",
                    "command ping expected a value for key message but the IPC call used a bytes payload"));
  // Also for an optional one.
  Outcome feed = call_with(context(), "mcp_activity_feed_list", RawBytes{});
  // The body here is empty, yet it is still refused: the kind of payload decides, not its length.
  ASSERT_EQ(feed.answers.size(), 1u);
  EXPECT_NE(feed.answers[0].json.find("used a bytes payload"), std::string::npos);
}

// Past decoding the body runs: its failure is an object, never a string.
TEST_F(DispatchInvoke, ArgumentsThatDecodeReachTheBody) {
  // No project open: each of these ran its body, which failed on the state.
  for (const char* args : {R"({"path":"/nowhere","kind":"folder"})", R"({"path":"/nowhere","kind":"folder","label":null})"}) {
    // A label left out and a label of null both decode, so the two calls reach the body and get
    // the same kind of error object.
    Outcome o = call("sources_add", args);
    ASSERT_EQ(o.answers.size(), 1u);
    EXPECT_FALSE(o.answers[0].resolved);
    EXPECT_STARTS(o.answers[0].json, R"({"code")") << o.answers[0].json;
  }
  // The undeclared key other is ignored. PROJECT_NOT_FOUND can come only from the body, which
  // shows that filePath was decoded.
  Outcome extra = call("project_open", R"({"filePath":"/nowhere/x.qw","other":1})");
  ASSERT_EQ(extra.answers.size(), 1u);
  EXPECT_STARTS(extra.answers[0].json, R"({"code":"PROJECT_NOT_FOUND","m)");

  // Having no project open is a normal result for this command, so it resolves with null instead
  // of rejecting.
  Outcome current = call("project_current", "{}");
  ASSERT_EQ(current.answers.size(), 1u);
  EXPECT_TRUE(current.answers[0].resolved);
  EXPECT_EQ(current.answers[0].json, "null");

  // With a project open, the next failure is about the source that was asked for, no longer about
  // the project.
  ASSERT_TRUE(open_project());
  Outcome removed = call("sources_remove", R"({"sourceId":"no-such-id"})");
  ASSERT_EQ(removed.answers.size(), 1u);
  EXPECT_FALSE(removed.answers[0].resolved);
  EXPECT_STARTS(removed.answers[0].json, R"({"code":"SOURCE_NOT_FOUND",)");

  Outcome set = call("project_setting_set", R"({"key":"k","value":"v"})");
  ASSERT_EQ(set.answers.size(), 1u);
  EXPECT_TRUE(set.answers[0].resolved);
  EXPECT_EQ(call("project_setting_get", R"({"key":"k"})").answers.at(0).json, "\"v\"");
}

TEST_F(DispatchInvoke, MissingStateIsNamedAndPingNeedsNone) {
  // The handle stays, because call_with still waits on its runtime; the state, services and
  // spawner are null. A command that takes the state must be refused with a string before its body
  // runs, while ping takes none and still answers.
  DispatchContext bare{&handle_, nullptr, nullptr, nullptr};
  Outcome o = call_with(bare, "sources_list", base::json::Object{});
  ASSERT_EQ(o.answers.size(), 1u);
  EXPECT_STARTS(o.answers[0].json, "\"state not managed for field `state` on command `sources_list`. You");
  Outcome p = call_with(bare, "ping", base::json::Object{{"message", "x"}});
  EXPECT_EQ(p.answers.at(0).json, "\"pong: x\"");
}

// An exception escaping a body still answers the call once, naming it.
TEST_F(DispatchInvoke, ThrowingBodyIsAnsweredAsIoNamingTheCommand) {
  handle_.opener_.throw_on_open = true;
  Outcome o = call("open_external_url", R"({"url":"https://example.com"})");
  ASSERT_EQ(o.answers.size(), 1u);
  EXPECT_FALSE(o.answers[0].resolved);
  EXPECT_STARTS(o.answers[0].json, R"({"code":"IO_ERROR")");
  // The opener's own message does not contain the command's name, so finding it shows that the
  // handler added it while turning the exception into an answer.
  EXPECT_NE(o.answers[0].json.find("open_external_url"), std::string::npos);
}

TEST_F(DispatchInvoke, AsyncCommandsReturnBeforeDecoding) {
  spawner_ = &queue_;
  auto responder = std::make_shared<DispatchAnswers>();
  // Called directly because call would drain the queue at once. The call counts as handled
  // although callId is missing: the arguments are read when the task runs, so the rejection
  // appears after run_all and not before.
  ASSERT_TRUE(invoke_handler(context(), CommandCall{"cancel_solve", base::json::Object{}, responder}));
  EXPECT_TRUE(responder->answers.empty());
  ASSERT_EQ(queue_.tasks.size(), 1u);
  queue_.run_all();
  ASSERT_EQ(responder->answers.size(), 1u);
  EXPECT_EQ(responder->answers[0].json,
            invalid("cancel_solve", "callId", "command cancel_solve missing required key callId"));
  // A sync command is never queued.
  EXPECT_EQ(call("ping", R"({"message":"a"})").answers.at(0).json, "\"pong: a\"");
  EXPECT_TRUE(queue_.tasks.empty());
}

// Answers collected from the thread a command ran on.
struct LockedAnswers final : Responder {
  void resolve(std::string json) override { add(true, std::move(json)); }
  void reject(std::string json) override { add(false, std::move(json)); }
  void add(bool resolved, std::string json) {
    const std::lock_guard lock(m);
    answers.push_back({resolved, std::move(json)});
  }
  // Takes the lock because the test thread counts while a command may be answering on another
  // thread.
  std::size_t count() {
    const std::lock_guard lock(m);
    return answers.size();
  }
  std::mutex m;
  std::vector<DispatchAnswers::Answer> answers;
};

// The commands whose cost grows with a sheet leave the loop answering: while
// a write holds the engine and the project file (as a long command does),
// each is taken without being answered and a ping still answers at once;
// each answers once the write is done.
TEST_F(DispatchInvoke, CommandsThatGrowWithASheetLeaveTheLoopAnswering) {
  ASSERT_TRUE(open_project());
  struct LongCall {
    std::string_view name;
    std::string_view args;
  };
  // Ids such as s-none name nothing in the new project, so a command may well answer with an
  // error. The test counts answers and does not look at their content; the arguments need only
  // decode.
  constexpr LongCall kLong[] = {
      {"worksheets_rename", R"({"id":"s-none","newName":"N"})"},
      {"worksheets_delete", R"({"id":"s-none"})"},
      {"worksheets_duplicate", R"({"worksheetId":"s-none"})"},
      {"worksheet_columns_delete", R"({"columnId":"c-none"})"},
      {"worksheet_columns_reconcile", R"({"worksheetId":"s-none"})"},
      {"worksheets_get_duplicate_keys", R"({"worksheetId":"s-none"})"},
      {"worksheet_rows_packed", R"({"worksheetId":"s-none"})"},
      {"worksheet_rows_list", R"({"worksheetId":"s-none"})"},
      {"worksheet_rows_query", R"({"worksheetId":"s-none"})"},
      {"worksheets_ensure_live", R"({"contentHash":"h-none"})"},
      {"worksheet_rows_delete", R"({"rowId":"r-none"})"},
      {"column_presets_apply", R"({"presetId":"p-none","worksheetId":"s-none"})"},
      {"column_presets_preview_apply", R"({"presetId":"p-none","worksheetId":"s-none"})"},
      {"markups_reconvert_units", R"({"target":"imperial"})"},
      {"page_scale_set_all", R"({"contentHash":"h-none","pageCount":1,"ratio":2,"unit":"m"})"},
      {"formula_undo", R"({"sheetId":"s-none"})"},
      {"formula_redo", R"({"sheetId":"s-none"})"},
      {"formula_column_rename", R"({"sheetId":"s-none","colId":"c-none","newName":"N"})"},
      {"formula_snapshot_sheet_cells", R"({"sheetId":"s-none"})"},
      {"formula_set_lookup_table", R"({"sheetId":"s-none","promoted":true})"},
      {"formula_set_key_column", R"({"sheetId":"s-none","colId":"c-none"})"},
  };
  for (const LongCall& c : kLong) {
    SCOPED_TRACE(std::string(c.name));
    // New for each command, so a release given for the previous one cannot let this writer go
    // early.
    std::mutex m;
    std::condition_variable cv;
    bool held = false, release = false;
    std::thread writer([&] {
      // The write holds the engine and the project connection.
      (void)state_.with_spreadsheet_mut([&](state::Spreadsheet&, db::WriteTx&) -> QwResult<void> {
        std::unique_lock lock(m);
        // Set inside the callback, when the engine and the transaction are already taken. Setting
        // it before with_spreadsheet_mut would let the test go on before anything is held.
        held = true;
        cv.notify_all();
        // Bounded, so that a command run on the loop only makes this fail.
        cv.wait_for(lock, std::chrono::seconds(3), [&] { return release; });
        return {};
      });
    });
    {
      std::unique_lock lock(m);
      // Without this wait the command could get the engine ahead of the writer and answer before
      // the check below.
      cv.wait(lock, [&] { return held; });
    }
    auto args = base::json::parse(c.args);
    ASSERT_TRUE(args) << c.args;
    auto responder = std::make_shared<LockedAnswers>();
    // Goes straight to the handler, since call would wait for the pools and so sit behind the
    // writer.
    ASSERT_TRUE(invoke_handler(context(), CommandCall{std::string(c.name), std::move(*args), responder}));
    // A command run on this thread would block inside invoke_handler until the writer's 3 seconds
    // ran out, then answer, and the count would be 1 here.
    EXPECT_EQ(responder->count(), 0u) << "answered on the loop";
    auto pong = std::make_shared<LockedAnswers>();
    ASSERT_TRUE(invoke_handler(context(), CommandCall{"ping", *base::json::parse(R"({"message":"a"})"), pong}));
    // Checked without waiting: ping answers on the calling thread before invoke_handler returns.
    EXPECT_EQ(pong->count(), 1u);
    {
      const std::lock_guard lock(m);
      // Changed under the mutex, so the writer cannot miss it between testing the flag and going
      // to sleep.
      release = true;
    }
    cv.notify_all();
    // The writer must end first, because the command cannot finish while it holds the engine. The
    // pools are waited for after that, and then the single answer is there.
    writer.join();
    handle_.runtime_.long_commands().wait_idle();
    handle_.runtime_.blocking().wait_idle();
    EXPECT_EQ(responder->count(), 1u);
  }
}

// Every command of the table: each name once and found by its own lookup,
// the declared counts, and how each answers {}.
TEST_F(DispatchInvoke, EveryCommandIsHandledAndAnswersOnce) {
  const auto table = command_table();
  ASSERT_EQ(table.size(), kCommandCount);
  std::set<std::string_view> names;
  std::size_t async = 0;
  for (const CommandEntry& entry : table) {
    EXPECT_FALSE(entry.name.empty());
    EXPECT_TRUE(names.insert(entry.name).second) << "twice: " << entry.name;
    // Compares addresses, so the lookup must return this very entry and not another one with equal
    // contents.
    EXPECT_EQ(find_command(entry.name), &entry) << entry.name;
    async += entry.mode == Mode::Async ? 1 : 0;
  }
  EXPECT_EQ(async, kAsyncCommandCount);

  // Asynchronous commands now go through queue_, which call drains on this thread before it
  // collects the answers.
  spawner_ = &queue_;
  for (const CommandEntry& entry : table) {
    SCOPED_TRACE(std::string(entry.name));
    Outcome o = call(entry.name, "{}");
    ASSERT_TRUE(o.handled);
    ASSERT_EQ(o.answers.size(), 1u);
    // Optional keys may be absent, so with {} decoding stops at the first required key in declared
    // order. A command without one reaches its body, which may resolve or reject with an error
    // object.
    const ArgKey* first = nullptr;
    for (const ArgKey& k : entry.keys) {
      if (!k.optional) {
        first = &k;
        break;
      }
    }
    if (first != nullptr) {
      EXPECT_EQ(o.answers[0].json, invalid(entry.name, first->key,
                                           "command " + std::string(entry.name) + " missing required key " +
                                               std::string(first->key)));
    } else if (!o.answers[0].resolved) {
      EXPECT_STARTS(o.answers[0].json, R"({"code")") << o.answers[0].json;
    }
  }
}

// A value of each record that a command with optional keys requires.
struct RecordSample {
  std::string_view record;
  std::string_view json;
};
// A command that requires another record needs a sample here, or the declared-keys test fails.
constexpr RecordSample kRecordSamples[] = {
    {"MarkupChange", R"({"kind":"delete","id":"m-none","contentHash":"h-none"})"},
};

// A value that decodes for the key's wire type; none for a record without a
// sample, which the table never declares before a required key.
std::optional<std::string> decodable_sample(const ArgKey& key, const std::string& text) {
  if (key.wire == Wire::Record) {
    for (const RecordSample& r : kRecordSamples) {
      if (r.record == key.record) return std::string(r.json);
    }
    return std::nullopt;
  }
  switch (key.wire) {
    case Wire::Text: return json_string(text);
    case Wire::Bool: return "true";
    // The value 1 fits all four integer types, signed or unsigned, 32 or 64 bits wide.
    case Wire::Int32:
    case Wire::Int64:
    case Wire::UInt32:
    case Wire::UInt64: return "1";
    case Wire::Number: return "1.5";
    case Wire::Bytes: return "[1,2]";
    case Wire::TextMap: return "{}";
    case Wire::TextList:
    case Wire::RecordList: return "[]";
    case Wire::Record: return std::nullopt;
  }
  return std::nullopt;
}

// The arguments of `entry` with every key but `left_out` (and, when
// `required_only`, but the optional ones) holding a decodable value. False
// when a key before `left_out` has no sample.
bool sampled_args(const CommandEntry& entry, std::size_t left_out, bool required_only, const std::string& text,
                  std::string& out) {
  out = "{";
  for (std::size_t j = 0; j < entry.keys.size(); ++j) {
    const ArgKey& key = entry.keys[j];
    if (j == left_out || (required_only && key.optional)) continue;
    auto value = decodable_sample(key, text);
    if (!value) {
      // A key without a sample is left out of the arguments. Before left_out that would make
      // decoding stop at the wrong key, so the caller is told; after left_out it does no harm,
      // because the left-out key is reached first. With the unsampled key at index 1, left_out 2
      // gives false and left_out 0 succeeds.
      if (j < left_out) return false;
      continue;
    }
    // Tests the text and not j: when key 0 is skipped, the first pair written has a higher index
    // and must still get no comma.
    if (out.size() > 1) out += ",";
    out += json_string(key.key) + ":" + *value;
  }
  out += "}";
  return true;
}

// Every declared required key of every command, left out of a call whose
// other keys decode, is refused by name; leaving out the optional ones gets
// the call past decoding.
TEST(DispatchDeclaredKeys, EachMissingRequiredKeyIsRefusedAndOptionalOnesMayBeLeftOut) {
  test_support::DispatchHarness h;
  // Text arguments name a path in the test's folder: the few commands that
  // run here write nothing elsewhere.
  const std::string text = (h.dir.path() / "arg").string();
  std::size_t refused = 0;
  std::size_t with_optional = 0;
  std::size_t declaring_optional = 0;
  for (const CommandEntry& entry : command_table()) {
    for (std::size_t k = 0; k < entry.keys.size(); ++k) {
      const ArgKey& key = entry.keys[k];
      if (key.optional) continue;
      SCOPED_TRACE(std::string(entry.name) + " without " + std::string(key.key));
      std::string args;
      // Optional keys are filled in too, so the key left out is the one thing wrong with the call.
      ASSERT_TRUE(sampled_args(entry, k, false, text, args)) << "a record key precedes a required key";
      const test_support::DispatchAnswer a = h.call(entry.name, args);
      EXPECT_FALSE(a.resolved);
      EXPECT_EQ(a.json, invalid(entry.name, key.key,
                                "command " + std::string(entry.name) + " missing required key " + std::string(key.key)));
      ++refused;
    }
    if (std::none_of(entry.keys.begin(), entry.keys.end(), [](const ArgKey& k) { return k.optional; })) continue;
    ++declaring_optional;
    std::string args;
    // A required record without a sample stops here, and the count below fails.
    if (!sampled_args(entry, entry.keys.size(), true, text, args)) continue;
    SCOPED_TRACE(std::string(entry.name) + " without its optional keys " + args);
    const test_support::DispatchAnswer a = h.call(entry.name, args);
    // Only decoding is judged here; the body may still refuse the values with an error object.
    EXPECT_FALSE(a.json.starts_with("\"invalid args")) << a.json;
    ++with_optional;
  }
  // The total of required keys over the whole table. It changes when a command gains or loses one,
  // and it also fails if the loop skips entries.
  EXPECT_EQ(refused, 181u);
  // Every command that declares optional keys ran without them.
  EXPECT_EQ(with_optional, declaring_optional);
  EXPECT_EQ(declaring_optional, 13u);
}

}  // namespace
}  // namespace qw::app::dispatch
