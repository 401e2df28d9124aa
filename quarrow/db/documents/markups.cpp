/*
 * Reads and writes the rows of the `markups` table and works out the quantity and unit a version's
 * markups show. `load_markups_with_measures` picks one of two routes: with a live sheet the
 * figures come from its cells, without one the stored rows are measured from their geometry
 * through the page scales. The sheet route falls back on geometry for dots that carry no quantity
 * and for markups the sheet does not list. Figures worked out this way stay in the returned rows;
 * updates to the table go through the functions that take a `WriteTx`. Both routes return rows by
 * page, then creation time, then id, so callers see one order. The closing part collects the
 * `meta` keys found in the markups' JSON data.
 */
#include "quarrow/db/documents/markups.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <utility>

#include "base/decimal.hpp"
#include "base/json/codec.hpp"
#include "base/json/cursor.hpp"
#include "base/json/value.hpp"
#include "base/log.hpp"
#include "base/sql_text.hpp"
#include "base/sqlite.hpp"
#include "base/try.hpp"
#include "cascade/engine/id_hash.hpp"
#include "cascade/record_ops/cell_table.hpp"
#include "cascade/record_ops/column_table.hpp"
#include "cascade/record_ops/row_table.hpp"
#include "cascade/record_ops/sheet_table.hpp"
#include "quarrow/db/documents/page_scales.hpp"
#include "quarrow/db/schema.hpp"
#include "quarrow/db/write_tx.hpp"
#include "quarrow/types/measure.hpp"

