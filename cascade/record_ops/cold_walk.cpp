/*
 * Rewrites stored formulas in SQLite when a sheet or column is renamed, and supplies the loaders
 * and the single-cell writer that other code can use on the same rows. The two rename functions
 * differ only in the callback they hand to run_walk, which owns the loading, chunking, savepoints,
 * change test and counters. For each row, formula_tree_of_cell yields a tree, the callback edits
 * it in place, and the prints taken before and after decide whether anything is written. Cell
 * chunks are committed first and default formulas last, so an error or a cancellation can leave
 * earlier chunks applied within the caller's transaction.
 */
#include "cascade/record_ops/cold_walk.hpp"

#include <fmt/format.h>

#include "base/debug_text.hpp"
#include "base/sql_text.hpp"
#include "base/try.hpp"
#include "cascade/lang/ast_blob.hpp"
#include "cascade/lang/error.hpp"
#include "cascade/lang/lexer.hpp"
#include "cascade/lang/names.hpp"
#include "cascade/lang/parser.hpp"
#include "cascade/lang/printer.hpp"
#include "cascade/record_ops/column_table.hpp"
#include "cascade/record_ops/sheet_table.hpp"

namespace qw::cascade::record_ops {

namespace {

using lang::Expr;
namespace sql = base::sql;

// The column order is a contract with load_cells, which reads ids and raw from positions 0 to 3
// and the blob from 4; the other two cell queries keep the same order. Rows with a blob but a raw
// not starting with "=" are selected too, and formula_tree_of_cell turns them away later.
constexpr std::string_view kCandidatesSql =
    "SELECT worksheet_id, row_id, col_id, raw, ast_blob FROM worksheet_cells WHERE (ast_blob IS NOT NULL OR raw "
    "LIKE '=%')";
constexpr std::string_view kRewriteSql =
    "UPDATE worksheet_cells SET raw = ?1, ast_blob = ?2 WHERE worksheet_id = ?3 AND row_id = ?4 AND col_id = ?5";
// The literals are the blob's JSON key of a binding kept by position and
// that of a label of the formula's own sheet no column bore. Each condition
// is a partial index's (idx_cells_unbound, idx_cells_unlabelled), word for
// word, so that the indexes answer them.
constexpr std::string_view kUnboundCellsSql =
    "SELECT worksheet_id, row_id, col_id, raw, ast_blob FROM worksheet_cells WHERE "
    "instr(ast_blob, CAST('{\"Unbound\":' AS BLOB)) > 0 "
    "UNION SELECT worksheet_id, row_id, col_id, raw, ast_blob FROM worksheet_cells WHERE "
    "instr(ast_blob, CAST('\"col_id\":null' AS BLOB)) > 0";
// The condition is the partial index idx_cells_untreed's, word for word.
constexpr std::string_view kUntreedCellsSql =
    "SELECT worksheet_id, row_id, col_id, raw, ast_blob FROM worksheet_cells WHERE "
    "ast_blob IS NULL AND substr(raw, 1, 1) = '='";
// Three columns in the order load_default_formulas reads them: sheet, column id, formula text.
constexpr std::string_view kDefaultsSql =
    "SELECT worksheet_id, id, default_formula FROM worksheet_columns WHERE default_formula LIKE '=%'";
constexpr std::string_view kDefaultsSavepoint = "qw_cold_walk_defaults";

ColdWalkError sql_error(sql::Error e) { return ColdWalkError(ColdWalkError::Sql{std::move(e)}); }

// Copies the cell's ids and raw into the error, so it stays valid after the cell list is gone.
ColdWalkError parse_error(const ColdWalkCell& cell, std::string message) {
  return ColdWalkError(ColdWalkError::Parse{cell.worksheet_id, cell.row_id, cell.col_id, cell.raw, std::move(message)});
}

// A sheet without a layout gets the shared empty one, so parsing and printing always have a home
// layout to point at. The result is a reference into the lookup or to that shared object, so it
// must not outlive the context's layouts.
const lang::LayoutView& layout_for(const ColdWalkContext& ctx, std::string_view sheet) {
  const lang::LayoutView* l = ctx.layouts->find(sheet);
  return l != nullptr ? *l : lang::empty_layout();
}

// Prints the tree as seen from its own sheet. The "=" is put back here because the tree is built
// from the text after it.
std::string print_formula(const Expr& e, const ColdWalkContext& ctx, std::string_view sheet) {
  lang::PrintContext pc;
  pc.home = &layout_for(ctx, sheet);
  pc.layouts = ctx.layouts;
  std::string out = "=";
  lang::append_expr(out, e, pc);
  return out;
}

// The cells `sql` selects (worksheet id, row id, column id, raw, blob), in
// the database's order. A project without `worksheet_cells` gives none.
[[nodiscard]] ColdWalkResult<std::vector<ColdWalkCell>> load_cells(sql::Connection& conn, std::string_view sql) {
  auto cells = conn.query_all<ColdWalkCell>(sql, [](const sql::Statement& st) -> sql::Result<ColdWalkCell> {
    ColdWalkCell c;
    // Straight into the cell: g++ 12 reports a moved-from local
    // std::optional<Blob> as maybe uninitialized when it is destroyed.
    QW_ASSIGN_OR_RETURN(c.ast_blob, st.get<std::optional<sql::Blob>>(4));
    // Pairs each result position with the field it fills, so a change to a SELECT's column order
    // must be matched here. These four are read as plain text, while the blob above is optional
    // because a formula can be stored without a tree.
    for (auto [i, out] : {std::pair{0, &c.worksheet_id}, {1, &c.row_id}, {2, &c.col_id}, {3, &c.raw}}) {
      QW_ASSIGN_OR_RETURN(auto v, sql::checked::text(st, i));
      *out = std::move(v);
    }
    return c;
  });
  // The missing table is recognised by SQLite's message text, since that case counts as an empty
  // project; any other failure is passed on as an Sql error.
  if (!cells) {
    // A project without worksheet tables has nothing to rewrite.
    if (cells.error().message.find("no such table") != std::string::npos) return std::vector<ColdWalkCell>{};
    return std::unexpected(sql_error(std::move(cells.error())));
  }
  return std::move(*cells);
}

// Every cell that can hold a formula (a stored blob, or a raw beginning "=").
[[nodiscard]] ColdWalkResult<std::vector<ColdWalkCell>> load_formula_cells(sql::Connection& conn) {
  return load_cells(conn, kCandidatesSql);
}

}  // namespace

ColdWalkResult<std::vector<ColdWalkCell>> load_cells_with_unbound_positions(sql::Connection& conn) {
  return load_cells(conn, kUnboundCellsSql);
}

ColdWalkResult<std::vector<ColdWalkCell>> load_formula_cells_without_trees(sql::Connection& conn) {
  return load_cells(conn, kUntreedCellsSql);
}

ColdWalkResult<void> rewrite_cell_formula(sql::Connection& conn, const ColdWalkCell& cell, std::string_view raw,
                                          std::string_view tree) {
  // The view borrows the bytes of the tree, which the caller keeps alive until the statement has
  // run. Only the three ids of the cell are used, to find the row; its own raw and blob are
  // ignored.
  const sql::BlobView blob{std::span(reinterpret_cast<const std::uint8_t*>(tree.data()), tree.size())};
  QW_TRY(conn.execute(kRewriteSql, raw, blob, cell.worksheet_id, cell.row_id, cell.col_id), sql_error(std::move(_)));
  return {};
}

ColdWalkResult<std::vector<ColdWalkCell>> load_default_formulas(sql::Connection& conn) {
  auto defaults = conn.query_all<ColdWalkCell>(kDefaultsSql, [](const sql::Statement& st) -> sql::Result<ColdWalkCell> {
    ColdWalkCell c;
    // The row id and blob are left unset: a default belongs to a column, and the missing blob
    // makes formula_tree_of_cell parse the text every time.
    for (auto [i, out] : {std::pair{0, &c.worksheet_id}, {1, &c.col_id}, {2, &c.raw}}) {
      QW_ASSIGN_OR_RETURN(auto v, sql::checked::text(st, i));
      *out = std::move(v);
    }
    return c;
  });
  if (!defaults) {
    if (defaults.error().message.find("no such table") != std::string::npos) return std::vector<ColdWalkCell>{};
    return std::unexpected(sql_error(std::move(defaults.error())));
  }
  return std::move(*defaults);
}

namespace {

// One generation bump per sheet.
[[nodiscard]] ColdWalkResult<void> bump_sheet_generations(sql::Connection& conn, const std::set<std::string>& sheets) {
  // The set holds each sheet once, so a sheet with many rewritten formulas in one savepoint is
  // raised a single time.
  for (const std::string& sheet : sheets) {
    QW_TRY(sheet_table::raise_generation(conn, sheet), sql_error(std::move(_)));
  }
  return {};
}

// What the walk does to one tree; false when the cell is to be left alone.
template <typename Rewrite>
ColdWalkResult<ColdWalkReport> run_walk(sql::Connection& conn, const ColdWalkContext& ctx,
                                        const std::atomic<bool>& cancel, std::vector<ColdWalkCell>* rewritten,
                                        Rewrite&& rewrite) {
  // A steady clock, so that changes to the system time cannot distort the elapsed figure.
  const auto start = std::chrono::steady_clock::now();
  // All candidates are read into memory before the first write, so the updates below cannot
  // disturb a query still in progress.
  QW_ASSIGN_OR_RETURN(auto cells, load_formula_cells(conn));

  ColdWalkReport report;
  report.cells_scanned = cells.size();
  std::set<std::string> touched;
  // With 120000 candidates, chunk 0 covers indexes 0 to 49999, chunk 1 covers 50000 to 99999, and
  // chunk 2 covers 100000 to 119999, its end cut from 150000 by the min below. With no candidates
  // the loop is skipped and chunks stays 0.
  for (std::size_t begin = 0, chunk = 0; begin < cells.size(); begin += kColdWalkChunkCells, ++chunk) {
    // Cancellation is seen only between chunks, before a savepoint is opened, so the counts in the
    // error describe exactly what has been committed. Relaxed ordering is enough because the flag
    // guards no other data.
    if (cancel.load(std::memory_order_relaxed)) {
      return std::unexpected(ColdWalkError(ColdWalkError::Cancelled{report.cells_rewritten, report.chunks}));
    }
    const std::size_t end = std::min(begin + kColdWalkChunkCells, cells.size());
    QW_ASSIGN_OR_RETURN(auto sp, sql::Savepoint::begin(conn, fmt::format("qw_cold_walk_chunk_{}", chunk)),
                        sql_error(std::move(_)));

    std::set<std::string> chunk_sheets;
    std::uint64_t chunk_rewritten = 0;
    // A lambda, so that each early error return inside it lands at the one place below that rolls
    // the savepoint back.
    auto run_chunk = [&]() -> ColdWalkResult<void> {
      for (std::size_t i = begin; i < end; ++i) {
        ColdWalkCell& cell = cells[i];
        // Two layers are tested below: an error when the text cannot be read, and an empty
        // optional when the raw is not a formula. Both skip the cell.
        auto tree = formula_tree_of_cell(cell, ctx);
        // A formula that does not parse refers to nothing: it stays as typed.
        if (!tree || !*tree) continue;
        Expr& e = **tree;
        // Taken before the callback, which edits the tree in place. The comparison is print
        // against print, not against the stored raw, because a formula typed in another spelling
        // would otherwise count as changed without any renamed reference.
        const std::string before = print_formula(e, ctx, cell.worksheet_id);
        if (!rewrite(e, cell)) continue;
        std::string after = print_formula(e, ctx, cell.worksheet_id);
        if (after == before) continue;
        // Encoded after the rewrite so that tree and text stored together agree. The string must
        // live until the statement has run, since the view below only points into it.
        const std::string blob = lang::encode_ast_blob(e);
        const sql::BlobView blob_view{
            std::span(reinterpret_cast<const std::uint8_t*>(blob.data()), blob.size())};
        QW_TRY(conn.execute(kRewriteSql, after, blob_view, cell.worksheet_id, cell.row_id, cell.col_id),
               sql_error(std::move(_)));
        // Must come before the move below, which empties the cell's strings.
        chunk_sheets.insert(cell.worksheet_id);
        ++chunk_rewritten;
        // The cell in memory still holds the old raw and blob, as the update wrote only the new
        // values. It is moved, not copied, so nothing may read this element afterwards.
        if (rewritten != nullptr) rewritten->push_back(std::move(cell));
      }
      // Raised inside the same savepoint, so the formulas and their sheet's generation are kept or
      // rolled back together.
      if (!chunk_sheets.empty()) return bump_sheet_generations(conn, chunk_sheets);
      return {};
    };
    if (auto r = run_chunk(); !r) {
      (void)sp.rollback();
      return std::unexpected(std::move(r.error()));
    }
    QW_TRY(sp.commit(), sql_error(std::move(_)));
    // Merging keeps one entry per sheet across chunks: a sheet rewritten in chunks 0 and 1 has its
    // generation raised twice but counts once in sheets_touched.
    touched.merge(chunk_sheets);
    // The totals grow only after the commit, so rows of a chunk that was rolled back are never
    // counted.
    report.cells_rewritten += chunk_rewritten;
    ++report.chunks;
  }

  // Column default formulas name columns and sheets as cell formulas do; they
  // are stored as text alone, so only the text is rewritten.
  QW_ASSIGN_OR_RETURN(auto defaults, load_default_formulas(conn));
  if (!defaults.empty()) {
    QW_ASSIGN_OR_RETURN(auto sp, sql::Savepoint::begin(conn, kDefaultsSavepoint), sql_error(std::move(_)));
    std::set<std::string> default_sheets;
    // Hides the parameter of the same name: rewritten defaults are only counted, and do not go
    // into the caller's list of cells.
    std::uint64_t rewritten = 0;
    auto run_defaults = [&]() -> ColdWalkResult<void> {
      for (const ColdWalkCell& column : defaults) {
        auto tree = formula_tree_of_cell(column, ctx);
        if (!tree || !*tree) continue;
        Expr& e = **tree;
        const std::string before = print_formula(e, ctx, column.worksheet_id);
        if (!rewrite(e, column)) continue;
        std::string after = print_formula(e, ctx, column.worksheet_id);
        if (after == before) continue;
        // Goes by column id alone and stores just the text, so no tree is encoded here.
        QW_TRY(column_table::set_default_formula(conn, column.col_id, after), sql_error(std::move(_)));
        default_sheets.insert(column.worksheet_id);
        ++rewritten;
      }
      if (!default_sheets.empty()) return bump_sheet_generations(conn, default_sheets);
      return {};
    };
    if (auto r = run_defaults(); !r) {
      (void)sp.rollback();
      return std::unexpected(std::move(r.error()));
    }
    QW_TRY(sp.commit(), sql_error(std::move(_)));
    touched.merge(default_sheets);
    report.defaults_rewritten = rewritten;
  }
  // A sheet with both rewritten cells and rewritten defaults counts once.
  report.sheets_touched = touched.size();
  report.elapsed = std::chrono::steady_clock::now() - start;
  return report;
}

}  // namespace

std::string ColdWalkError::display() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, Sql>) {
          return "sql: " + v.error.message;
        } else if constexpr (std::is_same_v<V, Parse>) {
          return fmt::format("parse: sheet={} row={} col={} raw={}: {}", v.sheet, v.row, v.col,
                             base::debug_quote(v.raw), v.message);
        } else {
          // The last branch stands for Cancelled; a further alternative in the variant needs a
          // branch of its own before it.
          return fmt::format("cancelled: {} rows committed across {} chunks", v.rows, v.chunks);
        }
      },
      value_);
}

