// The state of one solve call: what the caller hands in (call id, driver
// connection, cancel flag, callbacks), the identity structures and metadata the
// solve loads (binder, layouts, labels, column kinds, default formulas,
// promoted sheets), the caches that make it cheap (prefetched cells, slabs,
// scoped lookups, column values, the serial compute state), and the counters
// reported as SolveDiagnostics.
//
// Guarantees:
// - Construction reads the sheet names and never fails: a database that cannot
//   be read leaves the name map empty.
// - Loaded structures are never invalidated during a call; the first layout
//   loaded for a sheet stays in force whatever the database does meanwhile.
// - One context serves one solve at a time. The driver side runs on one
//   thread; worker threads only read it, apart from the column-values cache
//   (its own mutex), the kernel counters (atomics) and the cycle flag.
#pragma once

#include <algorithm>
#include <cstring>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/sqlite.hpp"
#include "cascade/engine/engine.hpp"
#include "cascade/engine/identity.hpp"
#include "cascade/engine/scope_resolver.hpp"
#include "cascade/record_ops/sheet_shape.hpp"
#include "cascade/eval/column_cache.hpp"
#include "cascade/eval/context.hpp"
#include "cascade/eval/dot_call.hpp"
#include "cascade/eval/memo.hpp"
#include "cascade/lang/expr.hpp"
#include "cascade/lang/types.hpp"
#include "cascade/solver/cycle_parts.hpp"
#include "cascade/solver/prefetch_map.hpp"
#include "cascade/solver/slab.hpp"

namespace qw::cascade::solver {

class RowBlocks;

using engine::CellId;
using engine::CellIdHash;
using lang::CellValue;
using lang::FormulaError;

// Log target of every solver line.
inline constexpr std::string_view kLogTarget = "rezidiruriz_orovivu::solver";

// A stored tree's bytes, shared by every cell a read found holding the same
// bytes: a column of one formula keeps one copy. Compares by content.
class SharedBlob {
 public:
  SharedBlob() = default;
  SharedBlob(base::sql::Blob bytes) : p_(std::make_shared<const base::sql::Blob>(std::move(bytes))) {}
  explicit SharedBlob(std::shared_ptr<const base::sql::Blob> p) : p_(std::move(p)) {}
  const std::uint8_t* data() const { return p_ ? p_->data() : nullptr; }
  std::size_t size() const { return p_ ? p_->size() : 0; }
  const std::uint8_t* begin() const { return data(); }
  const std::uint8_t* end() const { return data() + size(); }
  std::uint8_t operator[](std::size_t i) const { return data()[i]; }
  // The shared copy itself: cells holding the same copy hold the same tree.
  const std::shared_ptr<const base::sql::Blob>& copy() const { return p_; }
  friend bool operator==(const SharedBlob& a, const SharedBlob& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  std::shared_ptr<const base::sql::Blob> p_;
};

// Why a stored raw could not be read, or nothing: an optional text one
// pointer wide, since a sheet read whole holds a cell entry for every cell
// and almost none of them has a reason.
class UnreadableReason {
 public:
  UnreadableReason() = default;
  UnreadableReason(std::nullopt_t) {}
  UnreadableReason(std::string why) : p_(std::make_unique<std::string>(std::move(why))) {}
  UnreadableReason(std::optional<std::string> why) {
    if (why) p_ = std::make_unique<std::string>(std::move(*why));
  }
  UnreadableReason(const UnreadableReason& o) : p_(o.p_ ? std::make_unique<std::string>(*o.p_) : nullptr) {}
  UnreadableReason& operator=(const UnreadableReason& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<std::string>(*o.p_) : nullptr;
    return *this;
  }
  UnreadableReason(UnreadableReason&&) noexcept = default;
  UnreadableReason& operator=(UnreadableReason&&) noexcept = default;

