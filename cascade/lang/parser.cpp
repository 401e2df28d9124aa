#include "cascade/lang/parser.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cascade/lang/builtins.hpp"
#include "cascade/lang/lexer.hpp"
#include "cascade/lang/names.hpp"
#include "cascade/lang/printer.hpp"

namespace qw::cascade::lang {
namespace {

// A sub-tree under construction.
struct Node {
  Expr expr;
};

std::string letters_of(std::uint32_t col_index) { return column_number_letters(std::uint64_t{col_index} + 1); }

// A "#REF!" form binds its gone row or column to kGoneId, so it prints as the
// same form again, as the tree of a reference whose row or column was
// deleted does.

// Binds a Ref token against `layout`. A gone place binds both parts to the
// gone id; a gone row keeps its column, unless the column lies past the
// sheet's end too. A cross-sheet reference prints no "$" before a column it
// cannot place, so it keeps none either.
template <typename Part>
void bind_token_into(Part& out, const LayoutView& layout, const Token& t, bool cross) {
  bind_cell_into(out, layout, t.row, t.col, t.row_abs, t.col_abs);
  if (!t.row_gone) return;
  out.row = RowBinding::bound(std::string(kGoneId));
  out.row_abs = false;
  if (t.col_gone || !out.col.is_bound()) {
    out.col = ColBinding::bound(std::string(kGoneId));
    if (cross) out.col_abs = false;
  }
}

// Every production writes its node into an out-parameter and returns false
// on failure, with the error kept in the parser: trees are built in place
// instead of being moved up through every precedence level.
class Parser {
 public:
  Parser(std::span<const Token> tokens, const ParseContext& ctx) : toks_(tokens), ctx_(ctx) {}

  [[nodiscard]] std::expected<Expr, FormulaError> run() {
    if (toks_.empty() || toks_.back().kind != TokenKind::Eof) {
      return std::unexpected(FormulaError::name("empty or malformed token stream: missing trailing Eof"));
    }
    Node root;
    if (!parse_expr(root)) return std::unexpected(std::move(err_));
    if (kind() != TokenKind::Eof) {
      fail("unexpected token after expression: " + render_token(cur()));
      return std::unexpected(std::move(err_));
    }
    return std::move(root.expr);
  }

 private:
  const Token& cur() const { return toks_[pos_]; }
  TokenKind kind() const { return toks_[pos_].kind; }
  void advance() {
    if (pos_ + 1 < toks_.size()) ++pos_;
  }

  bool fail(std::string message) {
    err_ = FormulaError::name(std::move(message));
    return false;
  }
  bool fail(FormulaError e) {
    err_ = std::move(e);
    return false;
  }

  bool expect(TokenKind k, std::string_view what) {
    if (kind() == k) {
      advance();
      return true;
    }
    std::string m = "expected ";
    m.append(what);
    m.append(", found ");
    m.append(render_token(cur()));
    return fail(std::move(m));
  }

  // lhs becomes Binary(op, lhs, rhs), built in place.
  static void combine(BinaryOp op, Node& lhs, Node& rhs) {
    Expr::Binary b{op, Box<Expr>(std::move(lhs.expr)), Box<Expr>(std::move(rhs.expr))};
    lhs.expr.node.emplace<Expr::Binary>(std::move(b));
  }

  // The whole formula, every parenthesised group and every argument.
  bool parse_expr(Node& out) {
    if (depth_ >= kMaxNesting) return fail("formula nested too deep (>" + std::to_string(kMaxNesting) + ")");
    ++depth_;
    const bool ok = parse_binary(1, out);
    --depth_;
    return ok;
  }

  struct LevelOp {
    BinaryOp op;
    int level;  // 1 comparison, 2 "&", 3 "+ -", 4 "* /"; 0: not a binary operator here
  };

  static LevelOp level_op(TokenKind k) {
    switch (k) {
      case TokenKind::Eq: return {BinaryOp::Eq, 1};
      case TokenKind::Neq: return {BinaryOp::Neq, 1};
      case TokenKind::Lt: return {BinaryOp::Lt, 1};
      case TokenKind::Gt: return {BinaryOp::Gt, 1};
      case TokenKind::Lte: return {BinaryOp::Lte, 1};
      case TokenKind::Gte: return {BinaryOp::Gte, 1};
      case TokenKind::Amp: return {BinaryOp::Concat, 2};
      case TokenKind::Plus: return {BinaryOp::Add, 3};
      case TokenKind::Minus: return {BinaryOp::Sub, 3};
      case TokenKind::Star: return {BinaryOp::Mul, 4};
      case TokenKind::Slash: return {BinaryOp::Div, 4};
      default: return {BinaryOp::Add, 0};
    }
  }