namespace qw::app::db::markups {

namespace sql = base::sql;
namespace json = base::json;

namespace {

// Reads column `i` into `out`; false (with `err` set) on a type mismatch.
template <class T>
bool take(const sql::Statement& s, int i, T& out, sql::Error& err) {
  auto v = s.get<T>(i);
  if (!v) {
    err = std::move(v.error());
    return false;
  }
  // `out` is written only after the check, so a failed read leaves its former value in place.
  out = std::move(*v);
  return true;
}

// Texts are copied straight from the statement's row, without a temporary.
template <>
bool take<std::string>(const sql::Statement& s, int i, std::string& out, sql::Error& err) {
  auto v = sql::checked::text_view(s, i);
  if (!v) {
    err = std::move(v.error());
    return false;
  }
  out.assign(*v);
  return true;
}

// SQL NULL is a valid value here and not a mismatch: it clears `out`, so a reused variable cannot
// keep the text of an earlier row.
template <>
bool take<std::optional<std::string>>(const sql::Statement& s, int i, std::optional<std::string>& out,
                                      sql::Error& err) {
  auto v = sql::checked::optional_text_view(s, i);
  if (!v) {
    err = std::move(v.error());
    return false;
  }
  if (*v) out.emplace(**v);
  else out.reset();
  return true;
}

// The select list that `decode_markup` reads, followed by each caller's filter.
constexpr std::string_view kSelectMarkup =
    "SELECT id, content_hash, page, type, data, quantity, unit, markup_height, markup_wall_thickness, created_at, "
    "updated_at FROM markups ";

// The eleven columns of `markups` in declaration order, from index 0.
[[nodiscard]] sql::Result<MarkupRow> decode_markup(const sql::Statement& s) {
  MarkupRow r;
  sql::Error err;
  // The && chain stops at the first column that fails, so `err` holds that column's error. The
  // indexes must follow the order of `kSelectMarkup`; a column added in the middle of that list
  // shifts the later ones.
  if (take(s, 0, r.id, err) && take(s, 1, r.content_hash, err) && take(s, 2, r.page, err) && take(s, 3, r.type, err) &&
      take(s, 4, r.data, err) && take(s, 5, r.quantity, err) && take(s, 6, r.unit, err) &&
      take(s, 7, r.markup_height, err) && take(s, 8, r.markup_wall_thickness, err) && take(s, 9, r.created_at, err) &&
      take(s, 10, r.updated_at, err))
    return r;
  return std::unexpected(std::move(err));
}

// Page first, then creation time, then id as the tie-break. `sort_rows_load_order` compares by the
// same rule through its keys, so a change here has to be made there and in the ORDER BY of `load`
// too.
bool load_order_less(const MarkupRow& a, const MarkupRow& b) {
  if (a.page != b.page) return a.page < b.page;
  if (a.created_at != b.created_at) return a.created_at < b.created_at;  // byte order, a prefix first
  return a.id < b.id;
}

// Used for the dots of a sidecar; full version lists go through `sort_rows_load_order`, which
// moves the rows less.
void sort_load_order(std::vector<MarkupRow>& rows) { std::stable_sort(rows.begin(), rows.end(), load_order_less); }

// Turns NaN, infinity, zero and negative numbers into "not set": 2.5 stays 2.5, while 0 and -1
// become an empty optional. Through `set_markup_extrusion` a caller can therefore clear a stored
// value by passing 0.
std::optional<double> usable_extrusion(std::optional<double> v) {
  if (v && std::isfinite(*v) && *v > 0) return v;
  return std::nullopt;
}

// Sets a markup's quantity and unit from its geometry (in the returned row only).
void apply_measures(MarkupRow& row, const std::unordered_map<std::int32_t, std::pair<double, std::string>>& scales,
                    UnitSystem system) {
  // Stays empty when the page has no scale; the measuring call is still made and decides what can
  // be had without one.
  std::optional<spreadsheet::ScaleRef> scale;
  if (auto it = scales.find(row.page); it != scales.end())
    scale = spreadsheet::ScaleRef{it->second.first, it->second.second};
  auto set = spreadsheet::measure(row.data, scale, system, row.markup_height, row.markup_wall_thickness);
  if (set) {
    // A row has room for one figure, so only the first measure of the set is kept.
    row.quantity = set->front().value;
    row.unit = std::move(set->front().unit);
    return;
  }
  // Whatever the row brought along from the table or a sidecar is dropped, so a figure that the
  // geometry does not yield is not shown as if it did.
  row.quantity.reset();
  row.unit.reset();
  // Bad data of one markup must not cost the others their figures; say which.
  // Most markups without measures are well-formed (notes, stamps): check
  // without building the document, and parse only for the message.
  json::Cursor check(row.data, json::Mode::Text);
  if (check.skip_value() && check.finish()) return;
  if (auto parsed = json::parse(row.data); !parsed) {
    base::log::warn(kLogTarget, "load_markups_with_measures: markup {} has unreadable data, left without measures: {}",
                    row.id, parsed.error().message);
  }
}

// Measures `rows` from their geometry through the version's scales.
[[nodiscard]] QwResult<void> measure_from_geometry(sql::Connection& conn, std::string_view content_hash,
                                                   std::vector<MarkupRow>& rows) {
  // The unit system and the scales are read once for the whole batch, not per row. A failure to
  // read the scales fails the batch, whereas one markup's unreadable data only costs that markup
  // its measures.
  const UnitSystem system = read_unit_system(conn);
  QW_ASSIGN_OR_RETURN(auto scales, list_page_scales(conn, content_hash));
  std::unordered_map<std::int32_t, std::pair<double, std::string>> by_page;
  // Should a page come up twice, the later scale replaces the earlier one.
  for (auto& s : scales) by_page.insert_or_assign(s.page, std::pair{s.ratio, std::move(s.unit)});
  for (auto& row : rows) apply_measures(row, by_page, system);
  return {};
}

// Which columns of the live sheet carry the engine variables Quantity and Unit
// (the last one read wins when several do).
struct MeasureColumns {
  std::optional<std::string> quantity;
  std::optional<std::string> unit;
};

// A column counts when its source is JSON such as {"kind":"engine","var":"Quantity"}. Sources that
// do not parse or have another shape are passed over without an error, so either member may stay
// empty, and the caller then reads no cells for it.
[[nodiscard]] QwResult<MeasureColumns> measure_columns(sql::Connection& conn, const std::string& sheet_id) {
  MeasureColumns out;
  QW_ASSIGN_OR_RETURN(auto columns, cascade::record_ops::column_table::sources(conn, sheet_id));
  for (auto& [id, source_text] : columns) {
    auto source = json::parse(source_text);
    if (!source) continue;
    const json::Value* kind = source->find("kind");
    if (kind == nullptr || !kind->is_string() || kind->as_string() != "engine") continue;
    const json::Value* var = source->find("var");
    if (var == nullptr || !var->is_string()) continue;
    if (var->as_string() == "Quantity")
      out.quantity = std::move(id);
    else if (var->as_string() == "Unit")
      out.unit = std::move(id);
  }
  return out;
}

// The live read looks up tens of thousands of ids per call; the texts it
// keeps are copied into a few large blocks so that no key costs an allocation
// of its own, and live as long as the read.
class TextArena {
 public:
  // Copies `text` into the current block and returns a view of the copy. Such views survive later
  // calls, because a new block leaves the old ones where they are: growing `blocks_` moves only
  // the pointers. They end with the arena, so it must outlive the tables and rows that hold them.
  std::string_view keep(std::string_view text) {
    // Before the first block `next_` is null; leaving early keeps memcpy from being called with a
    // null pointer.
    if (text.empty()) return {};
    if (text.size() > left_) grow(text.size());
    char* at = next_;
    std::memcpy(at, text.data(), text.size());
    next_ += text.size();
    left_ -= text.size();
    return {at, text.size()};
  }

 private:
  void grow(std::size_t need) {
    // A block has 65536 bytes, or exactly `need` when one text is longer: a text of 100000 bytes
    // gets a block of 100000. What was left of the previous block is given up, so with 6 bytes
    // left a text of 10 starts a new block.
    const std::size_t size = std::max<std::size_t>(need, std::size_t{64} << 10);
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
    next_ = blocks_.back().get();
    left_ = size;
  }

