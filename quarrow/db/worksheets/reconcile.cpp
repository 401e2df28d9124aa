/*
 * Aligns a live sheet's columns inside a savepoint in a fixed sequence: gather keys, add missing
 * columns, refresh labels, renumber, then raise the generation if anything was written. The steps
 * share one in-memory column list, which is updated along with each database write so that later
 * steps see the earlier ones. A per-thread chain of scopes can narrow the gathering of keys to the
 * changed markups, and a process-wide override can switch that shortcut off.
 */
#include "quarrow/db/worksheets/reconcile.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/switches.hpp"
#include "base/try.hpp"
#include "cascade/record_ops/column_table.hpp"
#include "cascade/record_ops/ids.hpp"
#include "quarrow/db/documents/markups.hpp"
#include "quarrow/db/fields/property_schemas.hpp"
#include "quarrow/db/worksheets/live_sheet.hpp"
#include "quarrow/db/worksheets/worksheet.hpp"
#include "quarrow/db/write_tx.hpp"

namespace qw::app::db {

namespace sql = base::sql;

namespace {

// Innermost scope of this thread; the others hang behind it through outer_.
thread_local KnownKeysScope* t_known_keys = nullptr;
// -1 means no override, 0 forces the notes on and 1 forces them off. Unlike the scope chain it
// applies to all threads.
std::atomic<int> g_live_notes_override{-1};

}  // namespace

struct KnownKeysAccess {
  // The scope of this thread that speaks of the sheet, if any.
  static KnownKeysScope* of(std::string_view sheet_id) {
    // Walks from the innermost scope outwards, so with nested scopes for the same sheet the newest
    // one answers.
    for (KnownKeysScope* s = t_known_keys; s != nullptr; s = s->outer_)
      if (s->sheet_ == sheet_id) return s;
    return nullptr;
  }
  static const std::vector<std::string>& changed(const KnownKeysScope& s) { return s.changed_; }
  static void learn(KnownKeysScope& s) { s.known_ = true; }
};

KnownKeysScope::KnownKeysScope(std::string sheet_id, bool known, std::vector<std::string> changed)
    : sheet_(std::move(sheet_id)), known_(known), changed_(std::move(changed)), outer_(t_known_keys) {
  t_known_keys = this;
}

// Restores the outer scope unconditionally, so scopes must end in reverse order of their creation
// and on the thread that created them; otherwise the chain would point to a dead scope.
KnownKeysScope::~KnownKeysScope() { t_known_keys = outer_; }

bool live_notes_off() noexcept {
  const int o = g_live_notes_override.load(std::memory_order_relaxed);
  if (o >= 0) return o == 1;
  return base::switches::on(base::switches::Switch::LiveNotesOff);
}

// The exchange returns the earlier value, -1 included, so nested overrides unwind to what was in
// force before, provided they end in reverse order.
LiveNotesOffScope::LiveNotesOffScope(bool off) noexcept
    : previous_(g_live_notes_override.exchange(off ? 1 : 0, std::memory_order_relaxed)) {}

LiveNotesOffScope::~LiveNotesOffScope() { g_live_notes_override.store(previous_, std::memory_order_relaxed); }

namespace {

constexpr std::array<std::string_view, 4> kReservedKeys = {"Quantity", "Type", "Page", "Unit"};

bool reserved(std::string_view key) {
  return std::find(kReservedKeys.begin(), kReservedKeys.end(), key) != kReservedKeys.end();
}

// engine 0, engine_tag 1, user 2: the order of the alternatives.
int order_rank(const WorksheetColumn& c) { return static_cast<int>(c.source.v.index()); }

QwResult<bool> reconcile_in(WriteTx& tx, std::string_view sheet_id, std::string_view content_hash,
                            const std::set<std::string>& extra_keys) {
  sql::Connection& conn = tx.connection();
  QW_ASSIGN_OR_RETURN(auto columns, list_worksheet_columns(conn, sheet_id));
  // Known keys have their columns: only the markups the write changed may
  // bring new ones.
  KnownKeysScope* scope = live_notes_off() ? nullptr : KnownKeysAccess::of(sheet_id);
  // An ordered set: new columns get their positions in key order, and a key found both in the
  // markups and in extra_keys yields one column.
  std::set<std::string> keys;
  if (scope != nullptr && scope->known()) {
    QW_ASSIGN_OR_RETURN(keys, collect_markup_meta_keys_of(conn, content_hash, KnownKeysAccess::changed(*scope)));
  } else {
    QW_ASSIGN_OR_RETURN(keys, collect_markup_meta_keys(conn, content_hash));
  }
  keys.insert(extra_keys.begin(), extra_keys.end());
  QW_ASSIGN_OR_RETURN(auto schemas, list_property_schemas(conn));
  std::unordered_map<std::string, std::string> schema_labels;
  schema_labels.reserve(schemas.size());
  for (PropertySchema& s : schemas) schema_labels.insert_or_assign(std::move(s.id), std::move(s.label));
  // Holds engine vars and tag names together, so a key equal to an engine column's var gets no tag
  // column. User columns are left out: one with the same label does not stop a tag column from
  // being added.
  std::unordered_set<std::string> known;
  for (const WorksheetColumn& c : columns) {
    if (const auto* e = std::get_if<ColumnSource::Engine>(&c.source.v)) known.insert(e->var);
    if (const auto* t = std::get_if<ColumnSource::EngineTag>(&c.source.v)) known.insert(t->name);
  }

  bool wrote = false;
  // One past the highest position, not the column count, because stored positions may have gaps: 0
  // and 4 give 5.
  std::int32_t next_position = 0;
  for (const WorksheetColumn& c : columns) next_position = std::max(next_position, c.position + 1);

  for (const std::string& key : keys) {
    if (reserved(key) || known.contains(key)) continue;
    QW_ASSIGN_OR_RETURN(auto id, cascade::record_ops::next_column_id(conn));
    WorksheetColumn column;
    column.id = std::to_string(id);
    column.worksheet_id = std::string(sheet_id);
    auto label = schema_labels.find(key);
    column.label = label != schema_labels.end() ? label->second : key;
    column.source = ColumnSource::engine_tag(key);
    column.position = next_position++;
    QW_TRY(upsert_worksheet_column(tx, column));
    // Appended so that the renumbering below also covers the new column.
    columns.push_back(std::move(column));
    wrote = true;
  }

  for (WorksheetColumn& c : columns) {
    const auto* t = std::get_if<ColumnSource::EngineTag>(&c.source.v);
    if (t == nullptr) continue;
    auto label = schema_labels.find(t->name);
    // An absent label compares unequal to any text, so it is filled in here. Tags without a schema
    // keep the label they have.
    if (label == schema_labels.end() || c.label == label->second) continue;
    QW_TRY(cascade::record_ops::column_table::set_label(conn, c.id, label->second));
    c.label = label->second;
    wrote = true;
  }

  // Ranks by source kind first, then by old position; stability keeps the listed order where
  // positions are equal. A user column at 0, an engine column at 1 and a new tag column at 2
  // become engine 0, tag 1, user 2.
  std::stable_sort(columns.begin(), columns.end(), [](const WorksheetColumn& a, const WorksheetColumn& b) {
    const int ra = order_rank(a), rb = order_rank(b);
    if (ra != rb) return ra < rb;
    return a.position < b.position;
  });
  std::int32_t index = 0;
  for (WorksheetColumn& c : columns) {
    // Only columns that moved are written, so a sheet already in order leaves wrote untouched.
    if (c.position != index) {
      QW_TRY(cascade::record_ops::column_table::set_position(conn, c.id, index));
      c.position = index;
      wrote = true;
    }
    ++index;
  }

  if (wrote) {
    QW_TRY(bump_sheet_generation(tx, sheet_id));
  }
  // Reached only after every step succeeded; an earlier error return leaves the scope's knowledge
  // as it was.
  if (scope != nullptr) KnownKeysAccess::learn(*scope);
  return wrote;
}

}  // namespace

QwResult<bool> reconcile_columns(WriteTx& tx, std::string_view sheet_id, std::string_view content_hash,
                                 const std::set<std::string>& extra_keys) {
  return in_savepoint(tx, [&] { return reconcile_in(tx, sheet_id, content_hash, extra_keys); });
}

}  // namespace qw::app::db
