#include "cascade/solver/loads.hpp"

#include <algorithm>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "base/try.hpp"
#include "cascade/engine/fatal.hpp"
#include "cascade/lang/lexer.hpp"
#include "cascade/lang/names.hpp"
#include "cascade/lang/parse_context.hpp"
#include "cascade/record_ops/cell_table.hpp"
#include "cascade/record_ops/sheet_table.hpp"
#include "cascade/solver/compute.hpp"
#include "cascade/solver/request.hpp"
#include "cascade/solver/scan.hpp"

namespace qw::cascade::solver {

namespace sql = base::sql;

namespace {

// The provider's shape of the sheet, else the sheet read from the file with `parts`.
sql::Result<std::shared_ptr<const SheetShape>> shape_of(const SolveContext& ctx, std::string_view sheet_id,
                                                        engine::ShapeParts parts) {
  if (ctx.shape_provider) {
    if (auto shape = ctx.shape_provider->shape(sheet_id)) return shape;
  }
  QW_ASSIGN_OR_RETURN(auto read, engine::read_sheet_shape(*ctx.connection, sheet_id, parts));
  return std::make_shared<const SheetShape>(std::move(read));
}

}  // namespace

sql::Result<void> ensure_layout(SolveContext& ctx, std::string_view sheet_id) {
  if (ctx.layouts.contains(sheet_id)) return {};
  engine::ShapeParts parts = engine::ShapeParts::all();
  parts.rows_unsorted_first = !ctx.switches.fast_roads_off;
  QW_ASSIGN_OR_RETURN(auto shape, shape_of(ctx, sheet_id, parts));
  const std::string sheet(sheet_id);
  engine::LayoutHandle layout = (shape)->layout ? (shape)->layout : std::make_shared<engine::SheetLayout>();
  ctx.binder.add_sheet(sheet, layout);
  ctx.layouts.emplace(sheet, std::move(layout));
  ctx.display_labels.insert_or_assign(sheet, (shape)->display_labels);
  // References resolve by name; a column without a label goes by its id.
  lang::NameMap names = (shape)->column_by_label;
  for (const engine::ShapeColumn& c : (shape)->columns) engine::index_unlabelled(names, c.label, c.id);
  ctx.label_index.insert_or_assign(sheet, std::move(names));
  return {};
}

sql::Result<void> load_column_kinds(SolveContext& ctx, std::string_view sheet_id) {
  if (auto k = ctx.binder.sheet_index(sheet_id); k && ctx.kinds_loaded.contains(*k)) return {};
  QW_TRY(ensure_layout(ctx, sheet_id));
  auto k = ctx.binder.sheet_index(sheet_id);
  if (!k) engine::fatal("ensure_layout registers the sheet with the binder");
  const engine::BoundSheet& bs = ctx.binder.sheets()[*k];
  const engine::SheetLayout& layout = *bs.layout;

  // Asked again rather than kept from the layout load: columns outside the
  // frozen layout are skipped below, whatever the second answer holds.
  QW_ASSIGN_OR_RETURN(auto shape, shape_of(ctx, sheet_id, engine::ShapeParts::columns_only()));
  for (const engine::ShapeColumn& c : (shape)->columns) {
    auto q = layout.column_index(c.id);
    if (!q) continue;
    ctx.column_kinds.insert_or_assign(bs.base_slot + *q, c.source ? ColumnKind::of(*c.source) : ColumnKind::unknown());
  }
  for (const auto& [col, formula] : (shape)->default_formulas) {
    if (auto q = layout.column_index(col)) ctx.default_formulas.insert_or_assign(bs.base_slot + *q, formula);
  }
  ctx.kinds_loaded.insert(*k);
  return {};
}

sql::Result<bool> table_has_column(sql::Connection& conn, std::string_view table, std::string_view column) {
  QW_ASSIGN_OR_RETURN(auto st, conn.prepare("PRAGMA table_info(" + std::string(table) + ")"));
  for (;;) {
    QW_ASSIGN_OR_RETURN(auto has, st.step());
    if (!has) return false;
    QW_ASSIGN_OR_RETURN(auto name, st.get<std::string>(1));
    if (name == column) return true;
  }
}

sql::Result<eval::PromotedSheets> load_promoted_sheets(sql::Connection& conn) {
  QW_ASSIGN_OR_RETURN(auto has_lookup, table_has_column(conn, "worksheets", "is_lookup_table"));
  if (!has_lookup) return eval::PromotedSheets{};
  QW_ASSIGN_OR_RETURN(auto has_key, table_has_column(conn, "worksheet_columns", "is_key"));
  if (!has_key) return eval::PromotedSheets{};

  QW_ASSIGN_OR_RETURN(auto sheets, record_ops::sheet_table::promoted(conn));
  eval::PromotedSheets out;
  for (auto& [id, name] : sheets) {
    QW_ASSIGN_OR_RETURN(auto shape, engine::read_sheet_shape(conn, id, engine::ShapeParts::lookup_columns()));
    // A sheet without columns has no entry.
    if (auto entry = engine::promoted_entry(id, shape.columns)) {
      out.insert_or_assign(lang::sheet_key(name), std::move(*entry));
    }
  }
  return out;
}

sql::Result<void> fetch_column_cells_into(const engine::Binder& binder, sql::Connection& conn,
                                          std::string_view sheet_id, std::string_view col_id,
                                          std::span<const std::string> row_ids, PrefetchMap& into) {
  QW_ASSIGN_OR_RETURN(auto st,
                      conn.prepare_cached(record_ops::cell_table::kColumnCellsSql));
  QW_TRY(st.bind_all(sheet_id, col_id));
  into.reserve(into.size() + row_ids.size());
  for (;;) {
    QW_ASSIGN_OR_RETURN(auto has, st.step());
    if (!has) break;
    if (st.column_type(0) != sql::Type::Text) {
      // Not text: the checked read reports the mismatch.
      QW_TRY(st.get<std::string>(0));
    }
    const CellId id = binder.cell_id(sheet_id, st.text_at(0), col_id);
    if (into.contains(id)) continue;
    QW_ASSIGN_OR_RETURN(auto stored, stored_cell_at(st, 1, 2));
    into.emplace(id, std::move(stored));
  }
  for (const std::string& row : row_ids) into.try_emplace(binder.cell_id(sheet_id, row, col_id), StoredCell{});
  return {};
}

sql::Result<std::uint32_t> prefetch_column(SolveContext& ctx, std::uint32_t slot) {
  const auto [k, col_id] = ctx.binder.column_at_slot(slot);  // fatal when slot and layout disagree
  const std::string& sheet_id = ctx.binder.sheets()[k].sheet_id;
  std::span<const std::string> rows;
  if (auto it = ctx.layouts.find(sheet_id); it != ctx.layouts.end()) rows = it->second->rows();
  const auto count = static_cast<std::uint32_t>(rows.size());
  // A sheet target reads every cell by key: its columns need no second read.
  bool complete = true;
  for (std::uint32_t r = 0; r < count && complete; ++r) complete = ctx.prefetch.contains(CellId::framed(slot, r));
  if (complete) return count;
  QW_TRY(fetch_column_cells_into(ctx.binder, *ctx.connection, sheet_id, col_id, rows, ctx.prefetch));
  return count;
}

sql::Result<void> ensure_named_layouts(SolveContext& ctx, std::span<const lang::Token> tokens) {
  sql::Result<void> first;
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
    const lang::Token& t = tokens[i];
    if (t.kind != lang::TokenKind::Ident && t.kind != lang::TokenKind::QuotedName) continue;
    const lang::TokenKind next = tokens[i + 1].kind;
    if ((next != lang::TokenKind::Dot && next != lang::TokenKind::Bang) || t.display.empty()) continue;
    auto sheet = ctx.sheet_names.find(lang::written_key(t.display));
    if (sheet == ctx.sheet_names.end()) continue;
    if (auto r = ensure_layout(ctx, sheet->second); !r && first) first = std::move(r);
  }
  return first;
}