  // Levels 1 to 4, all left associative, by precedence climbing: an
  // operator of level L takes as right operand everything of level > L.
  // The trees are those of one loop per level; recursion stays within the
  // four levels.
  bool parse_binary(int min_level, Node& out) {
    if (!parse_power(out)) return false;
    while (true) {
      const LevelOp op = level_op(kind());
      if (op.level == 0 || op.level < min_level) return true;
      advance();
      Node rhs;
      if (op.level == 4) {
        if (!parse_power(rhs)) return false;
      } else if (!parse_binary(op.level + 1, rhs)) {
        return false;
      }
      combine(op.op, out, rhs);
    }
  }

  // Level 5: a ^ b ^ c is a ^ (b ^ c). Operands are collected in a loop and
  // folded from the right, so long chains never recurse.
  bool parse_power(Node& out) {
    if (!parse_sign(out)) return false;
    if (kind() != TokenKind::Caret) return true;
    std::vector<Node> operands;
    operands.push_back(std::move(out));
    while (kind() == TokenKind::Caret) {
      advance();
      if (!parse_sign(operands.emplace_back())) return false;
    }
    out = std::move(operands.back());
    operands.pop_back();
    while (!operands.empty()) {
      combine(BinaryOp::Pow, operands.back(), out);
      out = std::move(operands.back());
      operands.pop_back();
    }
    return true;
  }

  // Level 6: prefix signs, counted in a loop and wrapped innermost first.
  bool parse_sign(Node& out) {
    if (kind() != TokenKind::Plus && kind() != TokenKind::Minus) return parse_primary(out);
    std::vector<UnaryOp> signs;
    while (kind() == TokenKind::Plus || kind() == TokenKind::Minus) {
      signs.push_back(kind() == TokenKind::Minus ? UnaryOp::Neg : UnaryOp::Plus);
      advance();
    }
    if (!parse_primary(out)) return false;
    for (auto it = signs.rbegin(); it != signs.rend(); ++it) {
      Expr::Unary u{*it, Box<Expr>(std::move(out.expr))};
      out.expr.node.emplace<Expr::Unary>(std::move(u));
    }
    return true;
  }

  template <typename N, typename... A>
  static void leaf(Node& out, A&&... args) {
    out.expr.node.emplace<N>(std::forward<A>(args)...);
  }

  // Level 7.
  bool parse_primary(Node& out) {
    const Token& t = cur();
    switch (t.kind) {
      case TokenKind::Number:
        advance();
        leaf<Expr::Number>(out, t.number);
        return true;
      case TokenKind::Text:
        advance();
        leaf<Expr::Text>(out, t.text);
        return true;
      case TokenKind::Bool:
        advance();
        leaf<Expr::Bool>(out, t.boolean);
        return true;
      case TokenKind::LParen:
        advance();
        return parse_expr(out) && expect(TokenKind::RParen, "')'");
      case TokenKind::Ident:
        return parse_after_ident(t, out);
      case TokenKind::QuotedName:
        return parse_after_quoted(t, out);
      case TokenKind::Ref:
        return parse_home_cell(out);
      case TokenKind::ColRef:
        return parse_home_whole_column(out);
      case TokenKind::LBracket:
        return parse_home_bracket(out);
      default:
        return fail("unexpected token in primary position: " + render_token(t));
    }
  }

  bool parse_after_ident(const Token& ident, Node& out) {
    const std::string& c = ident.text;
    const std::string& d = ident.display;
    advance();
    switch (kind()) {
      case TokenKind::LParen:
        return parse_call(c, out);
      case TokenKind::Dot:
        // The canonical form is ASCII upper case already, so the exact
        // table lookup equals the full-mapping name test here.
        if (builtin_index(c)) return parse_scoped_call(c, d, out);
        advance();
        return parse_keyed_lookup(c, d, out);
      case TokenKind::LBracket:
        advance();
        return parse_keyed_lookup_by_string(c, d, out);
      case TokenKind::Bang:
        advance();
        return parse_cross_reference(c, d, out);
      default:
        return fail("expected '(' or '.' or '!' after identifier '" + c + "', found " + render_token(cur()));
    }
  }