  std::vector<std::unique_ptr<char[]>> blocks_;
  char* next_ = nullptr;
  std::size_t left_ = 0;
};

// A map from texts to small values. The entries lie densely in insertion
// order; an open-addressing index (linear probing, at most half full) of
// eight bytes a slot finds them, so a probe mostly stays in cache and checks
// a hash tag before it looks at an entry's text.
template <class V>
class TextTable {
 public:
  // Makes the index twice the expected count, rounded up to a power of two and at least 16: 100
  // expected keys give 200, so 256 slots. With a fitting estimate no rehash happens while the
  // table fills; a low one only costs rehashes.
  explicit TextTable(std::size_t expected) {
    entries_.reserve(expected);
    rehash(std::bit_ceil(std::max<std::size_t>(16, expected * 2)));
  }

  // The value of `key`, default-made when the key is new; a new key's text is
  // kept in `arena`. The reference lasts until the next insertion.
  V& slot(std::string_view key, TextArena& arena) {
    // Growth comes before the probe, since a rehash would invalidate the slot reference that the
    // probe returns. With 16 slots the eighth entry still fits (8 * 2 = 16), and the ninth doubles
    // the index to 32. This also keeps empty slots available, which `probe` needs in order to
    // stop.
    if ((entries_.size() + 1) * 2 > index_.size()) rehash(index_.size() * 2);
    const std::uint64_t hash = cascade::engine::hash_id(key);
    Index& at = probe(key, hash);
    if (at.entry == 0) {
      // The key is copied into the arena because the caller's view may last only for the current
      // row. Adding to `entries_` leaves `index_` alone, so `at` is still valid on the next line.
      entries_.push_back(Entry{arena.keep(key), V{}});
      // The size after the push is the 1-based number of the new entry, which leaves 0 free to
      // mean an empty slot.
      at = Index{tag_of(hash), static_cast<std::uint32_t>(entries_.size())};
    }
    return entries_[at.entry - 1].value;
  }

  // Returns null for an unknown key and inserts nothing. The pointer goes into `entries_`, so it
  // lasts until the next insertion, like the reference from `slot`.
  V* find(std::string_view key) {
    const Index& at = probe(key, cascade::engine::hash_id(key));
    return at.entry == 0 ? nullptr : &entries_[at.entry - 1].value;
  }

  std::size_t size() const { return entries_.size(); }

  template <class F>
  bool any_of(F&& pred) const {
    return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return pred(e.key, e.value); });
  }

 private:
  struct Entry {
    std::string_view key;
    V value;
  };
  struct Index {
    std::uint32_t tag = 0;
    std::uint32_t entry = 0;  // 1-based; 0 is an empty slot
  };

  // The tag takes the upper half of the hash while the slot position comes from the low bits, so
  // keys that collide on a slot usually still differ in their tags.
  static std::uint32_t tag_of(std::uint64_t hash) { return static_cast<std::uint32_t>(hash >> 32); }

  // Returns the slot that holds `key`, or the empty slot where it belongs. The loop has no end
  // condition of its own: it relies on the index being at most half full, so that an empty slot
  // always turns up.
  Index& probe(std::string_view key, std::uint64_t hash) {
    const std::size_t mask = index_.size() - 1;
    const std::uint32_t tag = tag_of(hash);
    for (std::size_t i = static_cast<std::size_t>(hash) & mask;; i = (i + 1) & mask) {
      Index& at = index_[i];
      // The test for an empty slot must come first, as entry 0 would index before the start of
      // `entries_`. Equal tags do not prove equal keys, hence the comparison of the texts.
      if (at.entry == 0 || (at.tag == tag && cascade::engine::ids_equal(entries_[at.entry - 1].key, key))) return at;
    }
  }

  // Rebuilds the index from the entries, which keep their places. `capacity` must be a power of
  // two, because `capacity - 1` serves as the bit mask. The keys are known to be distinct, so
  // looking for an empty slot is enough and no text is compared.
  void rehash(std::size_t capacity) {
    index_.assign(capacity, Index{});
    const std::size_t mask = capacity - 1;
    for (std::size_t e = 0; e < entries_.size(); ++e) {
      const std::uint64_t hash = cascade::engine::hash_id(entries_[e].key);
      std::size_t i = static_cast<std::size_t>(hash) & mask;
      while (index_[i].entry != 0) i = (i + 1) & mask;
      index_[i] = Index{tag_of(hash), static_cast<std::uint32_t>(e + 1)};
    }
  }

  std::vector<Entry> entries_;
  std::vector<Index> index_;
};

// What the sheet route takes from the `markups` table for one markup: the extrusion values to copy
// into its row, and a mark that shows afterwards which markups the sheet left out.
struct VersionMarkup {
  std::optional<double> height;
  std::optional<double> wall_thickness;
  bool shown = false;  // the live sheet lists it (its row or its series)
};

