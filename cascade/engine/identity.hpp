// Cell identity for one solve: `CellId`, a 64-bit number standing for a cell,
// and the `Binder` that hands them out.
//
// The binder freezes the layout of every sheet the solve touches and numbers
// their cells arithmetically: a framed id holds the column's global slot in
// its upper 32 bits and the row's 0-based position in the lower 32 bits, so
// the cells of one column are consecutive numbers. Cells outside the frozen
// layouts get exotic ids (kExoticBase + n) from a small interner; an exotic
// number stays with its key for the binder's life.
//
// Guarantees: framed ids take no lock and copy no text; `lookup` never interns;
// an id the binder did not issue is fatal. After the solve's preparation the
// binder is shared read-only between threads; only the interner locks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/poison_mutex.hpp"
#include "cascade/engine/engine.hpp"
#include "cascade/engine/id_hash.hpp"
#include "cascade/engine/layout.hpp"
#include "cascade/lang/types.hpp"

namespace qw::cascade::engine {

struct CellId {
  static constexpr std::uint64_t kExoticBase = 0xFFFFFFFF00000000ull;

  std::uint64_t value = 0;

  static constexpr CellId framed(std::uint32_t slot, std::uint32_t row) {
    return CellId{(static_cast<std::uint64_t>(slot) << 32) | row};
  }
  static constexpr CellId exotic(std::uint32_t n) { return CellId{kExoticBase + n}; }
  constexpr bool is_exotic() const { return value >= kExoticBase; }
  constexpr std::uint32_t slot() const { return static_cast<std::uint32_t>(value >> 32); }
  constexpr std::uint32_t row() const { return static_cast<std::uint32_t>(value); }

  // "CellId(<decimal>)".
  std::string to_string() const;
  friend constexpr bool operator==(CellId, CellId) = default;
  friend constexpr auto operator<=>(CellId, CellId) = default;
};

struct CellIdHash {
  std::size_t operator()(CellId id) const noexcept {
    std::uint64_t x = id.value * 0x9E3779B97F4A7C15ull;
    return static_cast<std::size_t>(x ^ (x >> 32));
  }
};

// A cell key that borrows the binder's ids for framed cells and owns them for
// exotic ones.
class CellKeyRef {
 public:
  CellKeyRef(std::string_view sheet, std::string_view row, std::string_view col) : s_(sheet), r_(row), c_(col) {}
  explicit CellKeyRef(lang::CellKey owned) : owned_(std::move(owned)) {}

  std::string_view sheet_id() const { return owned_ ? std::string_view(owned_->sheet_id) : s_; }
  std::string_view row_id() const { return owned_ ? std::string_view(owned_->row_id) : r_; }
  std::string_view col() const { return owned_ ? std::string_view(owned_->col) : c_; }
  bool is_borrowed() const { return !owned_.has_value(); }
  lang::CellKey to_owned() const { return lang::CellKey(sheet_id(), row_id(), col()); }

 private:
  std::string_view s_, r_, c_;
  std::optional<lang::CellKey> owned_;
};

struct BoundSheet {
  std::string sheet_id;
  LayoutHandle layout;  // frozen
  std::uint32_t base_slot = 0;
};

class Binder {
  static constexpr std::size_t kLinearSheetScan = 8;

 public:
  Binder();
  ~Binder();
  Binder(Binder&&) noexcept;
  Binder& operator=(Binder&&) noexcept;
  Binder(const Binder&) = delete;
  Binder& operator=(const Binder&) = delete;

  // Freezes `layout` for `sheet`; a sheet already bound keeps its first layout.
  std::uint32_t add_sheet(std::string_view sheet, LayoutHandle layout);

  // Always an id; keys outside the frozen layouts are interned.
  CellId cell_id(std::string_view sheet, std::string_view row, std::string_view col) const;
  // Like cell_id without interning: none for a never-interned exotic key.
  std::optional<CellId> lookup(std::string_view sheet, std::string_view row, std::string_view col) const;

  lang::CellKey cell_key(CellId id) const;
  CellKeyRef cell_key_ref(CellId id) const;
  // (sheet index, column id) owning a global slot.
  std::pair<std::uint32_t, const std::string&> column_at_slot(std::uint32_t slot) const;

  std::optional<std::string_view> sheet_id(std::uint32_t sheet_index) const;
  std::optional<std::uint32_t> row_count(std::string_view sheet) const;
  std::optional<std::uint32_t> base_slot(std::string_view sheet) const;
  std::optional<std::uint32_t> column_slot(std::string_view sheet, std::string_view col) const;
  std::optional<std::uint32_t> sheet_index(std::string_view sheet) const {
    // A solve binds a handful of sheets with short ids: comparing them beats hashing.
    if (sheets_.size() <= kLinearSheetScan) {
      for (std::uint32_t k = 0; k < sheets_.size(); ++k) {
        if (ids_equal(sheets_[k].sheet_id, sheet)) return k;
      }
      return std::nullopt;
    }
    auto it = sheet_index_.find(sheet);
    if (it == sheet_index_.end()) return std::nullopt;
    return it->second;
  }

  const std::vector<BoundSheet>& sheets() const { return sheets_; }
  std::size_t slot_count() const { return slot_owner_.size(); }
  std::size_t exotic_count() const;

 private:
  struct Interner {
    std::vector<lang::CellKey> keys;
    std::unordered_map<lang::CellKey, std::uint32_t, lang::CellKeyHash> index;
  };
  std::optional<CellId> framed_id(std::string_view sheet, std::string_view row, std::string_view col) const {
    auto k = sheet_index(sheet);
    if (!k) return std::nullopt;
    const BoundSheet& bs = sheets_[*k];
    auto q = bs.layout->column_index(col);
    if (!q) return std::nullopt;
    auto p = bs.layout->row_index(row);
    if (!p) return std::nullopt;
    return CellId::framed(bs.base_slot + *q, *p);
  }
  const BoundSheet& owner_of_slot(std::uint32_t slot) const;

  std::vector<BoundSheet> sheets_;
  std::vector<std::uint32_t> slot_owner_;
  IdMap<std::uint32_t> sheet_index_;
  std::unique_ptr<base::PoisonMutex<Interner>> exotic_;
};

}  // namespace qw::cascade::engine
