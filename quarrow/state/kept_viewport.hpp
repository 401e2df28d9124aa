// The solve context one viewport solve leaves for the next: the layouts it
// froze, the cells it read and the values it computed, with the stamp of the
// data they came from. A later viewport solve takes it only when it reads the
// same stamp, so it never answers from data that has changed since: any row
// written through the project connection, any commit by another connection
// (another program included), a schema change, every epoch bump of the
// application and the turn of the day that TODAY reads each change the stamp.
//
// Beside it, under the same rule, the values of whole sheets that a solve
// computed (an export's, or a full solve of the sheets), by sheet: an export
// of a sheet whose values are held under the stamp of its own read takes
// them instead of solving the sheet again.
//
// The slot is emptied whenever the project connection is replaced (the
// context points at it). Taking and keeping run under the project
// connection's lock; the slot's own mutex is a leaf lock. The context is
// held by a shared pointer, made where its type is known, so that this slot
// needs no more than its name.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/poison_mutex.hpp"

namespace qw::app::spreadsheet {
class ProjectSolveContext;
struct SolvedSheet;
}  // namespace qw::app::spreadsheet

namespace qw::app::state {

// What a solve's values depend on besides its requested cells.
struct ReadStamp {
  std::int64_t own_changes = 0;     // rows changed through the project connection, ever
  std::int64_t data_version = 0;    // moves with every commit of another connection
  std::int64_t schema_version = 0;  // moves with every change of the tables
  std::uint64_t world_epoch = 0;
  std::uint64_t shape_epoch = 0;
  std::uint64_t schema_epoch = 0;
  std::int64_t today = 0;  // the day TODAY answers
  friend bool operator==(const ReadStamp&, const ReadStamp&) = default;
};

class KeptViewportContext {
 public:
  KeptViewportContext();
  ~KeptViewportContext();
  KeptViewportContext(const KeptViewportContext&) = delete;
  KeptViewportContext& operator=(const KeptViewportContext&) = delete;

  struct Taken {
    std::shared_ptr<spreadsheet::ProjectSolveContext> ctx;
    // The sum of the deepest computations of the solves it served: no chain
    // of cells its memo stands for is longer.
    std::uint32_t chain_depth = 0;
  };
  // The kept context when it was kept under `stamp`; none otherwise. Either
  // way the slot is empty afterwards.
  Taken take(const ReadStamp& stamp);
  // Keeps `ctx` for a solve that reads `stamp`, replacing what was kept.
  void keep(std::shared_ptr<spreadsheet::ProjectSolveContext> ctx, const ReadStamp& stamp, std::uint32_t chain_depth);
  void clear();
  bool holds_context();
  // How many takes answered with the kept context, ever: a solve served
  // from it adds one.
  std::uint64_t served() const noexcept { return served_.load(std::memory_order_relaxed); }

  // Keeps the values of sheet `sheet_id` computed from the data of `stamp`;
  // values kept under another stamp are let go.
  void keep_sheet(const ReadStamp& stamp, std::string sheet_id, std::shared_ptr<const spreadsheet::SolvedSheet> values);
  // The values of the sheet kept under `stamp`; none otherwise. Values kept
  // under another stamp are let go.
  std::shared_ptr<const spreadsheet::SolvedSheet> sheet(const ReadStamp& stamp, std::string_view sheet_id);

 private:
  struct Kept {
    std::shared_ptr<spreadsheet::ProjectSolveContext> ctx;
    ReadStamp stamp;
    std::uint32_t chain_depth = 0;
  };
  struct Sheets {
    ReadStamp stamp;
    std::unordered_map<std::string, std::shared_ptr<const spreadsheet::SolvedSheet>> by_id;
  };
  base::PoisonMutex<Kept> kept_;
  base::PoisonMutex<Sheets> sheets_;
  std::atomic<std::uint64_t> served_{0};
};

}  // namespace qw::app::state