  bool parse_after_quoted(const Token& quoted, Node& out) {
    const std::string& c = quoted.text;
    const std::string& d = quoted.display;
    advance();
    switch (kind()) {
      case TokenKind::Bang:
        advance();
        return parse_cross_reference(c, d, out);
      case TokenKind::Dot:
        advance();
        return parse_keyed_lookup(c, d, out);
      case TokenKind::LBracket:
        advance();
        return parse_keyed_lookup_by_string(c, d, out);
      default:
        return fail("expected '!' or '.' after quoted sheet name '" + d + "', found " + render_token(cur()) +
                    " (a quoted name is a sheet reference, not a value)");
    }
  }

  // After "(": arguments up to and including ")".
  bool parse_args(std::vector<Expr>& args) {
    if (kind() == TokenKind::RParen) return expect(TokenKind::RParen, "')' to close call");
    args.reserve(count_args());
    while (true) {
      Node a;
      if (!parse_expr(a)) return false;
      args.push_back(std::move(a.expr));
      if (kind() != TokenKind::Comma) break;
      advance();
    }
    return expect(TokenKind::RParen, "')' to close call");
  }

  // The number of top-level arguments from the current token to the call's
  // closing parenthesis, so argument lists are allocated once at their
  // final size. A look at token kinds only; nesting is at most 64 deep.
  std::size_t count_args() const {
    std::size_t count = 1;
    int nest = 0;
    for (std::size_t i = pos_; i < toks_.size(); ++i) {
      switch (toks_[i].kind) {
        case TokenKind::LParen:
        case TokenKind::LBracket:
          ++nest;
          break;
        case TokenKind::RParen:
        case TokenKind::RBracket:
          if (nest == 0) return count;
          --nest;
          break;
        case TokenKind::Comma:
          if (nest == 0) ++count;
          break;
        default:
          break;
      }
    }
    return count;
  }

  template <typename N>
  static bool finish_call(Node& out, N&& call) {
    out.expr.node.emplace<std::remove_cvref_t<N>>(std::forward<N>(call));
    return true;
  }

  bool parse_call(const std::string& name, Node& out) {
    advance();  // "("
    Expr::Call call{name, {}};
    if (!parse_args(call.args)) return false;
    const auto row = builtin_index(name);
    if (row && kBuiltins[*row].aggregate) {
      for (const Expr& a : call.args) {
        const auto* s = std::get_if<Expr::StructuredRef>(&a.node);
        if (s == nullptr || !s->this_row) continue;
        const std::string& n = s->display_name.empty() ? s->col_name : s->display_name;
        return fail("[" + n + "] inside " + name + "(...) is a this-row scalar. Use [:" + n + "] for whole-column.");
      }
    }
    return finish_call(out, std::move(call));
  }

