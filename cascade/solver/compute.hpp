// Cell computation: the value of one stored cell, from the thread's memo, the
// prefetch map or a point read, with cycle detection, a depth bound and the
// check that the cell's sheet was loaded. Formulas are evaluated after the
// dependency walk (walk.hpp) has computed every cell they read; the two
// recurse into each other.
//
// Also the small conversions other code shares: the literal parser, the
// formula test and the formula decoder (stored tree, else parse of the raw).
//
// Guarantees:
// - An error result (always #SOLVER! with a text) means the cell could not be
//   computed: cancelled, too deep, sheet not loaded, unreadable. It is never
//   memoised, nor is any formula on the path up to the target, nor a cell of
//   a cycle through it; columns and ranges walked before are walked again. An
//   error value a formula produces is a successful result.
// - The in-progress set, depth and current row are restored after every cell,
//   also when it fails.
// - Every cell on a reference cycle (cycle_parts.hpp) is #CYCLE!, whichever
//   of them the solve entered first, so a value does not depend on what the
//   solve was asked for. Neither does what reads them through the thread's
//   column cache: when a cycle closes, the whole columns holding its cells
//   and the scoped kernels computed while it was open are computed again.
// - Memo pointers are never held across a computation (the memo may move values).
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/sqlite.hpp"
#include "cascade/engine/identity.hpp"
#include "cascade/eval/context.hpp"
#include "cascade/eval/eval_value.hpp"
#include "cascade/lang/expr.hpp"
#include "cascade/solver/context.hpp"

namespace qw::cascade::solver {

inline constexpr std::uint32_t kMaxComputeDepth = 5000;

using ComputeResult = std::expected<CellValue, FormulaError>;

// How a thread reads stored cells: the driver's connection, or a worker's
// slot (opened through the context's factory on first use) with the flag that
// records a read that could not be made. Every worker of a fan-out shares that
// flag, hence the atomic; it is only ever set.
class CellReadConnection {
 public:
  static CellReadConnection driver(base::sql::Connection& conn) { return CellReadConnection(&conn, nullptr, nullptr); }
  static CellReadConnection worker(std::optional<base::sql::Connection>& slot, std::atomic<bool>& read_failed) {
    return CellReadConnection(nullptr, &slot, &read_failed);
  }
  bool is_driver() const { return driver_ != nullptr; }
  // The connection to read with, opening the worker's on first use; nullptr
  // (and the read-failed flag set) when none can be had.
  base::sql::Connection* acquire(const SolveContext& ctx) const;
  // The point-read statement on `conn`, taken from its statement cache once
  // per reader and reset after every read, so no read stays open between cells.
  [[nodiscard]] base::sql::Result<base::sql::Statement*> point_read(base::sql::Connection& conn) const;

 private:
  CellReadConnection(base::sql::Connection* d, std::optional<base::sql::Connection>* s, std::atomic<bool>* f)
      : driver_(d), slot_(s), read_failed_(f) {}
  base::sql::Connection* driver_;
  std::optional<base::sql::Connection>* slot_;
  std::atomic<bool>* read_failed_;
  mutable std::optional<base::sql::Statement> point_read_;
};

[[nodiscard]] ComputeResult compute_cell(SolveContext& ctx, const CellReadConnection& conn, ComputeState& state,
                                         CellId id);

// The stored cell or nullptr when there is none: the prefetch map's entry in
// place, else a point read into `scratch`.
[[nodiscard]] base::sql::Result<const StoredCell*> read_stored_cell(const SolveContext& ctx, ComputeState& state,
                                                                    const CellReadConnection& conn, CellId id,
                                                                    const engine::CellKeyRef& key,
                                                                    StoredCell& scratch);

// A stored tree when the blob is valid (else one warning line), otherwise the
// raw text parsed against the sheet's frozen layout and labels.
[[nodiscard]] std::expected<lang::Expr, FormulaError> decode_or_parse_formula(
    const SolveContext& ctx, std::string_view sheet_id, std::string_view raw,
    std::optional<std::span<const std::uint8_t>> blob);

// The same tree through the solve's shared trees: decoded or parsed once per
// distinct stored tree (or raw text of one sheet). A stored tree that does
// not decode is reported and parsed from the raw each time, never shared.
[[nodiscard]] std::expected<std::shared_ptr<const lang::Expr>, FormulaError> formula_tree(
    const SolveContext& ctx, std::string_view sheet_id, std::string_view raw,
    std::optional<std::span<const std::uint8_t>> blob);

// As above for a stored tree held as a shared copy: a copy met before is
// found by identity, its bytes neither hashed nor decoded again.
[[nodiscard]] std::expected<std::shared_ptr<const lang::Expr>, FormulaError> formula_tree(
    const SolveContext& ctx, std::string_view sheet_id, std::string_view raw, const SharedBlob& blob);

// Walks the tree's dependencies, then evaluates it for (sheet, row).
[[nodiscard]] ComputeResult evaluate_formula_cell(SolveContext& ctx, const CellReadConnection& conn,
                                                  ComputeState& state, std::string_view sheet_id,
                                                  std::string_view row_id, const lang::Expr& expr);

// The evaluation context of a formula of (sheet, row) reading `memo`, without
// the thread's caches (column values, key indexes, kernel counters).
eval::Context formula_context(const SolveContext& ctx, const eval::Memo& memo, std::string_view sheet_id,
                              std::string_view row_id, std::optional<std::uint32_t> row_hint);

// A formula's evaluation as a cell's value: a range is #VALUE!.
CellValue cell_value_of(eval::EvalValue v);

void memo_store(ComputeState& state, CellId id, CellValue v);

// Trimmed; empty -> Empty; true/false in any ASCII case -> Bool; a decimal
// float (inf, infinity, nan in any case) -> Number; else the untrimmed Text.
CellValue parse_literal_value(std::string_view raw);

// Not empty and the first byte is "=" (no trimming).
bool is_formula_raw(std::string_view raw);

}  // namespace qw::cascade::solver