  bool has_value() const { return p_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  const std::string& operator*() const { return *p_; }
  const std::string* operator->() const { return p_.get(); }
  friend bool operator==(const UnreadableReason& a, const UnreadableReason& b) {
    return a.has_value() == b.has_value() && (!a.has_value() || *a == *b);
  }

 private:
  std::unique_ptr<std::string> p_;
};

// A stored raw text, or none: an optional text of 24 bytes, since a sheet
// read whole holds one for every cell. Texts up to 22 bytes are kept in
// place; a longer one in a shared copy, so cells holding the same long text
// (a column of one formula) may hold one copy.
class StoredRaw {
 public:
  StoredRaw() noexcept { tag() = kNone; }
  StoredRaw(std::nullopt_t) noexcept : StoredRaw() {}
  StoredRaw(std::string_view text) { assign(text); }
  StoredRaw(const char* text) : StoredRaw(std::string_view(text)) {}
  StoredRaw(const std::string& text) : StoredRaw(std::string_view(text)) {}
  StoredRaw(const std::optional<std::string>& text) : StoredRaw() {
    if (text) assign(*text);
  }
  // Holds `shared` itself when the text is too long to keep in place.
  explicit StoredRaw(std::shared_ptr<const std::string> shared) : StoredRaw() {
    if (!shared) return;
    if (shared->size() <= kInline) {
      assign(*shared);
    } else {
      new (bytes_) std::shared_ptr<const std::string>(std::move(shared));
      tag() = kShared;
    }
  }
  StoredRaw(const StoredRaw& o) : StoredRaw() { copy_from(o); }
  StoredRaw(StoredRaw&& o) noexcept : StoredRaw() { move_from(o); }
  StoredRaw& operator=(const StoredRaw& o) {
    if (this != &o) {
      reset();
      copy_from(o);
    }
    return *this;
  }
  StoredRaw& operator=(StoredRaw&& o) noexcept {
    if (this != &o) {
      reset();
      move_from(o);
    }
    return *this;
  }
  ~StoredRaw() { reset(); }

  bool has_value() const noexcept { return tag() != kNone; }
  explicit operator bool() const noexcept { return has_value(); }
  // The text; only when has_value().
  std::string_view operator*() const noexcept {
    if (tag() == kShared) return *shared();
    return {reinterpret_cast<const char*>(bytes_), tag()};
  }
  std::string value_or(std::string_view other) const { return std::string(has_value() ? **this : other); }
  operator std::optional<std::string>() const {
    return has_value() ? std::optional<std::string>(std::string(**this)) : std::nullopt;
  }
  // Whether the text is a shared copy (too long to keep in place).
  bool is_shared() const noexcept { return tag() == kShared; }
  void reset() noexcept {
    if (tag() == kShared) std::destroy_at(shared_ptr());
    tag() = kNone;
  }
  friend bool operator==(const StoredRaw& a, const StoredRaw& b) {
    return a.has_value() == b.has_value() && (!a.has_value() || *a == *b);
  }
  friend bool operator==(const StoredRaw& a, const std::optional<std::string>& b) {
    return a.has_value() == b.has_value() && (!a.has_value() || *a == std::string_view(*b));
  }

 private:
  static constexpr std::size_t kInline = 22;
  static constexpr unsigned char kNone = 0xFF, kShared = 0xFE;  // else the length in place
  unsigned char& tag() noexcept { return bytes_[23]; }
  unsigned char tag() const noexcept { return bytes_[23]; }
  std::shared_ptr<const std::string>* shared_ptr() noexcept {
    return std::launder(reinterpret_cast<std::shared_ptr<const std::string>*>(bytes_));
  }
  const std::shared_ptr<const std::string>& shared() const noexcept {
    return *std::launder(reinterpret_cast<const std::shared_ptr<const std::string>*>(bytes_));
  }
  void assign(std::string_view text) {
    if (text.size() <= kInline) {
      std::memcpy(bytes_, text.data(), text.size());
      tag() = static_cast<unsigned char>(text.size());
    } else {
      new (bytes_) std::shared_ptr<const std::string>(std::make_shared<const std::string>(text));
      tag() = kShared;
    }
  }
  void copy_from(const StoredRaw& o) {
    if (o.tag() == kShared) {
      new (bytes_) std::shared_ptr<const std::string>(o.shared());
      tag() = kShared;
    } else {
      std::memcpy(bytes_, o.bytes_, sizeof bytes_);
    }
  }
  void move_from(StoredRaw& o) noexcept {
    if (o.tag() == kShared) {
      new (bytes_) std::shared_ptr<const std::string>(std::move(*o.shared_ptr()));
      o.reset();
      tag() = kShared;
    } else {
      std::memcpy(bytes_, o.bytes_, sizeof bytes_);
      o.tag() = kNone;
    }
  }

