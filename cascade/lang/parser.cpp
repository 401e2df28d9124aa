#include "cascade/lang/parser.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "base/unicode.hpp"
#include "cascade/lang/builtins.hpp"
#include "cascade/lang/lexer.hpp"
#include "cascade/lang/printer.hpp"

namespace qw::cascade::lang {
namespace {

// A sub-tree together with its depth (nodes on its longest path), so the
// total bound is checked as the tree grows, never by a second walk.
struct Node {
  Expr expr;
  std::uint32_t depth = 1;
};

using Result = std::expected<Node, FormulaError>;
using Fail = std::unexpected<FormulaError>;

Fail fail(std::string message) { return Fail(FormulaError::name(std::move(message))); }

Fail too_deep() {
  return fail("formula too deep: more than " + std::to_string(kMaxExprDepth) +
              " levels of operators and signs");
}

std::string letters_of(std::uint32_t col_index) { return column_number_letters(std::uint64_t{col_index} + 1); }

bool ascii_upper_equals(std::string_view label, std::string_view upper) {
  if (label.size() != upper.size()) return false;
  for (std::size_t i = 0; i < label.size(); ++i) {
    char c = label[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (c != upper[i]) return false;
  }
  return true;
}

// The label upper-cased with the full Unicode mapping equals `upper`.
bool label_matches(std::string_view label, std::string_view upper) {
  if (base::unicode::is_ascii(label)) return ascii_upper_equals(label, upper);
  return base::unicode::to_upper(label) == upper;
}

class Parser {
 public:
  Parser(std::span<const Token> tokens, const ParseContext& ctx) : toks_(tokens), ctx_(ctx) {}

  std::expected<Expr, FormulaError> run() {
    if (toks_.empty() || toks_.back().kind != TokenKind::Eof) {
      return fail("empty or malformed token stream: missing trailing Eof");
    }
    auto e = parse_expr();
    if (!e) return Fail(std::move(e.error()));
    if (cur().kind != TokenKind::Eof) return fail("unexpected token after expression: " + render_token(cur()));
    return std::move(e->expr);
  }

 private:
  const Token& cur() const { return toks_[pos_]; }
  TokenKind kind() const { return toks_[pos_].kind; }
  void advance() {
    if (pos_ + 1 < toks_.size()) ++pos_;
  }

  std::expected<void, FormulaError> expect(TokenKind k, std::string_view what) {
    if (kind() == k) {
      advance();
      return {};
    }
    std::string m = "expected ";
    m.append(what);
    m.append(", found ");
    m.append(render_token(cur()));
    return fail(std::move(m));
  }

  static Result combine(BinaryOp op, Node lhs, Node rhs) {
    const std::uint32_t d = 1 + std::max(lhs.depth, rhs.depth);
    if (d > kMaxExprDepth) return too_deep();
    return Node{Expr::binary(op, std::move(lhs.expr), std::move(rhs.expr)), d};
  }

  // Level 1: comparisons, with the nesting check.
  Result parse_expr() {
    if (++depth_ > kMaxNesting) {
      --depth_;
      return fail("formula nested too deep (>" + std::to_string(kMaxNesting) + ")");
    }
    Result r = parse_binary_level(1);
    --depth_;
    return r;
  }

  static std::optional<BinaryOp> level_op(int level, TokenKind k) {
    switch (level) {
      case 1:
        switch (k) {
          case TokenKind::Eq: return BinaryOp::Eq;
          case TokenKind::Neq: return BinaryOp::Neq;
          case TokenKind::Lt: return BinaryOp::Lt;
          case TokenKind::Gt: return BinaryOp::Gt;
          case TokenKind::Lte: return BinaryOp::Lte;
          case TokenKind::Gte: return BinaryOp::Gte;
          default: return std::nullopt;
        }
      case 2:
        return k == TokenKind::Amp ? std::optional(BinaryOp::Concat) : std::nullopt;
      case 3:
        if (k == TokenKind::Plus) return BinaryOp::Add;
        if (k == TokenKind::Minus) return BinaryOp::Sub;
        return std::nullopt;
      default:
        if (k == TokenKind::Star) return BinaryOp::Mul;
        if (k == TokenKind::Slash) return BinaryOp::Div;
        return std::nullopt;
    }
  }

  // Levels 1 to 4 share one left-associative loop.
  Result parse_binary_level(int level) {
    Result lhs = level == 4 ? parse_power() : parse_binary_level(level + 1);
    if (!lhs) return lhs;
    while (auto op = level_op(level, kind())) {
      advance();
      Result rhs = level == 4 ? parse_power() : parse_binary_level(level + 1);
      if (!rhs) return rhs;
      lhs = combine(*op, std::move(*lhs), std::move(*rhs));
      if (!lhs) return lhs;
    }
    return lhs;
  }

  // Level 5: a ^ b ^ c is a ^ (b ^ c). Operands are collected in a loop and
  // folded from the right, so long chains never recurse.
  Result parse_power() {
    Result first = parse_sign();
    if (!first || kind() != TokenKind::Caret) return first;
    std::vector<Node> operands;
    operands.push_back(std::move(*first));
    while (kind() == TokenKind::Caret) {
      if (operands.size() >= kMaxExprDepth) return too_deep();
      advance();
      Result next = parse_sign();
      if (!next) return next;
      operands.push_back(std::move(*next));
    }
    Node acc = std::move(operands.back());
    operands.pop_back();
    while (!operands.empty()) {
      Result r = combine(BinaryOp::Pow, std::move(operands.back()), std::move(acc));
      operands.pop_back();
      if (!r) return r;
      acc = std::move(*r);
    }
    return acc;
  }

  // Level 6: prefix signs, counted in a loop and wrapped innermost first.
  Result parse_sign() {
    std::vector<UnaryOp> signs;
    while (kind() == TokenKind::Plus || kind() == TokenKind::Minus) {
      if (signs.size() >= kMaxExprDepth) return too_deep();
      signs.push_back(kind() == TokenKind::Minus ? UnaryOp::Neg : UnaryOp::Plus);
      advance();
    }
    Result operand = parse_primary();
    if (!operand || signs.empty()) return operand;
    Node n = std::move(*operand);
    if (n.depth + signs.size() > kMaxExprDepth) return too_deep();
    for (auto it = signs.rbegin(); it != signs.rend(); ++it) {
      n.expr = Expr::unary(*it, std::move(n.expr));
      ++n.depth;
    }
    return n;
  }

  // Level 7.
  Result parse_primary() {
    const Token& t = cur();
    switch (t.kind) {
      case TokenKind::Number:
        advance();
        return Node{Expr::number(t.number), 1};
      case TokenKind::Text:
        advance();
        return Node{Expr::text(t.text), 1};
      case TokenKind::Bool:
        advance();
        return Node{Expr::boolean(t.boolean), 1};
      case TokenKind::LParen: {
        advance();
        Result inner = parse_expr();
        if (!inner) return inner;
        if (auto e = expect(TokenKind::RParen, "')'"); !e) return Fail(std::move(e.error()));
        return inner;
      }
      case TokenKind::Ident:
        return parse_after_ident(t);
      case TokenKind::QuotedName:
        return parse_after_quoted(t);
      case TokenKind::Ref:
        return parse_home_cell();
      case TokenKind::ColRef:
        return parse_home_whole_column();
      case TokenKind::LBracket:
        return parse_home_bracket();
      default:
        return fail("unexpected token in primary position: " + render_token(t));
    }
  }

  Result parse_after_ident(const Token& ident) {
    const std::string& c = ident.text;
    const std::string& d = ident.display;
    advance();
    switch (kind()) {
      case TokenKind::LParen:
        return parse_call(c);
      case TokenKind::Dot:
        // The canonical form is ASCII upper case already, so the exact
        // table lookup equals the full-mapping name test here.
        if (builtin_index(c)) return parse_scoped_call(c, d);
        advance();
        return parse_keyed_lookup(c, d);
      case TokenKind::LBracket:
        advance();
        return parse_keyed_lookup_by_string(c, d);
      case TokenKind::Bang:
        advance();
        return parse_cross_reference(c, d);
      default:
        return fail("expected '(' or '.' or '!' after identifier '" + c + "', found " + render_token(cur()));
    }
  }

  Result parse_after_quoted(const Token& quoted) {
    const std::string& c = quoted.text;
    const std::string& d = quoted.display;
    advance();
    switch (kind()) {
      case TokenKind::Bang:
        advance();
        return parse_cross_reference(c, d);
      case TokenKind::Dot:
        advance();
        return parse_keyed_lookup(c, d);
      case TokenKind::LBracket:
        advance();
        return parse_keyed_lookup_by_string(c, d);
      default:
        return fail("expected '!' or '.' after quoted sheet name '" + d + "', found " + render_token(cur()) +
                    " (a quoted name is a sheet reference, not a value)");
    }
  }

  struct Args {
    std::vector<Expr> list;
    std::uint32_t depth = 0;  // deepest argument
  };

  // After "(": arguments up to and including ")".
  std::expected<Args, FormulaError> parse_args() {
    Args args;
    if (kind() == TokenKind::RParen) {
      if (auto e = expect(TokenKind::RParen, "')' to close call"); !e) return Fail(std::move(e.error()));
      return args;
    }
    while (true) {
      Result a = parse_expr();
      if (!a) return Fail(std::move(a.error()));
      args.depth = std::max(args.depth, a->depth);
      args.list.push_back(std::move(a->expr));
      if (kind() != TokenKind::Comma) break;
      advance();
    }
    if (auto e = expect(TokenKind::RParen, "')' to close call"); !e) return Fail(std::move(e.error()));
    return args;
  }

  static Result with_args(Expr e, const Args& args) {
    const std::uint32_t d = args.depth + 1;
    if (d > kMaxExprDepth) return too_deep();
    return Node{std::move(e), d};
  }

  Result parse_call(const std::string& name) {
    advance();  // "("
    auto args = parse_args();
    if (!args) return Fail(std::move(args.error()));
    const auto row = builtin_index(name);
    if (row && kBuiltins[*row].aggregate) {
      for (const Expr& a : args->list) {
        const auto* s = std::get_if<Expr::StructuredRef>(&a.node);
        if (s == nullptr || !s->this_row) continue;
        const std::string& n = s->display_name.empty() ? s->col_name : s->display_name;
        return fail("[" + n + "] inside " + name + "(...) is a this-row scalar. Use [:" + n + "] for whole-column.");
      }
    }
    const std::uint32_t d = args->depth + 1;
    if (d > kMaxExprDepth) return too_deep();
    return Node{Expr(Expr::Call{name, std::move(args->list)}), d};
  }

  // Scoped call: NAME(.modifier)+( ... ), the Dot still current.
  Result parse_scoped_call(const std::string& name, const std::string& display) {
    std::vector<ScopeFilter> scope;
    while (true) {
      if (auto e = expect(TokenKind::Dot, "'.' before scope modifier"); !e) return Fail(std::move(e.error()));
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
    if (auto e = expect(TokenKind::LParen, "'(' after scope modifiers to open arguments"); !e) {
      return Fail(std::move(e.error()));
    }
    auto args = parse_args();
    if (!args) return Fail(std::move(args.error()));
    return with_args(Expr(Expr::ScopedCall{name, std::move(scope), std::move(args->list), display}), *args);
  }

  // Sheet.col( ... ), the sheet and "." consumed.
  Result parse_keyed_lookup(const std::string& sheet, const std::string& display_sheet) {
    if (kind() != TokenKind::Ident) return fail("expected column name after '.', found " + render_token(cur()));
    const Token& col = cur();
    advance();
    if (auto e = expect(TokenKind::LParen, "'(' after dot-access (bare 'Sheet.col' is not allowed)"); !e) {
      return Fail(std::move(e.error()));
    }
    auto args = parse_args();
    if (!args) return Fail(std::move(args.error()));
    return with_args(
        Expr(Expr::DotCall{sheet, canonical_name(col.text), std::move(args->list), display_sheet, col.display}),
        *args);
  }

  // Sheet["col"]( ... ), the sheet and "[" consumed.
  Result parse_keyed_lookup_by_string(const std::string& sheet, const std::string& display_sheet) {
    if (kind() != TokenKind::Text) {
      return fail("expected string column name inside [...] after sheet, found " + render_token(cur()));
    }
    std::string col = canonical_name(cur().text);
    advance();
    if (auto e = expect(TokenKind::RBracket, "']' to close bracket column"); !e) return Fail(std::move(e.error()));
    if (auto e = expect(TokenKind::LParen, "'(' after bracket dot-access (Sheet[\"col\"] must be called)"); !e) {
      return Fail(std::move(e.error()));
    }
    auto args = parse_args();
    if (!args) return Fail(std::move(args.error()));
    std::string display_col = col;
    return with_args(
        Expr(Expr::DotCall{sheet, std::move(col), std::move(args->list), display_sheet, std::move(display_col)}),
        *args);
  }

  // ------------------------------------------------------- home references

  Result parse_home_cell() {
    const Token& a = cur();
    advance();
    RefPart start = bind_home_cell(ctx_, a.row, a.col, a.row_abs, a.col_abs);
    if (kind() != TokenKind::Colon) return Node{Expr(Expr::Ref{std::move(start)}), 1};
    advance();
    if (kind() != TokenKind::Ref) return fail("expected cell ref after ':', found " + render_token(cur()));
    const Token& b = cur();
    advance();
    RefPart end = bind_home_cell(ctx_, b.row, b.col, b.row_abs, b.col_abs);
    if (!start.row.is_bound() || !start.col.is_bound() || !end.row.is_bound() || !end.col.is_bound()) {
      return fail("range endpoint past end-of-sheet — unresolved-position support covers single-cell refs only");
    }
    return Node{Expr(Expr::Range{std::move(start), std::move(end)}), 1};
  }

  Result parse_home_whole_column() {
    const Token& a = cur();
    const std::string la = letters_of(a.col);
    advance();
    if (kind() != TokenKind::Colon) {
      return fail("expected ':' after column letter '" + la + "', found " + render_token(cur()));
    }
    advance();
    if (kind() != TokenKind::ColRef) {
      return fail("expected column letter after ':' in whole-column reference, found " + render_token(cur()));
    }
    const Token& b = cur();
    advance();
    if (a.col != b.col) {
      const std::string lb = letters_of(b.col);
      return fail("two-column range '" + la + ":" + lb + "' is not supported in v1; use [:" + la + "] + [:" + lb +
                  "] to aggregate across columns");
    }
    const LayoutView& home = *ctx_.home;
    if (a.col >= home.column_count()) {
      return fail("column letter '" + la + "' is past end-of-sheet (home sheet has " +
                  std::to_string(home.column_count()) + " columns)");
    }
    const std::string& id = home.column_id(a.col);
    auto it = ctx_.home_labels->find(id);
    const std::string& label = it == ctx_.home_labels->end() ? id : it->second;
    return Node{Expr(Expr::StructuredRef{base::unicode::to_upper(label), false, label, std::nullopt}), 1};
  }

  Result parse_home_bracket() {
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
    if (auto e = expect(TokenKind::RBracket, "']' to close structured ref"); !e) return Fail(std::move(e.error()));
    std::optional<std::string> col_id;
    if (auto it = ctx_.home_col_ids->find(name.text); it != ctx_.home_col_ids->end()) col_id = it->second;
    return Node{Expr(Expr::StructuredRef{name.text, this_row, name.display, std::move(col_id)}), 1};
  }

  // ------------------------------------------------------ cross references

  static Node cross(const std::string& s, std::string sheet_id, CrossTarget target, const std::string& sd) {
    return Node{Expr(Expr::CrossSheetRef{Box<CrossSheetRefData>(
                    CrossSheetRefData{s, std::move(sheet_id), std::move(target), sd})}),
                1};
  }

  // After "Sheet!".
  Result parse_cross_reference(const std::string& s, const std::string& sd) {
    switch (kind()) {
      case TokenKind::Ref:
        return parse_cross_cell(s, sd);
      case TokenKind::ColRef:
        return parse_cross_whole_column(s, sd);
      case TokenKind::LBracket:
        return parse_cross_bracket(s, sd);
      default:
        return fail("expected cell ref after '" + s + "!', found " + render_token(cur()));
    }
  }

  Result parse_cross_cell(const std::string& s, const std::string& sd) {
    const Token& a = cur();
    advance();
    auto start = bind_cross_cell(ctx_, s, a.row, a.col, a.row_abs, a.col_abs);
    if (!start) return Fail(std::move(start.error()));
    if (kind() != TokenKind::Colon) {
      return cross(s, std::move(start->sheet_id), CrossTarget{CrossTarget::Cell{std::move(start->ref)}}, sd);
    }
    advance();
    if (kind() != TokenKind::Ref) {
      return fail("expected cell ref after ':' in '" + s + "!…:', found " + render_token(cur()));
    }
    const Token& b = cur();
    advance();
    auto end = bind_cross_cell(ctx_, s, b.row, b.col, b.row_abs, b.col_abs);
    if (!end) return Fail(std::move(end.error()));
    const CrossRef& x = start->ref;
    const CrossRef& y = end->ref;
    if (!x.row.is_bound() || !x.col.is_bound() || !y.row.is_bound() || !y.col.is_bound()) {
      return fail("range endpoint past end-of-sheet in sheet '" + s +
                  "' — unresolved-position support covers single-cell refs only");
    }
    return cross(s, std::move(start->sheet_id),
                 CrossTarget{CrossTarget::Range{std::move(start->ref), std::move(end->ref)}}, sd);
  }

  Result parse_cross_whole_column(const std::string& s, const std::string& sd) {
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
    return cross(s, sheet_id, CrossTarget{CrossTarget::WholeColumn{ColBinding::bound(col_id), a.col_abs, std::move(label)}},
                 sd);
  }

  Result parse_cross_bracket(const std::string& s, const std::string& sd) {
    advance();  // "["
    if (auto e = expect(TokenKind::Colon, "':' to open cross-sheet whole-column ref"); !e) {
      return Fail(std::move(e.error()));
    }
    if (kind() != TokenKind::ColName) {
      return fail("expected column name inside '" + s + "![:…]', found " + render_token(cur()));
    }
    const Token& name = cur();
    advance();
    if (auto e = expect(TokenKind::RBracket, "']' to close cross-sheet whole-column ref"); !e) {
      return Fail(std::move(e.error()));
    }
    auto it = ctx_.sheet_ids->find(s);
    if (it == ctx_.sheet_ids->end()) return fail("unknown sheet '" + s + "'");
    const std::string& sheet_id = it->second;
    ColBinding col = ColBinding::unbound(1);
    if (auto sl = ctx_.labels->find(sheet_id); sl != ctx_.labels->end()) {
      for (const auto& [col_id, label] : sl->second) {
        if (label_matches(label, name.text)) {
          col = ColBinding::bound(col_id);
          break;
        }
      }
    }
    return cross(s, sheet_id, CrossTarget{CrossTarget::WholeColumn{std::move(col), false, name.display}}, sd);
  }

  std::span<const Token> toks_;
  const ParseContext& ctx_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

}  // namespace

std::expected<Expr, FormulaError> parse(std::span<const Token> tokens, const ParseContext& ctx) {
  return Parser(tokens, ctx).run();
}

std::expected<Expr, FormulaError> parse_formula(std::string_view text, const ParseContext& ctx) {
  auto tokens = tokenize(text);
  if (!tokens) return std::unexpected(std::move(tokens.error()));
  return parse(*tokens, ctx);
}

}  // namespace qw::cascade::lang