namespace {

// A default parsed before any cell of the sheets it names was met would
// otherwise keep "no layout" as its tree for the whole solve context. A
// sheet that does not load is left to the parse.
void ensure_default_layouts(SolveContext& ctx, std::string_view text) {
  if (std::none_of(text.begin(), text.end(), [](char c) { return c == '.' || c == '!'; })) return;
  if (text.starts_with("=")) text.remove_prefix(1);
  if (auto tokens = lang::tokenize(text)) (void)ensure_named_layouts(ctx, *tokens);
}

}  // namespace

ParsedDefault default_formula_ast(SolveContext& ctx, std::string_view sheet_id, std::uint32_t slot,
                                  std::string_view text) {
  if (auto it = ctx.parsed_defaults.find(slot); it != ctx.parsed_defaults.end()) return it->second;
  ensure_default_layouts(ctx, text);
  auto tree = decode_or_parse_formula(ctx, sheet_id, text, std::nullopt);
  ParsedDefault result = tree ? ParsedDefault(std::make_shared<const lang::Expr>(std::move(*tree)))
                              : ParsedDefault(std::unexpected(std::move(tree.error())));
  ctx.parsed_defaults.insert_or_assign(slot, result);
  return result;
}

void preload_sheets(SolveContext& ctx, std::span<const CellTarget> targets) {
  std::unordered_set<std::string> sheets;
  // Framed ids name their sheet through the column slot: one lookup per slot,
  // not per cell.
  std::unordered_set<std::uint32_t> slots;
  for (const auto& entry : ctx.prefetch) {
    if (entry.first.is_exotic()) {
      sheets.emplace(ctx.binder.cell_key_ref(entry.first).sheet_id());
    } else {
      slots.insert(entry.first.slot());
    }
  }
  for (std::uint32_t slot : slots) sheets.insert(ctx.binder.sheets()[ctx.binder.column_at_slot(slot).first].sheet_id);
  for (const auto& entry : ctx.layouts) sheets.insert(entry.first);
  for (const CellTarget& t : targets) sheets.insert(t.sheet_id());

  for (const std::string& sheet : sheets) {
    if (auto r = ensure_layout(ctx, sheet); !r) {
      base::log::warn(kLogTarget, "solver: Phase-1.5 layout load failed at sheet={}: {}; eval may regress to per-cell SQL",
                      sheet, sql_error_debug(r.error()));
    }
    if (auto r = load_column_kinds(ctx, sheet); !r) {
      base::log::warn(kLogTarget,
                      "solver: Phase-1.5 column-kinds load failed at sheet={}: {}; default-formula deps may regress "
                      "to per-cell SQL",
                      sheet, sql_error_debug(r.error()));
    }
  }
  if (!ctx.promoted_sheets) {
    auto promoted = load_promoted_sheets(*ctx.connection);
    if (promoted) {
      ctx.promoted_sheets = std::move(*promoted);
    } else {
      base::log::warn(kLogTarget, "solver: Phase-1.5 promoted-sheet load failed: {}; DotCall may surface #NAME?",
                      sql_error_debug(promoted.error()));
    }
  }
  std::vector<std::pair<std::uint32_t, std::string>> pending;
  for (const auto& [slot, text] : ctx.default_formulas) {
    if (text.starts_with("=") && !ctx.parsed_defaults.contains(slot)) pending.emplace_back(slot, text);
  }
  for (const auto& [slot, text] : pending) {
    const std::uint32_t k = ctx.binder.column_at_slot(slot).first;  // fatal when the slot and layout disagree
    const std::string sheet = ctx.binder.sheets()[k].sheet_id;
    (void)default_formula_ast(ctx, sheet, slot, text);
  }
}

}  // namespace qw::cascade::solver