// Only pointers are stored, so the engine and the displays must outlive the context. The extra
// sheet stays empty; a caller renaming a sheet fills it in afterwards.
ColdWalkContext ColdWalkContext::from_engine(const engine::Engine& engine, const engine::AllColumnDisplays& displays) {
  ColdWalkContext ctx;
  ctx.layouts = &engine;
  ctx.sheet_names = &engine.sheets_by_name();
  ctx.column_displays = &displays;
  return ctx;
}

ColdWalkResult<std::optional<Expr>> formula_tree_of_cell(const ColdWalkCell& cell, const ColdWalkContext& ctx) {
  if (cell.raw.empty() || cell.raw.front() != '=') return std::optional<Expr>();
  // The size test guards the four header bytes read here: the letters QWA and the format version.
  // A blob with another version, or one that fails to decode, is not an error; control falls
  // through to parsing the raw.
  if (cell.ast_blob && cell.ast_blob->size() > 3 && (*cell.ast_blob)[0] == 'Q' && (*cell.ast_blob)[1] == 'W' &&
      (*cell.ast_blob)[2] == 'A' && (*cell.ast_blob)[3] == lang::kAstBlobVersion) {
    if (auto tree = lang::decode_ast_blob(std::span<const std::uint8_t>(*cell.ast_blob))) {
      return std::optional<Expr>(std::move(*tree));
    }
  }
  // Drops the leading "=", so "=1+2" is tokenized as "1+2".
  QW_ASSIGN_OR_RETURN(auto tokens, lang::tokenize(std::string_view(cell.raw).substr(1)),
                      parse_error(cell, "tokenize: " + lang::debug_string(_)));

  // Declared out here because the parse context may point to it until the parse is done. The
  // engine's map is copied only when the extra name is absent from it; if the name is already
  // there, the engine's entry wins.
  lang::NameMap with_extra;
  const lang::NameMap* sheet_ids = ctx.sheet_names;
  if (ctx.extra_sheet && !ctx.sheet_names->contains(ctx.extra_sheet->first)) {
    with_extra = *ctx.sheet_names;
    with_extra.emplace(ctx.extra_sheet->first, ctx.extra_sheet->second);
    sheet_ids = &with_extra;
  }
  lang::ParseContext pc;
  pc.home = &layout_for(ctx, cell.worksheet_id);
  pc.layouts = ctx.layouts;
  pc.sheet_ids = sheet_ids;
  pc.labels = ctx.column_displays;
  // Looked up with find because a sheet may have no entry; the context's default for home labels
  // then stays in place.
  if (auto it = ctx.column_displays->find(cell.worksheet_id); it != ctx.column_displays->end()) {
    pc.home_labels = &it->second;
  }
  QW_ASSIGN_OR_RETURN(auto tree, lang::parse(tokens, pc), parse_error(cell, "parse: " + lang::debug_string(_)));
  return std::optional<Expr>(std::move(tree));
}

