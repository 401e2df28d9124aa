// The syntax tree of one formula.
//
// A tree is a plain value: every node owns its children, copying copies
// deeply, equal trees write byte-identical JSON. Names the parser resolves are
// kept twice: the canonical form (binding, lookup) and the form as written
// (`display_*`, printing only; empty means "print the canonical form").
//
// Operator chains (prefix signs, binary operators) may be arbitrarily long, so
// nothing walks them by recursion: copying, comparing, writing and reading
// JSON and destroying a tree use explicit work lists for Unary and Binary
// nodes, and `visit_preorder` gives every other walker the same guarantee.
// Recursion is left only for call arguments, whose nesting the parser and the
// blob reader bound alike (kMaxNesting).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/limits.hpp"

namespace qw::base::json {
class Cursor;
}  // namespace qw::base::json

namespace qw::cascade::lang {

// How deep a formula nests, counted as the parser counts it: the whole
// formula is level 1, and every parenthesised group and every call's argument
// list one level more (so at most kMaxNesting - 1 calls nest). The blob
// reader takes exactly the trees within this bound: every tree the parser
// makes reads back, and none that reads makes a walker recurse deeper.
inline constexpr int kMaxNesting = base::limits::kFormulaNesting;

// An owned, never-null-after-construction heap value with deep copy.
template <typename T>
class Box {
 public:
  Box() : p_(std::make_unique<T>()) {}
  Box(T v) : p_(std::make_unique<T>(std::move(v))) {}  // NOLINT: implicit by design
  Box(const Box& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  T* get() { return p_.get(); }
  const T* get() const { return p_.get(); }
  // Only a moved-from box is empty.
  explicit operator bool() const { return p_ != nullptr; }
  std::unique_ptr<T> release_ptr() { return std::move(p_); }

  friend bool operator==(const Box& a, const Box& b) {
    if (!a.p_ || !b.p_) return a.p_ == b.p_;
    return *a.p_ == *b.p_;
  }

 private:
  std::unique_ptr<T> p_;
};

// A row or column bound by id, or an unbound 1-based position (kept because
// it lay past the sheet's last row or column). RowBinding and ColBinding are
// distinct types of the same shape.
template <typename Tag>
struct Binding {
  struct Bound {
    std::string id;
    bool operator==(const Bound&) const = default;
  };
  struct Unbound {
    std::uint32_t position = 0;
    bool operator==(const Unbound&) const = default;
  };
  // Alternative order: Bound, Unbound.
  std::variant<Bound, Unbound> v;

  static Binding bound(std::string id) { return {Bound{std::move(id)}}; }
  static Binding unbound(std::uint32_t pos) { return {Unbound{pos}}; }
  bool is_bound() const { return v.index() == 0; }
  // Preconditions: is_bound() / !is_bound().
  const std::string& id() const { return std::get<Bound>(v).id; }
  std::uint32_t position() const { return std::get<Unbound>(v).position; }

  bool operator==(const Binding&) const = default;
};
// The id a "#REF!" form binds its gone row or column to: no sheet has it, so
// the reference names nothing and evaluates to #REF!.
inline constexpr std::string_view kGoneId = "#REF!";

struct RowBindingTag {};
struct ColBindingTag {};
using RowBinding = Binding<RowBindingTag>;
using ColBinding = Binding<ColBindingTag>;

// A cell of the formula's own sheet.
struct RefPart {
  RowBinding row;
  ColBinding col;
  bool row_abs = false;
  bool col_abs = false;
  bool operator==(const RefPart&) const = default;
};

// A cell of another sheet (same fields as RefPart, a distinct type).
struct CrossRef {
  RowBinding row;
  ColBinding col;
  bool row_abs = false;
  bool col_abs = false;
  bool operator==(const CrossRef&) const = default;
};

struct CrossTarget {
  struct Cell {
    CrossRef ref;
    bool operator==(const Cell&) const = default;
  };
  struct Range {
    CrossRef start;
    CrossRef end;
    bool operator==(const Range&) const = default;
  };
  struct WholeColumn {
    ColBinding col;
    bool col_abs = false;
    std::string display_col;
    bool operator==(const WholeColumn&) const = default;
  };
  // Alternative order: Cell, Range, WholeColumn.
  std::variant<Cell, Range, WholeColumn> v = Cell{};
  bool operator==(const CrossTarget&) const = default;
};

struct CrossSheetRefData {
  std::string sheet_name;  // canonical
  std::string sheet_id;
  CrossTarget target;
  std::string display_sheet;
  bool operator==(const CrossSheetRefData&) const = default;
};

enum class UnaryOp : std::uint8_t { Neg, Plus };
enum class BinaryOp : std::uint8_t { Add, Sub, Mul, Div, Pow, Concat, Eq, Neq, Lt, Gt, Lte, Gte };
// "Neg", "Plus"; "Add" ... "Gte" (the JSON names).
std::string_view unary_op_name(UnaryOp op);
std::string_view binary_op_name(BinaryOp op);
// "-", "+"; "+", "-", "*", "/", "^", "&", "=", "<>", "<", ">", "<=", ">=".
std::string_view unary_op_symbol(UnaryOp op);
std::string_view binary_op_symbol(BinaryOp op);

// The reserved scope modifiers, in ScopeSet order.
enum class ScopeFlag : std::uint8_t { This, Project, Live, Orphan };
// "this", "project", "live", "orphan".
std::string_view scope_flag_name(ScopeFlag f);

// One modifier of a scoped call, as written.
struct ScopeFilter {
  struct Flag {
    ScopeFlag flag = ScopeFlag::This;
    bool operator==(const Flag&) const = default;
  };
  struct Predicate {
    std::string field_key;
    std::string value;
    bool operator==(const Predicate&) const = default;
  };
  // Alternative order: Flag, Predicate.
  std::variant<Flag, Predicate> v = Flag{};