  // Scoped call: NAME(.modifier)+( ... ), the Dot still current.
  bool parse_scoped_call(const std::string& name, const std::string& display, Node& out) {
    std::vector<ScopeFilter> scope;
    while (true) {
      if (!expect(TokenKind::Dot, "'.' before scope modifier")) return false;
      bool again = true;
      while (again) {
        again = false;
        if (kind() != TokenKind::Ident) {
          return fail("expected scope modifier after '.', found " + render_token(cur()));
        }
        const Token& mod = cur();
        advance();
        if (kind() != TokenKind::Eq) {
          const std::string& m = mod.text;
          ScopeFlag flag;
          if (m == "THIS") {
            flag = ScopeFlag::This;
          } else if (m == "PROJECT") {
            flag = ScopeFlag::Project;
          } else if (m == "LIVE") {
            flag = ScopeFlag::Live;
          } else if (m == "ORPHAN") {
            flag = ScopeFlag::Orphan;
          } else {
            return fail("unknown scope flag '." + mod.display +
                        "' (reserved flags: project, live, orphan, this; field predicates require '=value')");
          }
          scope.push_back(ScopeFilter::flag(flag));
          break;
        }
        advance();  // "="
        const Token& v = cur();
        std::string value;
        bool integral_number = false;
        switch (v.kind) {
          case TokenKind::Number:
            value = format_number(v.number);
            integral_number = std::isfinite(v.number) && v.number == std::trunc(v.number);
            break;
          case TokenKind::Text:
            value = v.text;
            break;
          case TokenKind::Ident:
            value = v.display;
            break;
          default:
            return fail("expected value (number, identifier, or string) after '=' in scope predicate, found " +
                        render_token(v));
        }
        advance();
        scope.push_back(ScopeFilter::predicate(mod.display, std::move(value)));
        // ".floor=2.live" lexes as the number "2." then the name "live":
        // the name is the next modifier.
        if (integral_number && kind() == TokenKind::Ident) again = true;
      }
      if (kind() == TokenKind::Dot) continue;
      if (kind() == TokenKind::LParen) break;
      return fail("expected '.' for another scope modifier or '(' to open arguments, found " + render_token(cur()));
    }
    if (scope.size() > 1) {
      for (const ScopeFilter& f : scope) {
        const auto* flag = std::get_if<ScopeFilter::Flag>(&f.v);
        if (flag != nullptr && flag->flag == ScopeFlag::This) {
          return fail(
              ".this cannot be chained with other modifiers (.this is the default scope; drop it or drop the "
              "others)");
        }
      }
    }
    if (!expect(TokenKind::LParen, "'(' after scope modifiers to open arguments")) return false;
    Expr::ScopedCall call{name, std::move(scope), {}, display};
    if (!parse_args(call.args)) return false;
    return finish_call(out, std::move(call));
  }

  // Sheet.col( ... ), the sheet and "." consumed.
  bool parse_keyed_lookup(const std::string& sheet, const std::string& display_sheet, Node& out) {
    if (kind() != TokenKind::Ident) return fail("expected column name after '.', found " + render_token(cur()));
    const Token& col = cur();
    advance();
    if (!expect(TokenKind::LParen, "'(' after dot-access (bare 'Sheet.col' is not allowed)")) return false;
    Expr::DotCall call{sheet, dot_key(col.text), {}, display_sheet, col.display};
    if (!parse_args(call.args)) return false;
    return finish_call(out, std::move(call));
  }

  // Sheet["col"]( ... ), the sheet and "[" consumed.
  bool parse_keyed_lookup_by_string(const std::string& sheet, const std::string& display_sheet, Node& out) {
    if (kind() != TokenKind::Text) {
      return fail("expected string column name inside [...] after sheet, found " + render_token(cur()));
    }
    std::string col = dot_key(cur().text);
    // No text could print such a lookup again.
    if (col.empty()) return fail("empty column name inside [...] after sheet");
    advance();
    if (!expect(TokenKind::RBracket, "']' to close bracket column")) return false;
    if (!expect(TokenKind::LParen, "'(' after bracket dot-access (Sheet[\"col\"] must be called)")) return false;
    std::string display_col = col;
    Expr::DotCall call{sheet, std::move(col), {}, display_sheet, std::move(display_col)};
    if (!parse_args(call.args)) return false;
    return finish_call(out, std::move(call));
  }

  // ------------------------------------------------------- home references

  bool parse_home_cell(Node& out) {
    const Token& a = cur();
    advance();
    if (kind() != TokenKind::Colon) {
      auto& r = out.expr.node.emplace<Expr::Ref>();
      bind_token_into(r.ref, *ctx_.home, a, false);
      return true;
    }
    advance();
    if (kind() != TokenKind::Ref) return fail("expected cell ref after ':', found " + render_token(cur()));
    const Token& b = cur();
    advance();
    auto& range = out.expr.node.emplace<Expr::Range>();
    bind_token_into(range.start, *ctx_.home, a, false);
    bind_token_into(range.end, *ctx_.home, b, false);
    if (!range.start.row.is_bound() || !range.start.col.is_bound() || !range.end.row.is_bound() ||
        !range.end.col.is_bound()) {
      return fail("range endpoint past end-of-sheet — unresolved-position support covers single-cell refs only");
    }
    order_range_corners(range.start, range.end, *ctx_.home);
    return true;
  }