bool expr_references_column(const Expr& e, std::string_view cell_sheet, std::string_view column_sheet,
                            std::optional<std::string_view> sheet_name, std::string_view old_upper,
                            std::string_view old_canonical) {
  auto names_column = [&](const Expr& n) {
    if (const auto* s = std::get_if<Expr::StructuredRef>(&n.node)) {
      // This kind of reference carries no sheet, so it can mean the column only when the formula
      // sits on the column's own sheet. On any other sheet an equal label is a different column.
      return cell_sheet == column_sheet && s->col_name == old_upper;
    }
    if (const auto* d = std::get_if<Expr::DotCall>(&n.node)) {
      // Without a sheet name only the call's arguments can reference the column.
      return sheet_name && d->sheet == *sheet_name && d->col == old_canonical;
    }
    if (const auto* c = std::get_if<Expr::CrossSheetRef>(&n.node)) {
      const lang::CrossSheetRefData& x = *c->data;
      // Yields null for every other kind of target, so only a whole-column target counts as naming
      // the column here.
      const auto* w = std::get_if<lang::CrossTarget::WholeColumn>(&x.target.v);
      return sheet_name && w != nullptr && x.sheet_name == *sheet_name &&
             lang::written_key(w->display_col) == old_upper;
    }
    return false;
  };
  // The walk stops (returns false) at the first node that names the column.
  return !lang::visit_preorder(
      e, [&](const Expr& n) { return names_column(n) ? lang::Walk::Stop : lang::Walk::Descend; });
}

