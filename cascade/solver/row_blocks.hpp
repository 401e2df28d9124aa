// Own-row cells computed ahead, in blocks of rows on several threads.
//
// A sheet read whole holds, in most takeoffs, columns of literals and
// formulas that read only their own row (C = [A]*[B], D = ROUND([C]*1.08, 2)).
// Before the serial walk starts, such cells are computed row block by row
// block into the serial memo's places, where the walk does not see them yet.
// When the walk then meets one, the cell and the own-row cells it reads are
// revealed at once instead of being read, decoded and evaluated one by one:
// the memo then holds exactly what computing them would have left, so values,
// errors, warnings and delivery stay those of the serial walk.
//
// A cell is computed ahead only when its whole chain is: a literal, a cell
// without a stored row and without a default formula (Empty), or a formula
// with a shared stored tree made of constants, operators, pure built-in
// functions and this-row references to cells computed ahead, at most
// kMaxBlockHeight deep and without a cycle. Everything else (tombstones,
// default formulas, unreadable or undecodable cells, columns whose kind does
// not read, references outside the row) is left to the walk, which also
// decides every cycle and every failure.
//
// A cell is revealed only while the walk is shallow enough that computing its
// chain could not have met the depth limit; deeper, the walk computes it the
// usual way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "cascade/engine/identity.hpp"
#include "cascade/eval/memo.hpp"
#include "cascade/lang/types.hpp"

namespace qw::cascade::solver {

class SolveContext;

// Rows per block: whole words of the memo's held bits, so threads never share
// one, and many cache lines of them, so threads seldom write into one line.
inline constexpr std::uint32_t kRowBlockRows = 2048;
// The longest own-row chain computed ahead (a literal is 0, C = [A]*[B] is 1).
inline constexpr std::uint32_t kMaxBlockHeight = 32;

// The global slots a formula's own-row references read, for one sheet.
struct OwnRowReads {
  std::vector<std::uint32_t> slots;
};

class RowBlocks {
 public:
  // The value of a cell computed ahead, revealed in `memo` with every cell of
  // its chain; nullptr when the cell was not computed ahead. Once revealed, a
  // cell is an ordinary memo entry.
  const lang::CellValue* reveal(eval::Memo& memo, engine::CellId id) const;

  std::uint64_t cells() const noexcept { return cells_; }

 private:
  friend class RowBlockBuilder;
  // By global slot, then row position: the cell's reads when it was computed
  // ahead, else nullptr.
  std::vector<std::vector<const OwnRowReads*>> reads_;
  std::vector<std::unique_ptr<const OwnRowReads>> owned_;  // what reads_ points at
  std::uint64_t cells_ = 0;
};

enum class RowBlocksEnd { Computed, NotApplied, Cancelled };

// Computes ahead, on up to `threads` threads, the own-row cells of every sheet
// whose columns were read whole, into `ctx.serial.memo` (sized before, and
// empty otherwise), and leaves ctx.row_blocks set. NotApplied when nothing
// applies or a worker failed (then nothing is left behind); Cancelled when the
// solve was cancelled meanwhile.
RowBlocksEnd compute_row_blocks(SolveContext& ctx, std::size_t threads);

}  // namespace qw::cascade::solver