  static ScopeFilter flag(ScopeFlag f) { return {Flag{f}}; }
  static ScopeFilter predicate(std::string key, std::string value) {
    return {Predicate{std::move(key), std::move(value)}};
  }
  bool operator==(const ScopeFilter&) const = default;
};

// The normalised scope of one scoped call.
struct ScopeSet {
  std::set<ScopeFlag> flags;                       // ascending: this, project, live, orphan
  std::map<std::string, std::string> predicates;  // one value per key, keys by byte order

  // Flags deduplicated, later predicates on a key win; `project` is dropped
  // when `live` or `orphan` is present.
  static ScopeSet from_filters(std::span<const ScopeFilter> filters);
  bool has_live_and_orphan() const;
  // No predicates, and no flag other than `this`.
  bool is_this_scope() const;

  bool operator==(const ScopeSet&) const = default;
};

struct Expr {
  struct Number {
    double value = 0.0;
    bool operator==(const Number&) const = default;
  };
  struct Text {
    std::string value;
    bool operator==(const Text&) const = default;
  };
  struct Bool {
    bool value = false;
    bool operator==(const Bool&) const = default;
  };
  struct Ref {
    RefPart ref;
    bool operator==(const Ref&) const = default;
  };
  struct Range {
    RefPart start;
    RefPart end;
    bool operator==(const Range&) const = default;
  };
  struct StructuredRef {
    std::string col_name;  // canonical
    bool this_row = false;  // true: [Col] (own row); false: [:Col] (whole column)
    std::string display_name;
    std::optional<std::string> col_id;  // the matched home-sheet column, if any
    bool operator==(const StructuredRef&) const = default;
  };
  struct Unary {
    UnaryOp op = UnaryOp::Neg;
    Box<Expr> arg;
    bool operator==(const Unary&) const = default;
  };
  struct Binary {
    BinaryOp op = BinaryOp::Add;
    Box<Expr> lhs;
    Box<Expr> rhs;
    bool operator==(const Binary&) const = default;
  };
  struct Call {
    std::string name;  // canonical
    std::vector<Expr> args;
    bool operator==(const Call&) const = default;
  };
  struct DotCall {
    std::string sheet;  // canonical
    std::string col;    // canonical
    std::vector<Expr> args;
    std::string display_sheet;
    std::string display_col;
    bool operator==(const DotCall&) const = default;
  };
  struct CrossSheetRef {
    Box<CrossSheetRefData> data;
    bool operator==(const CrossSheetRef&) const = default;
  };
  struct ScopedCall {
    std::string fn_name;  // canonical
    std::vector<ScopeFilter> scope;  // as written, duplicates kept
    std::vector<Expr> args;
    std::string display_fn;
    bool operator==(const ScopedCall&) const = default;
  };

  // Alternative order is the stored variant order (0 Number ... 11 ScopedCall).
  using Node = std::variant<Number, Text, Bool, Ref, Range, StructuredRef, Unary, Binary, Call, DotCall,
                            CrossSheetRef, ScopedCall>;
  enum class Kind : std::uint8_t {
    Number, Text, Bool, Ref, Range, StructuredRef, Unary, Binary, Call, DotCall, CrossSheetRef, ScopedCall
  };

