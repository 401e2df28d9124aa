#include "quarrow/spreadsheet/solve_stream.hpp"

namespace qw::app::spreadsheet {

namespace {

// `"key":` then the value through the JSON layer.
template <typename T>
void member(std::string& out, std::string_view key, const T& v, bool first = false) {
  if (!first) out.push_back(',');
  json::write_key(out, key);
  json::write(out, v);
}

}  // namespace

void write_json(std::string& out, const CellStatus& s) {
  out.push_back('{');
  if (const auto* value = std::get_if<cascade::lang::CellValue>(&s.v)) {
    member(out, "status", std::string_view("ok"), true);
    member(out, "value", *value);
  } else {
    member(out, "status", std::string_view("error"), true);
    member(out, "error", std::get<cascade::lang::FormulaError>(s.v));
  }
  out.push_back('}');
}

void write_json(std::string& out, const SolveTerminal& t) {
  out.push_back('{');
  switch (t.status) {
    case SolveTerminal::Status::Ok:
      member(out, "status", std::string_view("ok"), true);
      break;
    case SolveTerminal::Status::Cancelled:
      member(out, "status", std::string_view("cancelled"), true);
      break;
    case SolveTerminal::Status::Error:
      member(out, "status", std::string_view("error"), true);
      member(out, "reason", t.reason);
      break;
  }
  out.push_back('}');
}

void write_json(std::string& out, const SolveStreamEvent& e) {
  out.push_back('{');
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, SolveStreamEvent::Terminal>) {
          member(out, "kind", std::string_view("terminal"), true);
          member(out, "callId", v.call_id);
          member(out, "worldEpoch", v.world_epoch);
          member(out, "terminal", v.terminal);
          member(out, "diagnostics", v.diagnostics);
        } else {
          std::string_view kind = std::is_same_v<V, SolveCellEvent>    ? "cell"
                                  : std::is_same_v<V, SolveBatchEvent> ? "batch"
                                                                       : "viewportBatch";
          member(out, "kind", kind, true);
          member(out, "event", v);
        }
      },
      e.v);
  out.push_back('}');
}

ViewportCellIndex::ViewportCellIndex(const std::vector<ViewportCell>& cells) {
  index_.reserve(cells.size());
  for (std::size_t i = 0; i < cells.size(); ++i) {
    index_.insert_or_assign(cascade::lang::CellKey(cells[i].sheet_id, cells[i].row_id, cells[i].col_id),
                            static_cast<std::uint32_t>(i));
  }
}

std::optional<std::uint32_t> ViewportCellIndex::find(const cascade::lang::CellKey& key) const {
  auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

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
    out.cell_indices.push_back(*at);
    out.changes.push_back(std::move(change));
  }
  return out;
}

void SolveBatcher::push(cascade::lang::ExportedChange change, const Emit& emit) {
  if (buffer_.empty()) batch_started_ = now_();
  buffer_.push_back(std::move(change));
  if (buffer_.size() >= kMaxBatch) {
    flush(true, emit);
    return;
  }
  if (!batch_started_ || now_() - *batch_started_ < kMaxWait) return;
  flush(true, emit);
}

void SolveBatcher::finish(const Emit& emit, bool cancelled) {
  if (!cancelled) {
    if (!buffer_.empty()) {
      flush(false, emit);
    } else if (emitted_any_) {
      emit(SolveBatchEvent{call_id_, false, world_epoch_, {}});
    }
  }
  buffer_.clear();
  batch_started_.reset();
  emitted_any_ = false;
}

void SolveBatcher::flush(bool partial, const Emit& emit) {
  SolveBatchEvent batch{call_id_, partial, world_epoch_, std::move(buffer_)};
  buffer_ = {};
  emit(std::move(batch));
  emitted_any_ = true;
  batch_started_.reset();
}

}  // namespace qw::app::spreadsheet
