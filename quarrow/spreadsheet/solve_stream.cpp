/*
 * Groups a solve's changes into batches and writes the stream's events as tagged JSON. A change
 * enters through SolveBatcher::push, waits in the buffer and leaves in a batch through the
 * caller's emit callback; from there it goes to the event sink as it is, or first through
 * to_viewport_batch, which pairs it with its request position. The json_union tables give the
 * writers their tags and keys, so a table's entries must stand in the order of the variant or enum
 * they describe. The batcher takes no lock, and finish has to follow the last push, or the
 * buffered tail is never sent.
 */
#include "quarrow/spreadsheet/solve_stream.hpp"

#include "base/bindings/describe.hpp"
#include "base/json/codec.hpp"

namespace qw::app::spreadsheet {

namespace {

// `,"key":` then the value through the JSON layer.
template <typename T>
void member(std::string& out, std::string_view key, const T& v) {
  // The comma is unconditional, so the tag or another member must already stand in the object.
  out.push_back(',');
  json::write_key(out, key);
  json::write(out, v);
}

}  // namespace

constexpr auto json_union(json::tag_t<CellStatus>) {
  return json::tagged_union<CellStatus>(
      {"CellStatus", "NARRATIVE: the per-cell value carried in stream events."}, "status", "",
      json::member_variant<cascade::lang::CellValue>("ok", "value"),
      json::member_variant<cascade::lang::FormulaError>("error", "error"));
}

// Gives the table the shape of the error payload. The writer takes the key from here, but the text
// from SolveTerminal::reason.
struct SolveTerminalError {
  std::string reason;
};
constexpr auto json_record(json::tag_t<SolveTerminalError>) {
  return json::variant_record("SolveTerminal::Error", json::field("reason", &SolveTerminalError::reason));
}
constexpr auto json_union(json::tag_t<SolveTerminal>) {
  return json::tagged_union<SolveTerminal>(
      {"SolveTerminal",
       "The end of one call's stream on the IPC side. It is distinct from the formula engine's own end state of\n"
       "a solve (complete or cancelled): this one carries the error reason. The typed-event marking is on\n"
       "`SolveStreamEvent`, and the world-epoch stamp sits on that union's `terminal` variant, the same for all\n"
       "three outcomes, not in any outcome's payload."},
      "status", "", json::unit_variant("ok"), json::unit_variant("cancelled"),
      json::fields_variant<SolveTerminalError>("error"));
}
// The writer uses the Status value as the index into this table: Cancelled is 1 and picks the
// second entry, "cancelled". A new status needs its entry at the same position.
static_assert(json::union_of<SolveTerminal>.size == 3);

constexpr auto json_record(json::tag_t<SolveStreamEvent::Terminal>) {
  using T = SolveStreamEvent::Terminal;
  return json::variant_record("SolveStreamEvent::Terminal", json::field("callId", &T::call_id),
                              json::field("worldEpoch", &T::world_epoch), json::field("terminal", &T::terminal),
                              json::field("diagnostics", &T::diagnostics));
}
constexpr auto json_union(json::tag_t<SolveStreamEvent>) {
  return json::tagged_union<SolveStreamEvent>(
      {"SolveStreamEvent",
       "The payload of the typed event \"solve-stream-event\": zero or more batches of one call, then exactly\n"
       "one terminal, which carries the call's world-epoch stamp whatever its outcome."},
      "kind", "", json::member_variant<SolveCellEvent>("cell", "event"),
      json::member_variant<SolveBatchEvent>("batch", "event"),
      json::member_variant<SolveViewportBatchEvent>("viewportBatch", "event"),
      json::fields_variant<SolveStreamEvent::Terminal>("terminal"));
}
// Stops the build when an alternative joins the variant without a table entry. It compares counts,
// so keeping the order equal is up to whoever edits either list.
static_assert(json::union_of<SolveStreamEvent>.size == std::variant_size_v<decltype(SolveStreamEvent::v)>);
// The writer puts the three wrapped events under one key.
static_assert(json::union_of<SolveStreamEvent>.key<0>() == json::union_of<SolveStreamEvent>.key<1>() &&
              json::union_of<SolveStreamEvent>.key<1>() == json::union_of<SolveStreamEvent>.key<2>());

void write_json(std::string& out, const CellStatus& s) {
  constexpr auto& u = json::union_of<CellStatus>;
  // Opens the object with its tag; the closing brace is left to the writer, here and in the two
  // below.
  json::write_union_tag(out, u, s.v.index());
  if (const auto* value = std::get_if<cascade::lang::CellValue>(&s.v)) member(out, u.key<0>(), *value);
  else member(out, u.key<1>(), std::get<cascade::lang::FormulaError>(s.v));
  out.push_back('}');
}

void write_json(std::string& out, const SolveTerminal& t) {
  constexpr auto& u = json::union_of<SolveTerminal>;
  json::write_union_tag(out, u, static_cast<std::size_t>(t.status));
  if (t.status == SolveTerminal::Status::Error) {
    member(out, json::get<0>(json::record_of<SolveTerminalError>.fields).name, t.reason);
  }
  out.push_back('}');
}

void write_json(std::string& out, const SolveStreamEvent& e) {
  constexpr auto& u = json::union_of<SolveStreamEvent>;
  json::write_union_tag(out, u, e.v.index());
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        // A terminal's fields lie flat beside the tag, as in {"kind":"terminal","callId":7,…},
        // while the other three kinds are nested under their key.
        if constexpr (std::is_same_v<V, SolveStreamEvent::Terminal>) {
          out.push_back(',');
          json::write_record_members(out, v);
        } else {
          // cell, batch and viewportBatch share the key "event".
          member(out, u.key<0>(), v);
        }
      },
      e.v);
  out.push_back('}');
}

