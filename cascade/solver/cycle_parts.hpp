// Which cells of one computing thread share a reference cycle, found while the
// walk computes them, so that every cell on a cycle is #CYCLE! whichever of
// them a solve happened to enter first.
//
// A read of a cell under way ends the recursion with #CYCLE!, but the cells
// on the way back still compute values from it, and a formula that does not
// pass the error on (a keyed lookup whose key column holds it, IFERROR) would
// otherwise keep a value that depends on where the walk entered the cycle:
// solving one sheet, the whole workbook or a viewport would disagree. So the
// cells are grouped as the walk goes into strongly connected parts (cells
// that each reach all the others through what they read): a cell that leaves
// while it still reaches a cell under way below it stays open, and the
// lowest cell of a part closes it with every open cell entered after it.
// A part of more than one cell, or a cell that read itself, is a cycle.
//
// Guarantees:
// - Between top-level computations nothing is open: every cell entered
//   leaves, by leave() or fail().
// - A cell that closes alone reached no open cell, so every value it read was
//   final.
// - Without a cycle the cost is a push and a pop per cell; reads answered by
//   the memo need look-ups only while some open cell is linked (linking()).
#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "cascade/engine/identity.hpp"

namespace qw::cascade::solver {

class CycleParts {
 public:
  // The thread starts computing `id`.
  void enter(engine::CellId id);

  // Whether a read answered by the memo may reach an open cell: some cell is
  // waiting for its part to close, or a cell under way has been read.
  bool linking() const noexcept { return reads_under_way_ > 0 || open_.size() > frames_.size(); }

  // The cell under way read `id` from the memo; `under_way`: `id` is being
  // computed on this thread (its memo entry is the #CYCLE! its first re-entry
  // left). Links the cell under way to `id` when `id` is open.
  void read(engine::CellId id, bool under_way);

  // The cell under way read `id`, which is under way on this thread: a cycle.
  void read_under_way(engine::CellId id);

  // The cell under way reads again the cells `in` selects (a column or a
  // rectangle the walk has computed whole): links it to the lowest open cell
  // among them, as reading each from the memo would.
  template <typename In>
  void read_open(const In& in) {
    for (std::uint32_t at = 0; at < open_.size(); ++at) {
      if (in(open_[at])) {
        link(at);
        return;
      }
    }
  }

  enum class Leave : std::uint8_t {
    Alone,    // closed by itself, not on a cycle: its value is final
    Waiting,  // reaches an open cell below it: its value waits for its part
    Cycle,    // closed a part that is a cycle: every cell of part() is #CYCLE!
  };
  // The cell under way has a value.
  Leave leave();
  // The cell under way could not be computed: it and the open cells entered
  // after it are forgotten (part() lists them), since their values rest on it.
  void fail();

  // The cells the last leave() or fail() closed or forgot.
  std::span<const engine::CellId> part() const noexcept { return part_; }

  bool idle() const noexcept { return open_.empty() && frames_.empty(); }

 private:
  struct Frame {
    engine::CellId id;
    std::uint32_t at = 0;   // its place in open_
    std::uint32_t low = 0;  // the lowest place in open_ it reaches
    bool read = false;      // read while under way
  };
  void link(std::uint32_t at);
  // Moves the open cells from place `at` on into part_.
  void close_from(std::uint32_t at);

  std::vector<engine::CellId> open_;  // cells under way or waiting, in the order entered
  std::vector<Frame> frames_;         // the cells under way, innermost last
  std::unordered_map<engine::CellId, std::uint32_t, engine::CellIdHash> waiting_;  // place in open_
  std::uint32_t reads_under_way_ = 0;  // frames whose cell was read while under way
  std::vector<engine::CellId> part_;
};

}  // namespace qw::cascade::solver