[[nodiscard]] QwResult<void> version_extrusions(sql::Connection& conn, std::string_view content_hash,
                                                TextArena& arena, TextTable<VersionMarkup>& out) {
  QW_ASSIGN_OR_RETURN(
      auto st,
      conn.prepare_cached("SELECT id, markup_height, markup_wall_thickness FROM markups WHERE content_hash = ?1"));
  QW_TRY(st.bind_all(content_hash));
  for (;;) {
    QW_ASSIGN_OR_RETURN(auto has, st.step());
    if (!has) break;
    QW_ASSIGN_OR_RETURN(auto id, sql::checked::text_view(st, 0));
    QW_ASSIGN_OR_RETURN(auto h, st.get<std::optional<double>>(1));
    QW_ASSIGN_OR_RETURN(auto w, st.get<std::optional<double>>(2));
    // `id` is a view of the statement's current row; `slot` copies it into the arena before the
    // next step replaces that row.
    out.slot(id, arena) = VersionMarkup{h, w, false};
  }
  return {};
}

// Eight bytes of `text` from `at` on, zero-padded, as a number that orders
// as the bytes do.
std::uint64_t order_word(std::string_view text, std::size_t at) {
  // Bytes go in from the most significant end, so "AB" becomes 0x4142000000000000 and sorts before
  // "B". Text that ends at or before `at` gives 0. Padding makes an ended text look the same as
  // one with zero bytes there, so equal words do not prove equal texts.
  unsigned char bytes[8] = {};
  if (at < text.size()) std::memcpy(bytes, text.data() + at, std::min<std::size_t>(8, text.size() - at));
  std::uint64_t word = 0;
  for (unsigned char b : bytes) word = (word << 8) | b;
  return word;
}

// Sorts small keys rather than the large rows, then moves each row once. The
// creation times of one version mostly share a long prefix (the date): each
// key carries the eight bytes after it as a number, so most comparisons never
// touch the texts.
void sort_rows_load_order(std::vector<MarkupRow>& rows) {
  if (rows.empty()) return;
  // `common` shrinks to the prefix shared by all creation times. For "10:15" and "10:42" it ends
  // as "10:", and the words are then built from "15" and "42", which already differ in their first
  // byte.
  std::string_view common = rows.front().created_at;
  for (const MarkupRow& r : rows) {
    const std::string_view c = r.created_at;
    std::size_t n = 0;
    while (n < common.size() && n < c.size() && common[n] == c[n]) ++n;
    common = common.substr(0, n);
  }
  struct Key {
    std::int32_t page;
    std::uint32_t index;
    // Taking the word after the shared prefix is what makes this hold: the bytes before it are
    // equal in all rows, so they cannot change the order.
    std::uint64_t created_word;  // a word < b word only when a's created_at < b's
    // The two views point into the strings of `rows`, so they are usable only until the rows start
    // to move.
    std::string_view created_at;
    std::string_view id;
  };
  std::vector<Key> keys;
  keys.reserve(rows.size());
  for (std::uint32_t i = 0; i < rows.size(); ++i)
    keys.push_back({rows[i].page, i, order_word(rows[i].created_at, common.size()), rows[i].created_at, rows[i].id});
  std::stable_sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    if (a.page != b.page) return a.page < b.page;
    if (a.created_word != b.created_word) return a.created_word < b.created_word;
    // Reached when the eight bytes agree, which leaves later bytes or the padding to tell the
    // times apart; the full texts settle it.
    if (a.created_at != b.created_at) return a.created_at < b.created_at;  // byte order, a prefix first
    return a.id < b.id;
  });
  // Put each row in place by following the permutation's cycles: every row
  // moves once, and no second list of rows is allocated.
  std::vector<std::uint32_t> from(rows.size());
  // `from[k]` is the old position of the row that belongs at `k`. Copying the indexes out now
  // means that the keys, whose views the moves invalidate, are not needed again.
  for (std::size_t k = 0; k < keys.size(); ++k) from[k] = keys[k].index;
  for (std::size_t start = 0; start < from.size(); ++start) {
    if (from[start] == start) continue;
    // Sets the first row of the cycle aside so that its place can be filled. With from = [2, 0,
    // 1], row 2 goes to place 0, row 1 to place 2, and the saved row 0 to place 1, which closes
    // the cycle.
    MarkupRow first = std::move(rows[start]);
    std::size_t at = start;
    for (;;) {
      const std::size_t src = from[at];
      // Marks the place as done, so the outer loop skips it when it gets there and no cycle is
      // walked twice.
      from[at] = static_cast<std::uint32_t>(at);
      if (src == start) {
        rows[at] = std::move(first);
        break;
      }
      rows[at] = std::move(rows[src]);
      at = src;
    }
  }
}

