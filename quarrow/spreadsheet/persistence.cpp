#include "quarrow/spreadsheet/persistence.hpp"

#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>

#include "base/debug_text.hpp"
#include "base/log.hpp"
#include "base/unicode.hpp"
#include "cascade/engine/sheet_shape.hpp"

namespace qw::app::spreadsheet {

namespace {

namespace sql = base::sql;
namespace lang = cascade::lang;
namespace eng = cascade::engine;
namespace record_ops = cascade::record_ops;

constexpr std::string_view kLogTarget = "quarrow_lib::spreadsheet::persistence";
// How much of a formula that fails to parse reaches the log; the whole text
// belongs to the user's project, not to log files.
constexpr std::size_t kLoggedRawChars = 80;

QwError db_error(const sql::Error& e) { return QwError(e); }

// What the drain's formulas parse against, as a solve parses them: every
// sheet's name, and the shapes (layout, label index, display labels) of each
// home sheet and of each sheet a formula refers to. Each is read once per
// drain, when a formula first needs it.
class ParseWorld final : public lang::LayoutLookup {
 public:
  explicit ParseWorld(sql::Connection& conn) : conn_(&conn) {}

  // The context for a formula of `home`, with every sheet `tokens` refers to loaded.
  // g++ 12 at -O2 reports freeing a non-heap object when it inlines the destructor of
  // an unused error string inside std::expected; the object is on the heap.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
  QwResult<lang::ParseContext> context_for(const std::string& home, std::span<const lang::Token> tokens) {
    if (!names_) {
      auto names = eng::read_sheet_ids(*conn_);
      if (!names) return std::unexpected(db_error(names.error()));
      names_ = std::move(*names);
    }
    if (auto r = load(home); !r) return std::unexpected(std::move(r.error()));
    // "Sheet!..." names a sheet whose layout and labels bind the reference.
    for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
      const lang::Token& t = tokens[i];
      if (tokens[i + 1].kind != lang::TokenKind::Bang) continue;
      if (t.kind != lang::TokenKind::Ident && t.kind != lang::TokenKind::QuotedName) continue;
      auto id = names_->find(t.text);
      if (id == names_->end()) continue;  // the parser reports the unknown sheet
      if (auto r = load(id->second); !r) return std::unexpected(std::move(r.error()));
    }
    const eng::SheetShape& shape = *shapes_.at(home);
    lang::ParseContext ctx;
    ctx.home = shape.layout.get();
    ctx.layouts = this;
    ctx.sheet_ids = &*names_;
    ctx.home_labels = &shape.display_labels;
    ctx.labels = &labels_;
    ctx.home_col_ids = &shape.column_by_label;
    return ctx;
  }
#pragma GCC diagnostic pop

  const lang::LayoutView* find(std::string_view sheet_id) const override {
    auto it = shapes_.find(sheet_id);
    return it == shapes_.end() ? nullptr : it->second->layout.get();
  }

 private:
  QwResult<void> load(const std::string& sheet_id) {
    if (shapes_.contains(sheet_id)) return {};
    auto shape = eng::read_sheet_shape(*conn_, sheet_id, eng::ShapeParts::all());
    if (!shape) return std::unexpected(db_error(shape.error()));
    auto held = std::make_shared<const eng::SheetShape>(std::move(*shape));
    labels_.insert_or_assign(sheet_id, held->display_labels);
    shapes_.emplace(sheet_id, std::move(held));
    return {};
  }

  sql::Connection* conn_;
  std::optional<lang::NameMap> names_;  // upper-cased sheet name -> sheet id
  eng::IdMap<std::shared_ptr<const eng::SheetShape>> shapes_;
  lang::LabelsBySheet labels_;  // sheet id -> (column id -> label)
};

// The start of `raw`, cut at a character boundary.
std::string_view raw_head(std::string_view raw) {
  if (raw.size() <= kLoggedRawChars) return raw;
  std::size_t pos = 0, chars = 0;
  while (pos < raw.size() && chars < kLoggedRawChars) {
    (void)base::unicode::next_code_point(raw, pos);
    ++chars;
  }
  return raw.substr(0, pos);
}

// The AST blob of a formula raw, or none (logged) when it does not parse.
QwResult<std::optional<std::string>> formula_blob(const std::string& raw, ParseWorld& world, const std::string& sheet,
                                                  const std::string& row, const std::string& col) {
  auto fail = [&](const std::string& error) {
    std::string_view head = raw_head(raw);
    base::log::warn(kLogTarget,
                    "cell drain: parse-for-ast failed at sheet={} row={} col={} raw={}{}: {}; persisting raw with "
                    "NULL ast_blob",
                    sheet, row, col, base::debug_quote(head), head.size() < raw.size() ? "…" : "", error);
    return std::optional<std::string>();
  };
  auto tokens = record_ops::formula_tokens(raw);
  if (!tokens) return fail(tokens.error());
  auto ctx = world.context_for(sheet, *tokens);
  if (!ctx) return std::unexpected(std::move(ctx.error()));
  auto blob = record_ops::formula_blob(*tokens, *ctx);
  if (!blob) return fail(blob.error());
  return std::optional<std::string>(std::move(*blob));
}

}  // namespace

