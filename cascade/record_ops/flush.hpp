// Pending-raw flush: writes the cell texts a bracket staged into
// `worksheet_cells`, re-creating the markup-fed rows the engine holds but the
// database lost, dropping rows that can no longer be stored, and raising the
// generation of every sheet it wrote once. All of it runs in one savepoint
// (`qw_flush_pending_raws`) nested in the caller's transaction: on any failure
// everything written is rolled back and the engine is left as it was.
//
// A raw that differs from the stored one clears the cell's AST blob, so no
// reader can trust a blob compiled from an older formula; an unchanged raw
// keeps its blob.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "base/sqlite.hpp"
#include "cascade/engine/engine.hpp"
#include "cascade/engine/id_hash.hpp"

namespace qw::cascade::record_ops {

struct PendingRowKey {
  std::string sheet_id;
  std::string row_id;
  bool operator==(const PendingRowKey&) const = default;
};
struct PendingRowKeyHash {
  std::size_t operator()(const PendingRowKey& k) const noexcept {
    return engine::hash_id(k.sheet_id) * 31 + engine::hash_id(k.row_id);
  }
};
// (sheet id, row id) -> (column id -> raw). An empty raw means an empty cell.
using PendingRaws =
    std::unordered_map<PendingRowKey, std::unordered_map<std::string, std::string>, PendingRowKeyHash>;

struct FlushReport {
  std::uint64_t rows_flushed = 0;
  std::uint64_t rows_recreated = 0;  // also counted in rows_flushed
  std::uint64_t rows_dropped = 0;
  bool operator==(const FlushReport&) const = default;
};

[[nodiscard]] base::sql::Result<FlushReport> flush_pending_raws(PendingRaws pending, base::sql::Connection& conn,
                                                                engine::Engine& engine);

}  // namespace qw::cascade::record_ops