// The live path: the live sheet's projected Quantity and Unit cells are the truth.
[[nodiscard]] QwResult<std::vector<MarkupRow>> load_from_live_sheet(sql::Connection& conn,
                                                                    std::string_view content_hash,
                                                                    const std::string& sheet_id) {
  QW_ASSIGN_OR_RETURN(auto columns, measure_columns(conn, sheet_id));
  // Declared before both tables, whose keys and unit texts are views into it, so it is destroyed
  // after them.
  TextArena arena;
  TextTable<VersionMarkup> markups(1024);
  QW_TRY(version_extrusions(conn, content_hash, arena, markups));
  // A row's two cells side by side, so a row costs one lookup; about one
  // row per markup.
  struct RowCells {
    std::optional<double> quantity;  // the last cell read that parses
    std::optional<std::string_view> unit;
  };
  TextTable<RowCells> cells(markups.size());
  if (columns.quantity) {
    auto r = cascade::record_ops::cell_table::each_non_empty_in_column(
        conn, sheet_id, *columns.quantity, [&](std::string_view row, std::string_view raw) {
      // Text that is not a number is ignored, so it neither creates an entry nor wipes a value
      // read earlier for the same row.
      if (std::optional<double> v = base::parse_decimal(raw)) cells.slot(row, arena).quantity = v;
    });
    QW_TRY(r);
  }
  if (columns.unit) {
    auto r = cascade::record_ops::cell_table::each_non_empty_in_column(
        conn, sheet_id, *columns.unit, [&](std::string_view row, std::string_view raw) {
      // `raw` belongs to the cell being visited, so the text is kept in the arena until it is
      // copied into a `MarkupRow`.
      cells.slot(row, arena).unit = arena.keep(raw);
    });
    QW_TRY(r);
  }

  std::vector<MarkupRow> out;
  out.reserve(markups.size());
  // Dots stored without a quantity (an agent's count markups): each still
  // counts, so it is measured as a sheet-less version measures it.
  std::vector<std::size_t> unmeasured_dots;
  QW_TRY(cascade::record_ops::row_table::each_markup_row_with_detail(
      conn, sheet_id, [&](const cascade::record_ops::row_table::MarkupRowDetail& detail) {
        // A row without a markup id stands for a count series: its data is a sidecar holding many
        // dots, and each dot becomes a row of its own in the result.
        if (!detail.markup_id) {
          auto dots = count_sidecar_dots(detail.data);
          if (!dots) {
            // One damaged series must not hide the document's other markups;
            // its dots are measured from their own rows below.
            base::log::warn(kLogTarget,
                            "load_markups_with_measures: count series row {} (session {}) has an unreadable "
                            "sidecar, skipped: {}",
                            detail.row_id, detail.session_id.value_or(std::string_view()), dots.error().detail());
            return;
          }
          for (auto& dot : *dots) {
            if (VersionMarkup* m = markups.find(dot.id)) m->shown = true;
            // The index is taken before the push, so it names the dot about to be added. Positions
            // are stored and not pointers, because `out` may still reallocate.
            if (!dot.quantity) unmeasured_dots.push_back(out.size());
            out.push_back(std::move(dot));
          }
          return;
        }
        const std::string_view markup_id = *detail.markup_id;
        MarkupRow& row = out.emplace_back();
        row.page = detail.page;
        row.type.assign(detail.markup_type);
        row.data.assign(detail.data);
        row.created_at.assign(detail.created_at);
        row.updated_at.assign(detail.updated_at);
        row.id.assign(markup_id);
        row.content_hash.assign(content_hash);
        // A row without cells keeps an empty quantity and unit. It is not measured from its
        // geometry as dots are, since for a listed markup the cells decide, even when they are
        // blank.
        if (const RowCells* c = cells.find(detail.row_id)) {
          row.quantity = c->quantity;
          if (c->unit) row.unit.emplace(*c->unit);
        }
        // Height and wall thickness come from the `markups` table. A markup id that this version's
        // table does not have is still listed, just without them.
        if (VersionMarkup* m = markups.find(markup_id)) {
          row.markup_height = m->height;
          row.markup_wall_thickness = m->wall_thickness;
          m->shown = true;
        }
      }));

  if (!unmeasured_dots.empty()) {
    std::vector<MarkupRow> dots;
    dots.reserve(unmeasured_dots.size());
    // The dots move into a list of their own to be measured in one batch and then return to the
    // same positions; `out` must not be reordered in between, which is why the sort comes last.
    for (std::size_t i : unmeasured_dots) dots.push_back(std::move(out[i]));
    QW_TRY(measure_from_geometry(conn, content_hash, dots));
    for (std::size_t k = 0; k < unmeasured_dots.size(); ++k) out[unmeasured_dots[k]] = std::move(dots[k]);
  }

  // Markups the sheet does not show (no markup_detail row yet, a skipped
  // series) still exist: measure them as a sheet-less version would.
  if (markups.any_of([](std::string_view, const VersionMarkup& m) { return !m.shown; })) {
    QW_ASSIGN_OR_RETURN(auto all, load(conn, content_hash));
    std::vector<MarkupRow> missing;
    for (auto& row : all) {
      const VersionMarkup* m = markups.find(row.id);
      // A row the first read did not see has no entry and counts as missing too, so it is added
      // instead of being lost.
      if (m == nullptr || !m->shown) missing.push_back(std::move(row));
    }
    QW_TRY(measure_from_geometry(conn, content_hash, missing));
    for (auto& row : missing) out.push_back(std::move(row));
  }

  // Sheet rows, expanded dots and missing markups were appended in three different orders; this
  // brings them into the order that `load` gives.
  sort_rows_load_order(out);
  return out;
}

}  // namespace