  alignas(std::shared_ptr<const std::string>) unsigned char bytes_[24];
};
static_assert(sizeof(StoredRaw) == 24);

// A stored tree's shared bytes, or none: std::optional<SharedBlob>'s use in
// one pointer pair, an empty handle meaning none.
class StoredBlob {
 public:
  StoredBlob() = default;
  StoredBlob(std::nullopt_t) {}
  StoredBlob(SharedBlob blob) : blob_(std::move(blob)) {}
  StoredBlob(base::sql::Blob bytes) : blob_(std::move(bytes)) {}
  StoredBlob(std::optional<SharedBlob> blob) {
    if (blob) blob_ = std::move(*blob);
  }
  StoredBlob(std::optional<base::sql::Blob> bytes) {
    if (bytes) blob_ = SharedBlob(std::move(*bytes));
  }
  bool has_value() const noexcept { return blob_.copy() != nullptr; }
  explicit operator bool() const noexcept { return has_value(); }
  const SharedBlob& operator*() const noexcept { return blob_; }
  const SharedBlob* operator->() const noexcept { return &blob_; }
  void reset() noexcept { blob_ = SharedBlob(); }
  friend bool operator==(const StoredBlob& a, const StoredBlob& b) {
    return a.has_value() == b.has_value() && (!a.has_value() || a.blob_ == b.blob_);
  }

 private:
  SharedBlob blob_;
};

// What a point read or a column fetch found for one cell: no raw means the
// cell is known to have no stored row, unless `unreadable` says why the stored
// raw could not be read (not text, or not UTF-8); such a cell computes to
// #SOLVER! with that reason.
struct StoredCell {
  StoredRaw raw;
  StoredBlob ast_blob;
  UnreadableReason unreadable;
  bool operator==(const StoredCell&) const = default;
};
using PrefetchMap = DenseCellMap<StoredCell>;

// A column's stored source, or Unknown when the stored text does not read.
struct ColumnKind {
  std::optional<lang::ColumnSource> source;  // none: Unknown
  static ColumnKind unknown() { return {}; }
  static ColumnKind of(lang::ColumnSource s) { return {std::move(s)}; }
  bool is_unknown() const { return !source.has_value(); }
  bool operator==(const ColumnKind&) const = default;
};

// Shapes come from the caller's cache through the one provider interface.
using engine::ShapeProvider;
using engine::SheetShape;

// A read-only sibling connection for a worker, or none.
using WorkerConnectionFactory = std::function<std::optional<base::sql::Connection>()>;

// A parsed default formula, shared by every cell of its column, or its parse error.
using ParsedDefault = std::expected<std::shared_ptr<const lang::Expr>, FormulaError>;

// The formula trees of one solve, shared by every cell with the same stored
// tree (or the same raw text on the same sheet): a column of identical
// formulas is decoded once, by the pre-walk, and not again when computed.
// Safe to use from several threads.
class FormulaTrees {
 public:
  using Tree = std::shared_ptr<const lang::Expr>;
  // Keys: the stored tree's bytes, or the sheet id and the raw text.
  Tree find_blob(std::string_view bytes) const;
  void insert_blob(std::string_view bytes, Tree tree);
  Tree find_raw(std::string_view sheet_id, std::string_view raw) const;
  void insert_raw(std::string_view sheet_id, std::string_view raw, Tree tree);
  // The same trees found by a shared copy of the bytes, without hashing them:
  // a read that shares one copy among a column's cells decodes and hashes it
  // once. Only a copy whose bytes decoded is entered; the copy is held, so
  // its address is not reused for other bytes.
  Tree find_copy(const SharedBlob& blob) const;
  void insert_copy(const SharedBlob& blob, Tree tree);