  Node node;

  Expr() : node(Number{}) {}
  template <typename N>
    requires(!std::is_same_v<std::remove_cvref_t<N>, Expr>) && std::is_constructible_v<Node, N&&>
  Expr(N&& n) : node(std::forward<N>(n)) {}  // NOLINT: implicit from any node type
  Expr(const Expr& o);
  Expr(Expr&&) noexcept = default;
  Expr& operator=(const Expr& o);
  Expr& operator=(Expr&&) noexcept;
  ~Expr();

  Kind kind() const { return static_cast<Kind>(node.index()); }
  // "Number" ... "ScopedCall" (the JSON variant key).
  static std::string_view kind_name(Kind k);

  // Convenience builders.
  static Expr number(double d) { return Expr(Number{d}); }
  static Expr text(std::string s) { return Expr(Text{std::move(s)}); }
  static Expr boolean(bool b) { return Expr(Bool{b}); }
  static Expr unary(UnaryOp op, Expr arg) { return Expr(Unary{op, Box<Expr>(std::move(arg))}); }
  static Expr binary(BinaryOp op, Expr lhs, Expr rhs) {
    return Expr(Binary{op, Box<Expr>(std::move(lhs)), Box<Expr>(std::move(rhs))});
  }
  static Expr call(std::string name, std::vector<Expr> args) {
    return Expr(Call{std::move(name), std::move(args)});
  }

  friend bool operator==(const Expr& a, const Expr& b);

 private:
  // Moves this node's direct Expr children onto `out`, leaving it childless.
  void take_children(std::vector<Expr>& out);
  bool has_expr_children() const;
};

// Whether `e` is written as a range: a range, a structured column that is
// not this row's, a cross-sheet range, or a lookup's value column. Such a
// node evaluates to a range, or to an error once it names none any more.
[[nodiscard]] bool written_as_range(const Expr& e);

// What a visitor asks of `visit_preorder` after seeing a node.
enum class Walk : std::uint8_t {
  Descend,  // go on into the node's operands and arguments
  Skip,     // leave the node's children out
  Stop,     // end the walk at once
};

// Visits `root` and the nodes below it, each parent before its children and
// children left to right (operands, then call arguments in order), without
// recursion. `fn(node)` returns a Walk. Returns false when fn stopped the walk.
// `E` is Expr or const Expr; fn may change a node it is given but not the
// operands or argument lists of nodes not yet visited.
template <typename E, typename Fn>
  requires std::is_same_v<std::remove_const_t<E>, Expr>
bool visit_preorder(E& root, Fn&& fn) {
  std::vector<E*> todo{&root};
  while (!todo.empty()) {
    E* e = todo.back();
    todo.pop_back();
    const Walk w = fn(*e);
    if (w == Walk::Stop) return false;
    if (w == Walk::Skip) continue;
    auto push_args = [&](auto& args) {
      for (auto it = args.rbegin(); it != args.rend(); ++it) todo.push_back(&*it);
    };
    switch (e->kind()) {
      case Expr::Kind::Unary:
        if (auto& arg = std::get<Expr::Unary>(e->node).arg) todo.push_back(arg.get());
        break;
      case Expr::Kind::Binary: {
        auto& b = std::get<Expr::Binary>(e->node);
        if (b.rhs) todo.push_back(b.rhs.get());
        if (b.lhs) todo.push_back(b.lhs.get());
        break;
      }
      case Expr::Kind::Call: push_args(std::get<Expr::Call>(e->node).args); break;
      case Expr::Kind::DotCall: push_args(std::get<Expr::DotCall>(e->node).args); break;
      case Expr::Kind::ScopedCall: push_args(std::get<Expr::ScopedCall>(e->node).args); break;
      default: break;
    }
  }
  return true;
}

// Appends the compact JSON of `e` to `out` (deterministic: equal trees give
// identical bytes). Cannot fail on a well-formed tree.
void expr_to_json(const Expr& e, std::string& out);
std::string expr_to_json(const Expr& e);

// JSON layer hooks. The reader is the strict tree reader of the AST blob
// (see ast_blob.hpp for the entry points); on failure `out` is untouched.
void write_json(std::string& out, const Expr& e);
bool read_json(base::json::Cursor& cur, Expr& out);

}  // namespace qw::cascade::lang
