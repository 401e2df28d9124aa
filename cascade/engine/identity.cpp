/*
 * Turns cells into 64-bit ids and back. add_sheet gives each new sheet a block of consecutive
 * column slots; a cell inside a bound layout gets its number by arithmetic on that block, and
 * other keys go through the locked interner. The way back splits the id, finds the sheet through
 * slot_owner_ and reads the texts from its layout, or copies the key out of the interner. Bind a
 * sheet before asking for ids of its cells: a key interned earlier would get a second, framed id
 * afterwards.
 */
#include "cascade/engine/identity.hpp"

#include <fmt/format.h>

#include "cascade/engine/fatal.hpp"

namespace qw::cascade::engine {

std::string CellId::to_string() const { return fmt::format("CellId({})", value); }

// The interner sits behind a pointer, so const functions can lock and fill it and the defaulted
// moves hand it over without moving the mutex. A moved-from binder has none and must not be asked
// for ids.
Binder::Binder() : exotic_(std::make_unique<base::PoisonMutex<Interner>>()) {}
Binder::~Binder() = default;
Binder::Binder(Binder&&) noexcept = default;
Binder& Binder::operator=(Binder&&) noexcept = default;

namespace {
template <typename Guard>
void check_interner(const Guard& g) {
  if (g.was_poisoned()) fatal("exotic interner poisoned");
}
}  // namespace

std::uint32_t Binder::add_sheet(std::string_view sheet, LayoutHandle layout) {
  if (auto it = sheet_index_.find(sheet); it != sheet_index_.end()) return it->second;
  if (!layout) layout = std::make_shared<SheetLayout>();
  const auto k = static_cast<std::uint32_t>(sheets_.size());
  const auto base = static_cast<std::uint32_t>(slot_owner_.size());
  // Keeps every slot below 0xFFFFFFFF, the upper half of kExoticBase, so a framed id cannot read
  // as exotic. The sum is taken in 64 bits because it could wrap in 32.
  if (static_cast<std::uint64_t>(base) + layout->column_count() >= 0xFFFFFFFFull) {
    fatal("binder: global column slots exhausted");
  }
  // Sheets of 3 and then 2 columns give the owners 0,0,0,1,1, and the second sheet has base 3.
  // This must come before the push_back below, which moves the layout away.
  slot_owner_.insert(slot_owner_.end(), layout->column_count(), k);
  sheets_.push_back(BoundSheet{std::string(sheet), std::move(layout), base});
  sheet_index_.emplace(std::string(sheet), k);
  return k;
}

CellId Binder::cell_id(std::string_view sheet, std::string_view row, std::string_view col) const {
  if (auto id = framed_id(sheet, row, col)) return *id;
  lang::CellKey key(sheet, row, col);
  auto g = exotic_->lock();
  check_interner(g);
  if (auto it = g->index.find(key); it != g->index.end()) return CellId::exotic(it->second);
  if (g->keys.size() >= 0xFFFFFFFFull) fatal("binder: exotic interner full");
  // The number is the key's place in keys, which only grows, so an id handed out earlier keeps its
  // meaning.
  const auto n = static_cast<std::uint32_t>(g->keys.size());
  g->keys.push_back(key);
  g->index.emplace(std::move(key), n);
  return CellId::exotic(n);
}

std::optional<CellId> Binder::lookup(std::string_view sheet, std::string_view row, std::string_view col) const {
  if (auto id = framed_id(sheet, row, col)) return id;
  lang::CellKey key(sheet, row, col);
  auto g = exotic_->lock();
  check_interner(g);
  if (auto it = g->index.find(key); it != g->index.end()) return CellId::exotic(it->second);
  return std::nullopt;
}

const BoundSheet& Binder::owner_of_slot(std::uint32_t slot) const {
  if (slot >= slot_owner_.size()) {
    fatal(fmt::format("index out of range: slot {} (len {})", slot, slot_owner_.size()));
  }
  const std::uint32_t k = slot_owner_[slot];
  if (k >= sheets_.size()) fatal(fmt::format("index out of range: sheet index {} (len {})", k, sheets_.size()));
  return sheets_[k];
}

CellKeyRef Binder::cell_key_ref(CellId id) const {
  if (id.is_exotic()) {
    const std::uint32_t n = static_cast<std::uint32_t>(id.value - CellId::kExoticBase);
    auto g = exotic_->lock();
    check_interner(g);
    if (n >= g->keys.size()) fatal(fmt::format("index out of range: exotic {} (len {})", n, g->keys.size()));
    // The key is copied while the lock is held; a reference could dangle once another thread's
    // push_back reallocates keys.
    return CellKeyRef(g->keys[n]);
  }
  const BoundSheet& bs = owner_of_slot(id.slot());
  const std::uint32_t q = id.slot() - bs.base_slot;
  if (q >= bs.layout->column_count()) fatal("slot_owner and layout column count disagree");
  if (id.row() >= bs.layout->row_count()) fatal("mapped CellId row position past its frozen layout");
  // These views point into sheets_ and the layout, so a later add_sheet that reallocates sheets_
  // can invalidate the sheet id.
  return CellKeyRef(bs.sheet_id, bs.layout->rows()[id.row()], bs.layout->cols()[q]);
}

lang::CellKey Binder::cell_key(CellId id) const { return cell_key_ref(id).to_owned(); }

std::pair<std::uint32_t, const std::string&> Binder::column_at_slot(std::uint32_t slot) const {
  const BoundSheet& bs = owner_of_slot(slot);
  const std::uint32_t q = slot - bs.base_slot;
  if (q >= bs.layout->column_count()) fatal("slot_owner and layout column count disagree");
  return {slot_owner_[slot], bs.layout->cols()[q]};
}

std::optional<std::string_view> Binder::sheet_id(std::uint32_t k) const {
  if (k >= sheets_.size()) return std::nullopt;
  return std::string_view(sheets_[k].sheet_id);
}

std::optional<std::uint32_t> Binder::row_count(std::string_view sheet) const {
  auto k = sheet_index(sheet);
  if (!k) return std::nullopt;
  return sheets_[*k].layout->row_count();
}

std::optional<std::uint32_t> Binder::base_slot(std::string_view sheet) const {
  auto k = sheet_index(sheet);
  if (!k) return std::nullopt;
  return sheets_[*k].base_slot;
}

std::optional<std::uint32_t> Binder::column_slot(std::string_view sheet, std::string_view col) const {
  auto k = sheet_index(sheet);
  if (!k) return std::nullopt;
  auto q = sheets_[*k].layout->column_index(col);
  if (!q) return std::nullopt;
  return sheets_[*k].base_slot + *q;
}

std::size_t Binder::exotic_count() const {
  auto g = exotic_->lock();
  check_interner(g);
  return g->keys.size();
}

}  // namespace qw::cascade::engine