// Returns quantity and unit as they are stored; `load_markups_with_measures` is the one that
// replaces them with current figures. A version without markups gives an empty list.
QwResult<std::vector<MarkupRow>> load(sql::Connection& conn, std::string_view content_hash) {
  QW_ASSIGN_OR_RETURN(auto rows, conn.query_all<MarkupRow>(std::string(kSelectMarkup) +
                                                               "WHERE content_hash = ?1 ORDER BY page, created_at, id",
                                                           decode_markup, content_hash));
  return rows;
}

QwResult<std::optional<MarkupRow>> load_by_id(sql::Connection& conn, std::string_view id) {
  QW_ASSIGN_OR_RETURN(auto row,
                      conn.query_optional<MarkupRow>(std::string(kSelectMarkup) + "WHERE id = ?1", decode_markup, id));
  return row;
}

// For an id that already exists the content hash, creation time, height and wall thickness keep
// their stored values, and those of `m` are ignored. They are written only when the row is new;
// `set_markup_extrusion` changes the last two afterwards.
QwResult<void> upsert_markup(WriteTx& tx, const MarkupRow& m) {
  QW_TRY(tx.connection().execute(
      "INSERT INTO markups (id, content_hash, page, type, data, quantity, unit, markup_height, "
      "markup_wall_thickness, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) "
      "ON CONFLICT(id) DO UPDATE SET page = excluded.page, type = excluded.type, data = excluded.data, "
      "quantity = excluded.quantity, unit = excluded.unit, updated_at = excluded.updated_at",
      m.id, m.content_hash, m.page, m.type, m.data, m.quantity, m.unit, m.markup_height, m.markup_wall_thickness,
      m.created_at, m.updated_at));
  return {};
}

// Removes the sheet rows linked to the markup first, then the markup itself. The result is what
// the linked removal reported, not the number of markups deleted. An unknown id is an error, found
// only after the linked removal has run in the same transaction.
QwResult<std::int64_t> delete_markup(WriteTx& tx, std::string_view markup_id) {
  sql::Connection& conn = tx.connection();
  QW_ASSIGN_OR_RETURN(auto linked, cascade::record_ops::row_table::remove_linked_to_markup(conn, markup_id));
  QW_ASSIGN_OR_RETURN(auto gone, conn.execute("DELETE FROM markups WHERE id = ?1", markup_id));
  if (gone == 0) return std::unexpected(QwError::MarkupNotFound(std::string(markup_id)));
  return linked;
}

// Both values are replaced together, so an empty argument clears its column and does not mean
// "leave as is". The result carries the values from before the call, and `changed` is set only
// when an update ran. An unknown id gives an empty optional, not an error.
QwResult<std::optional<ExtrusionWrite>> set_markup_extrusion(WriteTx& tx, std::string_view markup_id,
                                                             std::optional<double> height,
                                                             std::optional<double> wall_thickness) {
  sql::Connection& conn = tx.connection();
  // Cleaning the input before the comparison matters: a height of 0 over a stored NULL then counts
  // as no change, and `updated_at` stays as it was.
  height = usable_extrusion(height);
  wall_thickness = usable_extrusion(wall_thickness);
  QW_ASSIGN_OR_RETURN(auto stored, conn.query_optional<ExtrusionWrite>(
      "SELECT content_hash, page, markup_height, markup_wall_thickness FROM markups WHERE id = ?1",
      [](const sql::Statement& s) -> sql::Result<ExtrusionWrite> {
        ExtrusionWrite w;
        sql::Error err;
        if (take(s, 0, w.content_hash, err) && take(s, 1, w.page, err) && take(s, 2, w.prior_height, err) &&
            take(s, 3, w.prior_wall_thickness, err))
          return w;
        return std::unexpected(std::move(err));
      },
      markup_id));
  if (!stored) return std::optional<ExtrusionWrite>();
  ExtrusionWrite w = std::move(*stored);
  // optional's == is "both absent, or both present and equal".
  if (height == w.prior_height && wall_thickness == w.prior_wall_thickness) return std::optional(std::move(w));
  QW_TRY(conn.execute(
      "UPDATE markups SET markup_height = ?1, markup_wall_thickness = ?2, updated_at = datetime('now') WHERE id = ?3",
      height, wall_thickness, markup_id));
  w.changed = true;
  return std::optional(std::move(w));
}

// Stores the caller's text as it is, which lets an earlier time be put back. An id that matches no
// row is not reported.
QwResult<void> set_updated_at(WriteTx& tx, std::string_view markup_id, std::string_view updated_at) {
  QW_TRY(tx.connection().execute("UPDATE markups SET updated_at = ?1 WHERE id = ?2", updated_at, markup_id));
  return {};
}