 private:
  static std::string raw_key(std::string_view sheet_id, std::string_view raw);
  mutable std::shared_mutex mutex_;
  engine::IdMap<Tree> by_blob_;
  engine::IdMap<Tree> by_raw_;
  std::unordered_map<const base::sql::Blob*, std::pair<std::shared_ptr<const base::sql::Blob>, Tree>> by_copy_;
};

// A rectangle of one sheet already computed by a thread.
struct RangeKey {
  std::uint32_t sheet_slot = 0;
  std::uint32_t row_lo = 0, row_hi = 0, col_lo = 0, col_hi = 0;
  bool operator==(const RangeKey&) const = default;
};
struct RangeKeyHash {
  std::size_t operator()(const RangeKey& k) const noexcept;
};

// Rectangles and whole columns the pre-walk has already queued, so each is
// expanded once per solve.
struct ExpandedRefs {
  std::unordered_set<RangeKey, RangeKeyHash> ranges;
  std::unordered_set<std::uint32_t> columns;  // global column slots
};

// Every cell ever queued by one pre-walk, and the cells waiting to be read and
// walked, in queue order.
using CellIdSet = DenseCellSet;
using KeyQueue = std::vector<CellId>;

// The process switches as one solve sees them. Taken from the environment
// (read once per process) when the context is made; tests set them per solve.
struct SolverSwitches {
  bool kernel_lanes_off = false;
  bool scan_to_slab_off = false;
  bool parallel_scan_off = false;
  // The faster roads that give the same results as the reads and schedules
  // they replace (one-pass reads of covered sheets, ...) are not taken: the
  // solve reads and computes cell by cell as before, for comparison.
  bool fast_roads_off = false;
  // Own-row cells of sheets read whole are not computed ahead in row blocks:
  // the walk computes every cell itself.
  bool row_blocks_off = false;
  static SolverSwitches from_process() noexcept;
};

// The mutable state of one computing thread.
struct ComputeState {
  std::optional<std::string> current_row;  // row id of the user cell under way
  // Its position in the home layout when known: the evaluator's row hint.
  std::optional<std::uint32_t> current_row_pos;
  DenseCellSet in_progress;
  // The cells under way and those waiting for their part to close, by which
  // every cell on a reference cycle ends as #CYCLE!.
  CycleParts cycles;
  eval::Memo memo;
  std::uint32_t depth = 0;
  // The greatest depth reached since the caller last set it to 0: a caller
  // that solves again on the same context learns how long the chains are
  // that the memo now stands for.
  std::uint32_t deepest = 0;
  std::uint64_t per_cell_sql_reads = 0;
  std::unordered_set<std::uint32_t> done_columns;  // global column slots
  std::unordered_set<RangeKey, RangeKeyHash> done_ranges;
  eval::ColumnCache column_cache;  // this thread's own (Local mode)
  // The scoped-kernel entries of column_cache computed while a reference
  // cycle may have been open: they may hold what its cells held meanwhile, so
  // a closing cycle computes them again and a failure drops them.
  std::vector<eval::KernelEntryNote> open_kernels;
  // The tree of the stored copy met last: a column of one formula shares one
  // copy, so its cells skip the shared trees' lock and lookup. Only a copy
  // the shared trees hold is entered (they keep the tree alive).
  std::shared_ptr<const base::sql::Blob> last_blob_copy;
  const lang::Expr* last_blob_tree = nullptr;
};

// The counters after a solve, in report order. Timings in nanoseconds.
struct SolveDiagnostics {
  std::uint64_t solver_total = 0;
  std::uint64_t solver_prewalk = 0;
  std::uint64_t closure_cells = 0;
  std::uint64_t columns_scanned = 0;
  std::uint64_t rows_scanned = 0;
  std::uint64_t scan_exceptions = 0;
  std::uint64_t scan_rehydrations = 0;
  std::uint64_t scan_wall_ns = 0;
  std::uint64_t parallel_scans_applied = 0;
  std::uint64_t coherence_guard_fires = 0;
  std::uint64_t scan_shards = 0;
  std::uint64_t covered_read_shards = 0;  // rowid ranges of sharded covered reads
  std::uint64_t row_block_cells = 0;      // cells computed ahead in row blocks
  std::uint64_t kernel_lanewise = 0;
  std::uint64_t kernel_array_fallback = 0;
  std::uint64_t per_cell_sql_fallbacks = 0;
  bool operator==(const SolveDiagnostics&) const = default;
};

// The context's layouts seen by the formula parser.
class LayoutsLookup final : public lang::LayoutLookup {
 public:
  explicit LayoutsLookup(const eval::Layouts& layouts) : layouts_(&layouts) {}
  const lang::LayoutView* find(std::string_view sheet_id) const override;

 private:
  const eval::Layouts* layouts_;
};

class SolveContext {
 public:
  // Reads the sheet names; never fails.
  SolveContext(std::uint32_t call_id, base::sql::Connection& conn);
  SolveContext(std::uint32_t call_id, base::sql::Connection& conn, std::shared_ptr<std::atomic<bool>> cancel);
  SolveContext(const SolveContext&) = delete;
  SolveContext& operator=(const SolveContext&) = delete;

