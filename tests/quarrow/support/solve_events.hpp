// Test support for the solve stream: the recorded "solve-stream-event"
// payloads read back into plain fields, and a project opened into an
// application state with a pool for the solve tasks.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "base/json/value.hpp"
#include "tests/quarrow/support/event_recorder.hpp"

namespace qw::test_support {

// Turns recorded JSON payloads into flat values that a test can compare directly. call_events
// picks the stream's events out of the recorder, parses each through read_stream_event and keeps
// those of the wanted call, while wait_for_terminal repeats that until a terminal one shows up.
// Terminal events fill the status fields and the others fill the cell fields, so kind must be
// looked at first.
struct StreamEvent {
  std::string kind;  // "batch", "viewportBatch", "terminal"
  std::uint32_t call_id = 0;
  std::uint64_t world_epoch = 0;
  bool partial = false;
  std::vector<std::string> cells;  // "row/col=value" of each change
  std::vector<std::uint32_t> cell_indices;
  std::string status;  // terminal: "ok", "cancelled", "error"
  std::string reason;
  bool has_diagnostics = false;
};

inline std::string stream_value_text(const base::json::Value* v) {
  if (v == nullptr || v->is_null()) return "null";
  if (v->is_number()) {
    double d = v->as_f64();
    // Whole numbers print without a fraction: 3.0 gives "3", while 2.5 goes through std::to_string
    // and gives "2.500000".
    if (d == static_cast<double>(static_cast<long long>(d))) return std::to_string(static_cast<long long>(d));
    return std::to_string(d);
  }
  if (v->is_string()) return v->as_string();
  if (v->is_bool()) return v->as_bool() ? "TRUE" : "FALSE";
  // Objects are tagged by kind. Apart from Empty and Error, the inner value is unwrapped by
  // recursion, so one holding 3 reads "3", and one without a value reads "null".
  if (v->is_object()) {
    const std::string& kind = v->find("kind")->as_string();
    if (kind == "Empty") return "empty";
    if (kind == "Error") return "error";
    return stream_value_text(v->find("value"));
  }
  return "?";
}

inline StreamEvent read_stream_event(const EventRecorder::Event& e) {
  StreamEvent out;
  auto parsed = base::json::parse(e.payload);
  EXPECT_TRUE(parsed) << e.payload;
  // The failed expectation is already recorded; the default event returned here has an empty kind
  // and call id 0.
  if (!parsed) return out;
  const base::json::Value& v = *parsed;
  out.kind = v.find("kind")->as_string();
  // A terminal event carries callId and worldEpoch at its top level, the other kinds inside
  // "event".
  const base::json::Value* body = out.kind == "terminal" ? &v : v.find("event");
  out.call_id = static_cast<std::uint32_t>(body->find("callId")->as_f64());
  out.world_epoch = static_cast<std::uint64_t>(body->find("worldEpoch")->as_f64());
  if (out.kind == "terminal") {
    const auto* t = v.find("terminal");
    out.status = t->find("status")->as_string();
    if (const auto* r = t->find("reason")) out.reason = r->as_string();
    // The diagnostics member is expected in every terminal payload, with JSON null standing for
    // none.
    out.has_diagnostics = !v.find("diagnostics")->is_null();
    return out;
  }
  out.partial = body->find("partial")->as_bool();
  for (const auto& c : body->find("changes")->as_array()) {
    const auto* key = c.find("key");
    // Sheet s1, row r2, column c and the number 3 give "s1!r2/c=3".
    out.cells.push_back(key->find("sheet_id")->as_string() + "!" + key->find("row_id")->as_string() + "/" +
                        key->find("col")->as_string() + "=" + stream_value_text(c.find("value")));
  }
  if (const auto* idx = body->find("cellIndices")) {
    for (const auto& i : idx->as_array()) out.cell_indices.push_back(static_cast<std::uint32_t>(i.as_f64()));
  }
  return out;
}

// The events of one call, in order.
inline std::vector<StreamEvent> call_events(const EventRecorder& rec, std::uint32_t call_id) {
  std::vector<StreamEvent> out;
  for (const auto& e : rec.events()) {
    if (e.name != "solve-stream-event") continue;
    auto s = read_stream_event(e);
    // The call id is inside the payload, so each stream event has to be parsed before it can be
    // filtered.
    if (s.call_id == call_id) out.push_back(std::move(s));
  }
  return out;
}

// Waits (up to 20 s) until the call has a terminal event.
inline bool wait_for_terminal(const EventRecorder& rec, std::uint32_t call_id) {
  // 4000 rounds of 5 ms make the 20 s; the time spent parsing comes on top, as each round reads
  // the recorded events again from the start.
  for (int i = 0; i < 4000; ++i) {
    for (const auto& s : call_events(rec, call_id)) {
      if (s.kind == "terminal") return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace qw::test_support