base::bindings::TypeDesc bindings_type(json::tag_t<CellStatus>, base::bindings::TypeCollection& c) {
  return base::bindings::register_declared<CellStatus>(c);
}
base::bindings::TypeDesc bindings_type(json::tag_t<SolveTerminal>, base::bindings::TypeCollection& c) {
  return base::bindings::register_declared<SolveTerminal>(c);
}
base::bindings::TypeDesc bindings_type(json::tag_t<SolveStreamEvent>, base::bindings::TypeCollection& c) {
  return base::bindings::register_declared<SolveStreamEvent>(c);
}

ViewportCellIndex::ViewportCellIndex(const std::vector<ViewportCell>& cells) {
  index_.reserve(cells.size());
  for (std::size_t i = 0; i < cells.size(); ++i) {
    // Assigning over an existing entry lets the later one win: a triple at positions 2 and 5 is
    // found as 5.
    index_.insert_or_assign(cascade::lang::CellKey(cells[i].sheet_id, cells[i].row_id, cells[i].col_id),
                            static_cast<std::uint32_t>(i));
  }
}

std::optional<std::uint32_t> ViewportCellIndex::find(const cascade::lang::CellKey& key) const {
  auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

// A batch without a requested cell still gives an event, with both lists empty, so the closing
// non-partial batch is not lost.
SolveViewportBatchEvent to_viewport_batch(SolveBatchEvent batch, const ViewportCellIndex& index) {
  SolveViewportBatchEvent out;
  out.call_id = batch.call_id;
  out.partial = batch.partial;
  out.world_epoch = batch.world_epoch;
  out.changes.reserve(batch.changes.size());
  out.cell_indices.reserve(batch.changes.size());
  for (auto& change : batch.changes) {
    auto at = index.find(change.key);
    if (!at) continue;  // visited by the solver, not asked for by the client
    // Both lists grow in the same step, which keeps them parallel: changes that map to 4, nothing
    // and 0 give the indices 4 and 0 beside two changes.
    out.cell_indices.push_back(*at);
    out.changes.push_back(std::move(change));
  }
  return out;
}

void emit_batch(EventSink& sink, SolveBatchEvent batch) {
  (void)emit_event(sink, SolveStreamEvent{std::move(batch)});
}

void emit_viewport_batch(EventSink& sink, const ViewportCellIndex& index, SolveBatchEvent batch) {
  (void)emit_event(sink, SolveStreamEvent{to_viewport_batch(std::move(batch), index)});
}

void SolveBatcher::push(cascade::lang::ExportedChange change, const Emit& emit) {
  // The wait counts from the first buffered change, so idle time between two batches does not make
  // the next one due.
  if (buffer_.empty()) batch_started_ = now_();
  buffer_.push_back(std::move(change));
  if (buffer_.size() >= kMaxBatch) {
    flush(true, emit);
    return;
  }
  // Age is tested on a push alone: a change at 0 ms followed by one at 20 ms leaves together with
  // it at 20 ms, and a last change waits for finish.
  if (!batch_started_ || now_() - *batch_started_ < kMaxWait) return;
  flush(true, emit);
}

void SolveBatcher::finish(const Emit& emit, bool cancelled) {
  if (!cancelled) {
    if (!buffer_.empty()) {
      flush(false, emit);
    } else if (emitted_any_) {
      // Reached when the last push emptied the buffer: exactly 1000 changes give one partial batch
      // of 1000 and then this empty closing one. A solve without changes emits nothing.
      emit(SolveBatchEvent{call_id_, false, world_epoch_, {}});
    }
  }
  buffer_.clear();
  batch_started_.reset();
  emitted_any_ = false;
}

void SolveBatcher::flush(bool partial, const Emit& emit) {
  SolveBatchEvent batch{call_id_, partial, world_epoch_, std::move(buffer_)};
  // A moved-from vector has no specified content, so a fresh one is put in place before the next
  // push tests for empty.
  buffer_ = {};
  emit(std::move(batch));
  emitted_any_ = true;
  batch_started_.reset();
}

}  // namespace qw::app::spreadsheet

// The writers that solve_stream.hpp leaves to this file.
namespace qw::base::json {
// Each extern template line in the header needs its match here, or users of that writer fail to
// link.
template void write(std::string&, const app::spreadsheet::SolveAccepted&);
template void write(std::string&, const app::spreadsheet::SolveBatchEvent&);
template void write(std::string&, const app::spreadsheet::SolveCellEvent&);
template void write(std::string&, const app::spreadsheet::SolveDiagnosticsDto&);
template void write(std::string&, const app::spreadsheet::SolveViewportBatchEvent&);
template void write(std::string&, const app::spreadsheet::SolveViewportRequest&);
template void write(std::string&, const app::spreadsheet::ViewportCell&);
}  // namespace qw::base::json