  bool parse_home_whole_column(Node& out) {
    const Token& a = cur();
    advance();
    if (kind() != TokenKind::Colon) {
      return fail("expected ':' after column letter '" + letters_of(a.col) + "', found " + render_token(cur()));
    }
    advance();
    if (kind() != TokenKind::ColRef) {
      return fail("expected column letter after ':' in whole-column reference, found " + render_token(cur()));
    }
    const Token& b = cur();
    advance();
    if (a.col != b.col) {
      const std::string la = letters_of(a.col);
      const std::string lb = letters_of(b.col);
      return fail("two-column range '" + la + ":" + lb + "' is not supported in v1; use [:" + la + "] + [:" + lb +
                  "] to aggregate across columns");
    }
    const LayoutView& home = *ctx_.home;
    if (a.col >= home.column_count()) {
      return fail("column letter '" + letters_of(a.col) + "' is past end-of-sheet (home sheet has " +
                  std::to_string(home.column_count()) + " columns)");
    }
    const std::string& id = home.column_id(a.col);
    auto it = ctx_.home_labels->find(id);
    const std::string& label = it == ctx_.home_labels->end() ? id : it->second;
    // Held by id, as "[:Label]" is: once the column is gone the reference
    // is #REF!, not a name that the next column of that name answers.
    leaf<Expr::StructuredRef>(out, written_key(label), false, label, id);
    return true;
  }

  bool parse_home_bracket(Node& out) {
    advance();  // "["
    bool this_row = true;
    if (kind() == TokenKind::Colon) {
      this_row = false;
      advance();
    } else if (kind() == TokenKind::At) {
      advance();
    }
    if (kind() != TokenKind::ColName) return fail("expected column name after '[', found " + render_token(cur()));
    const Token& name = cur();
    advance();
    if (!expect(TokenKind::RBracket, "']' to close structured ref")) return false;
    std::optional<std::string> col_id;
    if (auto it = ctx_.home_col_ids->find(name.text); it != ctx_.home_col_ids->end()) col_id = it->second;
    // "[#REF!]" and "[:#REF!]" name a column that is gone, as the cross-sheet form does.
    if (name.display == kGoneId) col_id = std::string(kGoneId);
    leaf<Expr::StructuredRef>(out, name.text, this_row, name.display, std::move(col_id));
    return true;
  }

  // ------------------------------------------------------ cross references

  static const std::string& gone_sheet() {
    static const std::string id(kGoneId);
    return id;
  }

  static bool cross(Node& out, const std::string& s, const std::string& sheet_id, CrossTarget target,
                    const std::string& sd) {
    leaf<Expr::CrossSheetRef>(out, Box<CrossSheetRefData>(CrossSheetRefData{s, sheet_id, std::move(target), sd}));
    return true;
  }

  // After "Sheet!".
  bool parse_cross_reference(const std::string& s, const std::string& sd, Node& out) {
    switch (kind()) {
      case TokenKind::Ref:
        return parse_cross_cell(s, sd, out);
      case TokenKind::ColRef:
        return parse_cross_whole_column(s, sd, out);
      case TokenKind::LBracket:
        return parse_cross_bracket(s, sd, out);
      default:
        return fail("expected cell ref after '" + s + "!', found " + render_token(cur()));
    }
  }

  // The sheet `s` and its layout, or a failure with the binding messages.
  bool find_sheet(const std::string& s, const std::string*& sheet_id, const LayoutView*& layout) {
    auto it = ctx_.sheet_ids->find(s);
    if (it == ctx_.sheet_ids->end()) return fail("unknown sheet '" + s + "'");
    sheet_id = &it->second;
    layout = ctx_.layouts->find(it->second);
    if (layout == nullptr) return fail("sheet '" + s + "' is registered but has no layout");
    return true;
  }

  // The CrossSheetRef node, built in place; its target is still to be set.
  static CrossSheetRefData& cross_node(Node& out, const std::string& s, const std::string& sheet_id,
                                       const std::string& sd) {
    auto& node = out.expr.node.emplace<Expr::CrossSheetRef>();
    CrossSheetRefData& x = *node.data;
    x.sheet_name = s;
    x.sheet_id = sheet_id;
    x.display_sheet = sd;
    return x;
  }