QwResult<std::optional<RowExtrusion>> markup_extrusion_for_row(sql::Connection& conn, std::string_view row_id) {
  QW_ASSIGN_OR_RETURN(auto row, cascade::record_ops::row_table::markup_extrusion_of_row(conn, row_id));
  if (!row) return std::nullopt;
  return RowExtrusion{std::move(row->markup_id), row->height, row->wall_thickness};
}

// Rows go in before cells because each cell names its row by id. The first failing insert ends the
// call, and undoing the earlier ones is left to the caller's transaction.
QwResult<void> insert_linked_rows(WriteTx& tx, const LinkedCascadeSnapshot& snapshot) {
  sql::Connection& conn = tx.connection();
  for (const auto& r : snapshot.rows) {
    QW_TRY(cascade::record_ops::row_table::insert(conn, r.id, r.worksheet_id, r.markup_id, r.session_id,
                                                  r.link_mode, r.source, r.position, r.cell_format, r.height_px));
  }
  for (const auto& c : snapshot.cells) {
    QW_TRY(cascade::record_ops::cell_table::insert(conn, c.worksheet_id, c.row_id, c.col_id, c.raw, c.ast_blob));
  }
  return {};
}

// Writes the form that `count_sidecar_dots` reads back, for example {"dots":[]} for an empty span.
// The pointers are dereferenced unchecked, so none may be null.
std::string count_sidecar_to_json(std::span<const MarkupRow* const> dots) {
  std::string out = "{\"dots\":[";
  bool first = true;
  for (const MarkupRow* dot : dots) {
    if (!first) out.push_back(',');
    first = false;
    json::write(out, *dot);
  }
  out += "]}";
  return out;
}

QwResult<std::vector<MarkupRow>> count_sidecar_dots(std::string_view text) {
  QW_ASSIGN_OR_RETURN(auto sidecar, json::from_text<CountSessionSidecar>(text));
  // Stored order is not relied on: the dots come back in load order whatever the sidecar held.
  sort_load_order(sidecar.dots);
  // The explicit move is needed, since returning a member of a local object would otherwise copy
  // the list.
  return std::move(sidecar.dots);
}

QwResult<std::vector<MarkupRow>> load_markups_with_measures(sql::Connection& conn, std::string_view content_hash) {
  QW_ASSIGN_OR_RETURN(auto live, cascade::record_ops::sheet_table::live_sheet_of(conn, content_hash));
  // The sheet route calls plain `load` for its leftovers and not this function, so the two do not
  // recurse.
  if (live) return load_from_live_sheet(conn, content_hash, *live);

  QW_ASSIGN_OR_RETURN(auto rows, load(conn, content_hash));
  QW_TRY(measure_from_geometry(conn, content_hash, rows));
  return rows;
}

QwResult<std::optional<std::string>> content_hash_of(sql::Connection& conn, std::string_view markup_id) {
  QW_ASSIGN_OR_RETURN(auto hash, conn.query_optional<std::string>(
                                     "SELECT content_hash FROM markups WHERE id = ?1",
                                     [](const sql::Statement& s) { return sql::checked::text(s, 0); }, markup_id));
  return hash;
}

// Empty arguments write NULL and so clear the figures. `updated_at` is left untouched, and the
// returned count is 0 when no markup has this id.
QwResult<std::int64_t> set_measurement(WriteTx& tx, std::string_view markup_id, std::optional<double> quantity,
                                       const std::optional<std::string>& unit) {
  QW_ASSIGN_OR_RETURN(auto st,
                      tx.connection().prepare_cached("UPDATE markups SET quantity = ?1, unit = ?2 WHERE id = ?3"));
  QW_TRY(st.bind_all(quantity, unit, markup_id));
  QW_ASSIGN_OR_RETURN(auto n, st.execute());
  return n;
}

// Has no filter and no ORDER BY: it covers the markups of all versions, in no promised order, and
// holds their data texts in memory at once.
QwResult<std::vector<StoredMarkupText>> load_all_data(sql::Connection& conn) {
  QW_ASSIGN_OR_RETURN(auto rows, conn.query_all<StoredMarkupText>(
                                     "SELECT id, content_hash, data FROM markups",
                                     [](const sql::Statement& s) -> sql::Result<StoredMarkupText> {
                                       StoredMarkupText m;
                                       QW_ASSIGN_OR_RETURN(m.id, sql::checked::text(s, 0));
                                       QW_ASSIGN_OR_RETURN(m.content_hash, sql::checked::text(s, 1));
                                       QW_ASSIGN_OR_RETURN(m.data, sql::checked::text(s, 2));
                                       return m;
                                     }));
  return rows;
}

// Replaces the data text alone; the stored quantity, unit and `updated_at` remain, so a caller
// that changes the geometry has to bring them up to date itself.
QwResult<void> set_data(WriteTx& tx, std::string_view markup_id, std::string_view data) {
  QW_TRY(tx.connection().execute("UPDATE markups SET data = ?1 WHERE id = ?2", data, markup_id));
  return {};
}