  // ---- given by the caller
  std::uint32_t call_id = 0;
  base::sql::Connection* connection = nullptr;  // the driver connection
  std::shared_ptr<std::atomic<bool>> cancel;
  std::optional<std::size_t> max_threads;
  const engine::ScopeResolver* scope_provider = nullptr;
  const ShapeProvider* shape_provider = nullptr;
  WorkerConnectionFactory worker_connections;
  SolverSwitches switches = SolverSwitches::from_process();
  // Logical processors to plan threads for; none: ask the platform.
  std::optional<std::size_t> available_parallelism;
  // Called on a row block's thread as the block starts (tests cancel there).
  std::function<void()> on_row_block;
  // A large sheet whose columns are mostly named by whole-column references,
  // or by ranges over at least half of its rows, is read in one pass, as a
  // target of it would be (see read_sheets_under_columns). For solves that
  // compute most of what they reach, as a snapshot of a sheet of totals
  // does; the faster roads only.
  bool read_sheets_under_columns = false;

  // ---- identity and metadata (filled by the loads)
  engine::Binder binder;
  lang::NameMap sheet_names;                 // upper-cased sheet name -> sheet id
  eval::Layouts layouts;                     // sheet id -> frozen layout
  engine::IdMap<lang::NameMap> label_index;  // sheet id -> (upper label -> column id)
  lang::LabelsBySheet display_labels;        // sheet id -> (column id -> label)
  std::unordered_map<std::uint32_t, ColumnKind> column_kinds;       // by global column slot
  std::unordered_map<std::uint32_t, std::string> default_formulas;  // by global column slot
  std::unordered_map<std::uint32_t, ParsedDefault> parsed_defaults;
  mutable FormulaTrees formula_trees;  // a cache with its own lock: filled while reading
  std::unordered_set<std::uint32_t> kinds_loaded;  // sheet slots
  std::optional<eval::PromotedSheets> promoted_sheets;

  // ---- caches
  PrefetchMap prefetch;
  engine::ScopeCache scope_cache;
  SlabMap slabs;
  std::unordered_set<std::uint32_t> slab_columns;
  std::unordered_set<std::uint32_t> per_cell_columns;
  std::unordered_set<std::uint32_t> pending_scan_candidates;  // global column slots
  std::unordered_set<std::uint32_t> visited_columns;          // read in full, scanned or skipped
  // Global column slots whose every row this solve's covered reads entered
  // into `prefetch` from the file, or found there as they read it: a slab of
  // them is built from those entries.
  std::unordered_set<std::uint32_t> covered_columns;
  ExpandedRefs expanded_refs;
  eval::ColumnCache shared_column_cache;  // for fan-out workers (Shared mode)
  eval::KeyIndexCache key_indexes;        // dot-call key indexes, shared by every thread
  ComputeState serial;
  // Own-row cells computed ahead into serial.memo, for the walk to reveal.
  std::shared_ptr<const RowBlocks> row_blocks;
  std::atomic<bool> cycle_flag{false};

  // ---- counters
  std::uint64_t solver_total = 0;
  std::uint64_t solver_prewalk = 0;
  std::uint64_t columns_scanned = 0;
  std::uint64_t rows_scanned = 0;
  std::uint64_t scan_exceptions = 0;
  std::uint64_t scan_rehydrations = 0;
  std::uint64_t scan_wall_ns = 0;
  std::uint64_t parallel_scans_applied = 0;
  std::uint64_t coherence_guard_fires = 0;
  std::uint64_t scan_shards = 0;
  std::uint64_t covered_read_shards = 0;
  std::uint64_t row_block_cells = 0;
  eval::KernelCounters kernel_counters;

  // The parser's view of `layouts`.
  const LayoutsLookup& layouts_lookup() const { return layouts_lookup_; }
  // The evaluator's view of `slabs`.
  const SlabReader& slab_reader() const { return slab_reader_; }

  bool cancelled() const { return cancel && cancel->load(std::memory_order_relaxed); }

  // Asks the scope provider and caches its answer, a list or an error
  // (replacing an earlier one); returns the list. No provider or an error: none.
  std::optional<std::vector<engine::ScopedColumn>> provide_scope(std::string_view sheet_id,
                                                                 const lang::ScopeSet& scope,
                                                                 std::string_view name);

  SolveDiagnostics diagnostics() const;

 private:
  LayoutsLookup layouts_lookup_{layouts};
  SlabReader slab_reader_{slabs};
};

// The debug form of a database error in log lines and cell texts.
std::string sql_error_debug(const base::sql::Error& e);

}  // namespace qw::cascade::solver