  bool parse_cross_cell(const std::string& s, const std::string& sd, Node& out) {
    const Token& a = cur();
    advance();
    const std::string* sheet_id = nullptr;
    const LayoutView* layout = nullptr;
    if (a.row_gone && (a.col_gone || !ctx_.sheet_ids->contains(s))) {
      // The "#REF!" form names nothing, whether or not a sheet bears the name
      // now: bound to that sheet, a rename (or its undo) would print another
      // sheet's name on it. A gone row whose column stands keeps its sheet,
      // whose column edits move it.
      sheet_id = &gone_sheet();
      layout = &empty_layout();
    } else if (!find_sheet(s, sheet_id, layout)) {
      return false;
    }
    if (kind() != TokenKind::Colon) {
      CrossSheetRefData& x = cross_node(out, s, *sheet_id, sd);
      auto& cell = x.target.v.emplace<CrossTarget::Cell>();
      bind_token_into(cell.ref, *layout, a, true);
      return true;
    }
    advance();
    if (kind() != TokenKind::Ref) {
      return fail("expected cell ref after ':' in '" + s + "!…:', found " + render_token(cur()));
    }
    const Token& b = cur();
    advance();
    CrossSheetRefData& x = cross_node(out, s, *sheet_id, sd);
    auto& range = x.target.v.emplace<CrossTarget::Range>();
    bind_token_into(range.start, *layout, a, true);
    bind_token_into(range.end, *layout, b, true);
    if (sheet_id == &gone_sheet()) {
      // A corner that names nothing takes its range with it: the other
      // corner, read on no sheet, would be past its end.
      range.end = CrossRef{RowBinding::bound(std::string(kGoneId)), ColBinding::bound(std::string(kGoneId))};
    }
    if (!range.start.row.is_bound() || !range.start.col.is_bound() || !range.end.row.is_bound() ||
        !range.end.col.is_bound()) {
      return fail("range endpoint past end-of-sheet in sheet '" + s +
                  "' — unresolved-position support covers single-cell refs only");
    }
    order_range_corners(range.start, range.end, *layout);
    return true;
  }

  bool parse_cross_whole_column(const std::string& s, const std::string& sd, Node& out) {
    const Token& a = cur();
    const std::string la = letters_of(a.col);
    advance();
    if (kind() != TokenKind::Colon) {
      return fail("expected ':' after '" + s + "!" + la + "' in whole-column reference, found " +
                  render_token(cur()));
    }
    advance();
    if (kind() != TokenKind::ColRef) {
      return fail("expected column letter after ':' in cross-sheet whole-column reference '" + s + "!" + la +
                  ":…', found " + render_token(cur()));
    }
    const Token& b = cur();
    advance();
    if (a.col != b.col) {
      const std::string lb = letters_of(b.col);
      return fail("two-column range '" + s + "!" + la + ":" + lb + "' is not supported in v1; use " + s + "![:" +
                  la + "] + " + s + "![:" + lb + "] to aggregate across columns");
    }
    auto it = ctx_.sheet_ids->find(s);
    if (it == ctx_.sheet_ids->end()) return fail("unknown sheet '" + s + "'");
    const std::string& sheet_id = it->second;
    const LayoutView* layout = ctx_.layouts->find(sheet_id);
    if (layout == nullptr) return fail("sheet '" + s + "' is registered but has no layout");
    if (a.col >= layout->column_count()) {
      return fail("column letter '" + la + "' is past end-of-sheet in '" + s + "' (sheet has " +
                  std::to_string(layout->column_count()) + " columns)");
    }
    const std::string& col_id = layout->column_id(a.col);
    std::string label = col_id;
    if (auto sl = ctx_.labels->find(sheet_id); sl != ctx_.labels->end()) {
      if (auto l = sl->second.find(col_id); l != sl->second.end()) label = l->second;
    }
    return cross(out, s, sheet_id,
                 CrossTarget{CrossTarget::WholeColumn{ColBinding::bound(col_id), a.col_abs, std::move(label)}}, sd);
  }