QwResult<std::optional<ExtrusionSource>> load_extrusion_source(sql::Connection& conn, std::string_view markup_id) {
  QW_ASSIGN_OR_RETURN(
      auto row,
      conn.query_optional<ExtrusionSource>(
          "SELECT content_hash, page, data, markup_height, markup_wall_thickness FROM markups WHERE id = ?1",
          [](const sql::Statement& s) -> sql::Result<ExtrusionSource> {
            ExtrusionSource m;
            QW_ASSIGN_OR_RETURN(m.content_hash, sql::checked::text(s, 0));
            QW_ASSIGN_OR_RETURN(m.page, s.get<std::int32_t>(1));
            QW_ASSIGN_OR_RETURN(m.data, sql::checked::text(s, 2));
            QW_ASSIGN_OR_RETURN(m.height, s.get<std::optional<double>>(3));
            QW_ASSIGN_OR_RETURN(m.wall_thickness, s.get<std::optional<double>>(4));
            return m;
          },
          markup_id));
  return row;
}

// Two levels of absence are kept apart: an empty result means there is no such markup, while empty
// members mean that it exists without a height or wall thickness.
QwResult<std::optional<StoredExtrusion>> load_extrusion(sql::Connection& conn, std::string_view markup_id) {
  QW_ASSIGN_OR_RETURN(auto row, conn.query_optional<StoredExtrusion>(
                                    "SELECT markup_height, markup_wall_thickness FROM markups WHERE id = ?1",
                                    [](const sql::Statement& s) -> sql::Result<StoredExtrusion> {
                                      // The extra parentheses keep the comma between the template
                                      // arguments from splitting the macro's arguments.
                                      QW_ASSIGN_OR_RETURN(auto pair, (s.get_tuple<std::optional<double>,
                                                                                   std::optional<double>>()));
                                      return StoredExtrusion{std::get<0>(pair), std::get<1>(pair)};
                                    },
                                    markup_id));
  return row;
}

QwResult<std::vector<MarkupHead>> load_heads(sql::Connection& conn, std::string_view content_hash) {
  QW_ASSIGN_OR_RETURN(auto r, conn.query_all<MarkupHead>(
      "SELECT id, content_hash, page, type, data, quantity, unit,\n"
      "                markup_height, markup_wall_thickness, created_at, updated_at\n"
      "         FROM markups WHERE content_hash = ?1 ORDER BY page, created_at, id",
      [](const sql::Statement& s) -> sql::Result<MarkupHead> {
        // The select list is wider than what is kept: indexes 0, 3 and 4 are id, type and data
        // within its eleven columns, so shortening the list means renumbering them.
        QW_ASSIGN_OR_RETURN(auto id, sql::checked::text(s, 0));
        QW_ASSIGN_OR_RETURN(auto type, sql::checked::text(s, 3));
        QW_ASSIGN_OR_RETURN(auto data, sql::checked::text(s, 4));
        return MarkupHead{std::move(id), std::move(type), std::move(data)};
      },
      content_hash));
  return r;
}

}  // namespace qw::app::db::markups

namespace qw::app::db {

namespace sql = base::sql;

namespace {

// Adds the keys of `meta` with a non-null value in one markup's data.
void add_meta_keys(const std::string& text, std::set<std::string>& keys) {
  // Data that does not parse, or whose `meta` is absent or not an object, adds nothing and raises
  // no error. From {"meta":{"a":1,"b":null}} only "a" is added.
  auto parsed = base::json::parse(text);
  if (!parsed) return;
  const base::json::Value* meta = parsed->find("meta");
  if (meta == nullptr || !meta->is_object()) return;
  for (const auto& [key, value] : meta->as_object()) {
    if (!value.is_null()) keys.insert(key);
  }
}

}  // namespace

QwResult<std::set<std::string>> collect_markup_meta_keys(sql::Connection& conn, std::string_view content_hash) {
  QW_ASSIGN_OR_RETURN(auto data, conn.query_all<std::string>(
                                     "SELECT data FROM markups WHERE content_hash = ?1",
                                     [](const sql::Statement& s) { return sql::checked::text(s, 0); }, content_hash));
  std::set<std::string> keys;
  for (const std::string& text : data) add_meta_keys(text, keys);
  return keys;
}

// Runs one lookup per id. Ids that are unknown or belong to another content hash are skipped, and
// a repeated id changes nothing because the keys form a set.
QwResult<std::set<std::string>> collect_markup_meta_keys_of(sql::Connection& conn, std::string_view content_hash,
                                                            std::span<const std::string> ids) {
  std::set<std::string> keys;
  for (const std::string& id : ids) {
    QW_ASSIGN_OR_RETURN(auto data,
                        conn.query_optional<std::string>(
                            "SELECT data FROM markups WHERE id = ?1 AND content_hash = ?2",
                            [](const sql::Statement& s) { return sql::checked::text(s, 0); }, id, content_hash));
    if (data) add_meta_keys(*data, keys);
  }
  return keys;
}

}  // namespace qw::app::db