// The callback always returns true, leaving it to run_walk's print comparison to pick out the
// formulas that really changed.
ColdWalkResult<ColdWalkReport> cold_walk_rename_sheet(sql::Connection& conn, const ColdWalkContext& ctx,
                                                      std::string_view old_name, std::string_view new_name,
                                                      std::string_view new_display,
                                                      const std::atomic<bool>& cancel,
                                                      std::vector<ColdWalkCell>* rewritten) {
  // Only what is bound to the renamed sheet takes its name: a reference into
  // a deleted sheet of the same name names nothing.
  std::optional<std::string_view> renamed;
  // Holds the id of the renamed sheet as a view into the context, which outlives the walk. It
  // stays empty when the context has no extra sheet.
  if (ctx.extra_sheet) renamed = ctx.extra_sheet->second;
  return run_walk(conn, ctx, cancel, rewritten, [&](Expr& e, const ColdWalkCell&) {
    lang::rename_sheet_refs(e, old_name, new_name, new_display, renamed);
    return true;
  });
}

ColdWalkResult<ColdWalkReport> cold_walk_rename_column(sql::Connection& conn, const ColdWalkContext& ctx,
                                                       std::string_view column_sheet,
                                                       std::optional<std::string_view> sheet_name,
                                                       const lang::LabelForms& old_label,
                                                       const lang::LabelForms& new_label,
                                                       const std::atomic<bool>& cancel,
                                                       std::vector<ColdWalkCell>* rewritten) {
  // The reference test runs first, so a formula that does not name the column is dropped before
  // the second print and the encoding. It has to use the old label, since the tree still holds it
  // at that point.
  return run_walk(conn, ctx, cancel, rewritten, [&](Expr& e, const ColdWalkCell& cell) {
    // Worked out per cell, because a label written without a sheet refers to this column only in
    // formulas on its own sheet.
    const bool on_sheet = cell.worksheet_id == column_sheet;
    if (!expr_references_column(e, cell.worksheet_id, column_sheet, sheet_name, old_label.written,
                                old_label.dot)) {
      return false;
    }
    lang::rename_column_refs(e, sheet_name, on_sheet, old_label, new_label);
    return true;
  });
}

}  // namespace qw::cascade::record_ops