QwResult<void> drain_into_db_strict(const PendingCells& batch, sql::Connection& conn, DrainReport& report) {
  auto writes = record_ops::CellWrites::prepare(conn);
  if (!writes) return std::unexpected(db_error(writes.error()));
  ParseWorld world(conn);
  std::set<std::string> touched;
  for (const auto& [key, cells] : batch) {
    auto found = writes->row_stored(key.sheet_id, key.row_id);
    if (!found) return std::unexpected(db_error(found.error()));
    if (!*found) {
      return std::unexpected(QwError::InvalidArgument(
          "drain_into_db_strict: row " + key.row_id + " on worksheet " + key.sheet_id +
          " not found; aborting batch (transaction rolled back, no rows committed)"));
    }
    for (const auto& [col, raw] : cells) {
      sql::Result<void> written;
      if (raw.empty()) {
        written = writes->clear(key.sheet_id, key.row_id, col);
      } else if (raw.front() == '=') {
        auto blob = formula_blob(raw, world, key.sheet_id, key.row_id, col);
        if (!blob) return std::unexpected(std::move(blob.error()));
        written = writes->write_raw_with_blob(key.sheet_id, key.row_id, col, raw, *blob);
      } else {
        written = writes->write_raw_with_blob(key.sheet_id, key.row_id, col, raw, std::nullopt);
      }
      if (!written) return std::unexpected(db_error(written.error()));
    }
    ++report.rows_written;
    touched.insert(key.sheet_id);
  }
  for (const std::string& sheet : touched) {
    if (auto r = writes->raise_generation(sheet); !r) return std::unexpected(db_error(r.error()));
  }
  return {};
}

QwResult<DrainReport> drain_pending_in_caller_tx(const PendingCells& batch, sql::Connection& conn) {
  DrainReport report;
  if (batch.empty()) return report;
  if (auto r = drain_into_db_strict(batch, conn, report); !r) return std::unexpected(std::move(r.error()));
  return report;
}

QwResult<DrainReport> drain_pending_in_caller_tx(const PendingCells& batch,
                                                 std::span<const cascade::lang::CellKey> no_stored_raw,
                                                 sql::Connection& conn) {
  DrainReport report;
  std::set<std::string> raised;
  if (!batch.empty()) {
    if (auto r = drain_into_db_strict(batch, conn, report); !r) return std::unexpected(std::move(r.error()));
    for (const auto& [key, cells] : batch) raised.insert(key.sheet_id);
  }
  std::set<std::string> deleted_on;
  for (const auto& cell : no_stored_raw) {
    auto r = conn.execute("DELETE FROM worksheet_cells WHERE worksheet_id = ?1 AND row_id = ?2 AND col_id = ?3",
                          cell.sheet_id, cell.row_id, cell.col);
    if (!r) return std::unexpected(db_error(r.error()));
    if (!raised.contains(cell.sheet_id)) deleted_on.insert(cell.sheet_id);
  }
  for (const std::string& sheet : deleted_on) {
    auto r = conn.execute("UPDATE worksheets SET generation = generation + 1 WHERE id = ?1", sheet);
    if (!r) return std::unexpected(db_error(r.error()));
  }
  return report;
}

QwResult<DrainReport> drain_pending_in_own_tx(const PendingCells& batch, sql::Connection& conn) {
  DrainReport report;
  if (batch.empty()) return report;
  auto tx = sql::TransactionScope::begin(conn, sql::Behavior::Deferred);
  if (!tx) return std::unexpected(db_error(tx.error()));
  // The transaction rolls back when it goes out of scope uncommitted.
  if (auto r = drain_into_db_strict(batch, conn, report); !r) return std::unexpected(std::move(r.error()));
  if (auto c = tx->commit(); !c) return std::unexpected(db_error(c.error()));
  return report;
}

}  // namespace qw::app::spreadsheet