  bool parse_cross_bracket(const std::string& s, const std::string& sd, Node& out) {
    advance();  // "["
    if (!expect(TokenKind::Colon, "':' to open cross-sheet whole-column ref")) return false;
    if (kind() != TokenKind::ColName) {
      return fail("expected column name inside '" + s + "![:…]', found " + render_token(cur()));
    }
    const Token& name = cur();
    advance();
    if (!expect(TokenKind::RBracket, "']' to close cross-sheet whole-column ref")) return false;
    // "[:#REF!]" names no column of any sheet, so it binds to none either.
    auto it = name.display == kGoneId ? ctx_.sheet_ids->end() : ctx_.sheet_ids->find(s);
    if (it == ctx_.sheet_ids->end() && name.display != kGoneId) return fail("unknown sheet '" + s + "'");
    const std::string& sheet_id = it == ctx_.sheet_ids->end() ? gone_sheet() : it->second;
    // "[:#REF!]" is a column that is gone: bound to the gone id, with no
    // name of its own, it prints as it was written.
    if (name.display == kGoneId) {
      return cross(out, s, sheet_id,
                   CrossTarget{CrossTarget::WholeColumn{ColBinding::bound(std::string(kGoneId)), false, {}}}, sd);
    }
    ColBinding col = ColBinding::unbound(1);
    const NameMap* sheet_labels = nullptr;
    if (auto sl = ctx_.labels->find(sheet_id); sl != ctx_.labels->end()) {
      sheet_labels = &sl->second;
      if (const std::string* id = first_column_labelled(sheet_id, sl->second, name.text)) {
        col = ColBinding::bound(*id);
      }
    }
    // Only a context that holds the sheet's labels can tell which columns
    // have none (the export's holds no labels at all).
    if (!col.is_bound() && sheet_labels != nullptr) {
      if (const std::string* id = first_unlabelled_named(sheet_id, *sheet_labels, name.text)) {
        col = ColBinding::bound(*id);
      }
    }
    return cross(out, s, sheet_id, CrossTarget{CrossTarget::WholeColumn{std::move(col), false, name.display}}, sd);
  }

  // Of the sheet's columns whose label matches `upper`, the one furthest
  // left, as label indexes bind a repeated label. Columns the layout does
  // not place (or a sheet without a layout) come after, the smallest id
  // first, so the choice never depends on the map's order.
  const std::string* first_column_labelled(const std::string& sheet_id, const NameMap& labels,
                                           std::string_view upper) const {
    const std::string* best = nullptr;
    std::uint32_t best_pos = 0;
    const LayoutView* layout = ctx_.layouts->find(sheet_id);
    for (const auto& [col_id, label] : labels) {
      if (!has_written_key(label, upper)) continue;
      const std::optional<std::uint32_t> pos = layout ? layout->column_index(col_id) : std::nullopt;
      const std::uint32_t p = pos ? *pos : std::numeric_limits<std::uint32_t>::max();
      if (best == nullptr || p < best_pos || (p == best_pos && col_id < *best)) {
        best = &col_id;
        best_pos = p;
      }
    }
    return best;
  }

  // A column without a label is named by its id (the name letters over it
  // give): the first such column of the sheet's layout whose id matches
  // `upper`. A label always wins over an id.
  const std::string* first_unlabelled_named(const std::string& sheet_id, const NameMap& labels,
                                            std::string_view upper) const {
    const LayoutView* layout = ctx_.layouts->find(sheet_id);
    if (layout == nullptr) return nullptr;
    for (std::uint32_t i = 0; i < layout->column_count(); ++i) {
      const std::string& id = layout->column_id(i);
      if (!labels.contains(id) && has_written_key(id, upper)) return &id;
    }
    return nullptr;
  }

  std::span<const Token> toks_;
  const ParseContext& ctx_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  FormulaError err_;
};

}  // namespace

std::expected<Expr, FormulaError> parse(std::span<const Token> tokens, const ParseContext& ctx) {
  return Parser(tokens, ctx).run();
}

std::expected<Expr, FormulaError> parse_formula(std::string_view text, const ParseContext& ctx) {
  // One token buffer per thread, reused from formula to formula; a buffer
  // grown by an unusually long formula is released again.
  constexpr std::size_t kKeepTokens = 1024;
  thread_local TokenList buffer;
  auto tokens = tokenize_into(text, buffer);
  std::expected<Expr, FormulaError> result =
      tokens ? parse(*tokens, ctx) : std::expected<Expr, FormulaError>(std::unexpect, std::move(tokens.error()));
  if (buffer.capacity() > kKeepTokens) TokenList().swap(buffer);
  return result;
}

}  // namespace qw::cascade::lang
