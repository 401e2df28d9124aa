#include "cascade/lang/expr.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/json/codec.hpp"

namespace qw::cascade::lang {

std::string_view unary_op_name(UnaryOp op) { return op == UnaryOp::Neg ? "Neg" : "Plus"; }
std::string_view unary_op_symbol(UnaryOp op) { return op == UnaryOp::Neg ? "-" : "+"; }

namespace {
constexpr std::string_view kBinaryNames[] = {"Add", "Sub", "Mul", "Div", "Pow", "Concat",
                                             "Eq",  "Neq", "Lt",  "Gt",  "Lte", "Gte"};
constexpr std::string_view kBinarySymbols[] = {"+", "-", "*", "/", "^", "&", "=", "<>", "<", ">", "<=", ">="};
constexpr std::string_view kScopeFlagNames[] = {"this", "project", "live", "orphan"};
constexpr std::string_view kExprKindNames[] = {"Number", "Text",   "Bool",    "Ref",           "Range",
                                               "StructuredRef", "Unary", "Binary", "Call", "DotCall",
                                               "CrossSheetRef", "ScopedCall"};
}  // namespace

std::string_view binary_op_name(BinaryOp op) { return kBinaryNames[static_cast<int>(op)]; }
std::string_view binary_op_symbol(BinaryOp op) { return kBinarySymbols[static_cast<int>(op)]; }
std::string_view scope_flag_name(ScopeFlag f) { return kScopeFlagNames[static_cast<int>(f)]; }
std::string_view Expr::kind_name(Kind k) { return kExprKindNames[static_cast<int>(k)]; }

// ------------------------------------------------------------------ ScopeSet

ScopeSet ScopeSet::from_filters(std::span<const ScopeFilter> filters) {
  ScopeSet s;
  for (const ScopeFilter& f : filters) {
    if (const auto* flag = std::get_if<ScopeFilter::Flag>(&f.v)) {
      s.flags.insert(flag->flag);
    } else {
      const auto& p = std::get<ScopeFilter::Predicate>(f.v);
      s.predicates.insert_or_assign(p.field_key, p.value);
    }
  }
  if (s.flags.contains(ScopeFlag::Live) || s.flags.contains(ScopeFlag::Orphan)) {
    s.flags.erase(ScopeFlag::Project);
  }
  return s;
}

bool ScopeSet::has_live_and_orphan() const {
  return flags.contains(ScopeFlag::Live) && flags.contains(ScopeFlag::Orphan);
}

bool ScopeSet::is_this_scope() const {
  if (!predicates.empty()) return false;
  for (ScopeFlag f : flags) {
    if (f != ScopeFlag::This) return false;
  }
  return true;
}

// ------------------------------------------------------------------ Expr

bool Expr::has_expr_children() const {
  switch (kind()) {
    case Kind::Unary: return static_cast<bool>(std::get<Unary>(node).arg);
    case Kind::Binary: {
      const auto& b = std::get<Binary>(node);
      return static_cast<bool>(b.lhs) || static_cast<bool>(b.rhs);
    }
    case Kind::Call: return !std::get<Call>(node).args.empty();
    case Kind::DotCall: return !std::get<DotCall>(node).args.empty();
    case Kind::ScopedCall: return !std::get<ScopedCall>(node).args.empty();
    default: return false;
  }
}

void Expr::take_children(std::vector<Expr>& out) {
  auto take_box = [&](Box<Expr>& b) {
    if (std::unique_ptr<Expr> p = b.release_ptr()) out.push_back(std::move(*p));
    // `p` is now childless; its destruction does not recurse.
  };
  auto take_vec = [&](std::vector<Expr>& v) {
    for (Expr& e : v) out.push_back(std::move(e));
    v.clear();  // moved-from elements are childless
  };
  switch (kind()) {
    case Kind::Unary: take_box(std::get<Unary>(node).arg); break;
    case Kind::Binary: {
      auto& b = std::get<Binary>(node);
      take_box(b.lhs);
      take_box(b.rhs);
      break;
    }
    case Kind::Call: take_vec(std::get<Call>(node).args); break;
    case Kind::DotCall: take_vec(std::get<DotCall>(node).args); break;
    case Kind::ScopedCall: take_vec(std::get<ScopedCall>(node).args); break;
    default: break;
  }
}

namespace {
// Nesting depth up to which a tree is destroyed by plain recursion (cheap, no
// work list); deeper levels go onto the work list.
constexpr int kRecursiveTeardownDepth = 64;
thread_local int t_teardown_depth = 0;
}  // namespace

Expr::~Expr() {
  if (!has_expr_children()) return;
  if (t_teardown_depth < kRecursiveTeardownDepth) {
    ++t_teardown_depth;
    switch (kind()) {
      case Kind::Unary: std::get<Unary>(node).arg.release_ptr().reset(); break;
      case Kind::Binary: {
        auto& b = std::get<Binary>(node);
        b.lhs.release_ptr().reset();
        b.rhs.release_ptr().reset();
        break;
      }
      case Kind::Call: std::get<Call>(node).args.clear(); break;
      case Kind::DotCall: std::get<DotCall>(node).args.clear(); break;
      case Kind::ScopedCall: std::get<ScopedCall>(node).args.clear(); break;
      default: break;
    }
    --t_teardown_depth;
    return;
  }
  // Flatten the rest of the subtree onto a work list so deep chains never
  // recurse further.
  std::vector<Expr> pending;
  take_children(pending);
  while (!pending.empty()) {
    Expr e = std::move(pending.back());
    pending.pop_back();
    e.take_children(pending);
  }
}

// Copies chains of Unary and Binary nodes with a work list: the destination
// node is built first, then its operands are filled in from the list. Other
// nodes copy as a whole (call arguments come back here one by one).
namespace {
bool is_operator(const Expr& e) { return e.kind() == Expr::Kind::Unary || e.kind() == Expr::Kind::Binary; }
}  // namespace

Expr::Expr(const Expr& o) : node(is_operator(o) ? Node(Number{}) : o.node) {
  if (!is_operator(o)) return;  // copied whole above, without a work list
  std::vector<std::pair<const Expr*, Expr*>> todo{{&o, this}};
  while (!todo.empty()) {
    const auto [src, dst] = todo.back();
    todo.pop_back();
    switch (src->kind()) {
      case Kind::Unary: {
        const auto& u = std::get<Unary>(src->node);
        auto& d = dst->node.emplace<Unary>();
        d.op = u.op;
        if (u.arg) {
          todo.emplace_back(u.arg.get(), d.arg.get());
        } else {
          d.arg.release_ptr();
        }
        break;
      }
      case Kind::Binary: {
        const auto& b = std::get<Binary>(src->node);
        auto& d = dst->node.emplace<Binary>();
        d.op = b.op;
        if (b.lhs) {
          todo.emplace_back(b.lhs.get(), d.lhs.get());
        } else {
          d.lhs.release_ptr();
        }
        if (b.rhs) {
          todo.emplace_back(b.rhs.get(), d.rhs.get());
        } else {
          d.rhs.release_ptr();
        }
        break;
      }
      default:
        dst->node = src->node;
        break;
    }
  }
}

bool operator==(const Expr& a, const Expr& b) {
  if (!is_operator(a) || !is_operator(b)) return a.node == b.node;
  std::vector<std::pair<const Expr*, const Expr*>> todo{{&a, &b}};
  // Operand boxes: equal when both are empty or both hold equal trees.
  auto push = [&todo](const Box<Expr>& x, const Box<Expr>& y) {
    if (static_cast<bool>(x) != static_cast<bool>(y)) return false;
    if (x) todo.emplace_back(x.get(), y.get());
    return true;
  };
  while (!todo.empty()) {
    const auto [x, y] = todo.back();
    todo.pop_back();
    if (x->kind() != y->kind()) return false;
    switch (x->kind()) {
      case Expr::Kind::Unary: {
        const auto& u = std::get<Expr::Unary>(x->node);
        const auto& v = std::get<Expr::Unary>(y->node);
        if (u.op != v.op || !push(u.arg, v.arg)) return false;
        break;
      }
      case Expr::Kind::Binary: {
        const auto& u = std::get<Expr::Binary>(x->node);
        const auto& v = std::get<Expr::Binary>(y->node);
        if (u.op != v.op || !push(u.lhs, v.lhs) || !push(u.rhs, v.rhs)) return false;
        break;
      }
      default:
        if (!(x->node == y->node)) return false;
        break;
    }
  }
  return true;
}

Expr& Expr::operator=(Expr&& o) noexcept {
  if (this != &o) {
    // `o` may live inside this tree; keep the old tree alive until the move is
    // done, then let its destructor tear it down iteratively.
    Expr old(std::move(*this));
    node = std::move(o.node);
  }
  return *this;
}

Expr& Expr::operator=(const Expr& o) {
  if (this != &o) {
    Expr copy(o);
    *this = std::move(copy);
  }
  return *this;
}

// ------------------------------------------------------------------- JSON

namespace json = base::json;

// Hooks for the parts of a tree (found by the JSON layer through ADL).
static void write_json(std::string& out, const Box<Expr>& e);
static void write_json(std::string& out, const RowBinding& b);
static void write_json(std::string& out, const ColBinding& b);
static void write_json(std::string& out, const CrossTarget& t);
static void write_json(std::string& out, const ScopeFilter& f);
static bool read_json(json::Cursor& cur, RowBinding& out);
static bool read_json(json::Cursor& cur, ColBinding& out);
static bool read_json(json::Cursor& cur, CrossTarget& out);
static bool read_json(json::Cursor& cur, ScopeFilter& out);

constexpr auto json_enum(json::tag_t<UnaryOp>) {
  return json::enumeration<UnaryOp>({{UnaryOp::Neg, "Neg"}, {UnaryOp::Plus, "Plus"}});
}
constexpr auto json_enum(json::tag_t<BinaryOp>) {
  return json::enumeration<BinaryOp>({{BinaryOp::Add, "Add"},
                                      {BinaryOp::Sub, "Sub"},
                                      {BinaryOp::Mul, "Mul"},
                                      {BinaryOp::Div, "Div"},
                                      {BinaryOp::Pow, "Pow"},
                                      {BinaryOp::Concat, "Concat"},
                                      {BinaryOp::Eq, "Eq"},
                                      {BinaryOp::Neq, "Neq"},
                                      {BinaryOp::Lt, "Lt"},
                                      {BinaryOp::Gt, "Gt"},
                                      {BinaryOp::Lte, "Lte"},
                                      {BinaryOp::Gte, "Gte"}});
}
constexpr auto json_enum(json::tag_t<ScopeFlag>) {
  return json::enumeration<ScopeFlag>({{ScopeFlag::This, "this"},
                                       {ScopeFlag::Project, "project"},
                                       {ScopeFlag::Live, "live"},
                                       {ScopeFlag::Orphan, "orphan"}});
}

constexpr auto json_record(json::tag_t<RefPart>) {
  return json::record("RefPart", json::field("row", &RefPart::row), json::field("col", &RefPart::col),
                      json::field("row_abs", &RefPart::row_abs), json::field("col_abs", &RefPart::col_abs));
}
constexpr auto json_record(json::tag_t<CrossRef>) {
  return json::record("CrossRef", json::field("row", &CrossRef::row), json::field("col", &CrossRef::col),
                      json::field("row_abs", &CrossRef::row_abs), json::field("col_abs", &CrossRef::col_abs));
}
constexpr auto json_record(json::tag_t<CrossTarget::Range>) {
  return json::variant_record("CrossTarget::Range", json::field("start", &CrossTarget::Range::start),
                              json::field("end", &CrossTarget::Range::end));
}
constexpr auto json_record(json::tag_t<CrossTarget::WholeColumn>) {
  return json::variant_record("CrossTarget::WholeColumn", json::field("col", &CrossTarget::WholeColumn::col),
                              json::field("col_abs", &CrossTarget::WholeColumn::col_abs),
                              json::field("display_col", &CrossTarget::WholeColumn::display_col));
}
constexpr auto json_record(json::tag_t<CrossSheetRefData>) {
  return json::record("CrossSheetRefData", json::field("sheet_name", &CrossSheetRefData::sheet_name),
                      json::field("sheet_id", &CrossSheetRefData::sheet_id),
                      json::field("target", &CrossSheetRefData::target),
                      json::field("display_sheet", &CrossSheetRefData::display_sheet));
}
constexpr auto json_record(json::tag_t<ScopeFilter::Flag>) {
  return json::variant_record("ScopeFilter::Flag", json::field("flag", &ScopeFilter::Flag::flag));
}
constexpr auto json_record(json::tag_t<ScopeFilter::Predicate>) {
  return json::variant_record("ScopeFilter::Predicate",
                              json::field("field_key", &ScopeFilter::Predicate::field_key),
                              json::field("value", &ScopeFilter::Predicate::value));
}
constexpr auto json_record(json::tag_t<Expr::Range>) {
  return json::variant_record("Expr::Range", json::field("start", &Expr::Range::start),
                              json::field("end", &Expr::Range::end));
}
constexpr auto json_record(json::tag_t<Expr::StructuredRef>) {
  // `col_id` may be missing (object form) or left off the end (array form).
  return json::variant_record("Expr::StructuredRef", json::field("col_name", &Expr::StructuredRef::col_name),
                              json::field("this_row", &Expr::StructuredRef::this_row),
                              json::field("display_name", &Expr::StructuredRef::display_name),
                              json::field("col_id", &Expr::StructuredRef::col_id, json::defaulted));
}
constexpr auto json_record(json::tag_t<Expr::Unary>) {
  return json::variant_record("Expr::Unary", json::field("op", &Expr::Unary::op),
                              json::field("arg", &Expr::Unary::arg));
}
constexpr auto json_record(json::tag_t<Expr::Binary>) {
  return json::variant_record("Expr::Binary", json::field("op", &Expr::Binary::op),
                              json::field("lhs", &Expr::Binary::lhs), json::field("rhs", &Expr::Binary::rhs));
}
constexpr auto json_record(json::tag_t<Expr::Call>) {
  return json::variant_record("Expr::Call", json::field("name", &Expr::Call::name),
                              json::field("args", &Expr::Call::args));
}
constexpr auto json_record(json::tag_t<Expr::DotCall>) {
  return json::variant_record("Expr::DotCall", json::field("sheet", &Expr::DotCall::sheet),
                              json::field("col", &Expr::DotCall::col), json::field("args", &Expr::DotCall::args),
                              json::field("display_sheet", &Expr::DotCall::display_sheet),
                              json::field("display_col", &Expr::DotCall::display_col));
}
constexpr auto json_record(json::tag_t<Expr::ScopedCall>) {
  return json::variant_record("Expr::ScopedCall", json::field("fn_name", &Expr::ScopedCall::fn_name),
                              json::field("scope", &Expr::ScopedCall::scope),
                              json::field("args", &Expr::ScopedCall::args),
                              json::field("display_fn", &Expr::ScopedCall::display_fn));
}

// -------------------------------------------------------------- writers

namespace {

// {"<key>":
void open_keyed(std::string& out, std::string_view key) {
  out.push_back('{');
  json::write_key(out, key);
}

template <class B>
void write_binding(std::string& out, const B& b) {
  if (b.is_bound()) {
    open_keyed(out, "Bound");
    json::write_string(out, b.id());
  } else {
    open_keyed(out, "Unbound");
    json::write_u64(out, b.position());
  }
  out.push_back('}');
}

}  // namespace

static void write_json(std::string& out, const Box<Expr>& e) { write_json(out, *e); }
static void write_json(std::string& out, const RowBinding& b) { write_binding(out, b); }
static void write_json(std::string& out, const ColBinding& b) { write_binding(out, b); }

static void write_json(std::string& out, const CrossTarget& t) {
  switch (t.v.index()) {
    case 0:
      open_keyed(out, "Cell");
      json::write_record(out, std::get<0>(t.v).ref);
      break;
    case 1:
      open_keyed(out, "Range");
      json::write_record(out, std::get<1>(t.v));
      break;
    default:
      open_keyed(out, "WholeColumn");
      json::write_record(out, std::get<2>(t.v));
      break;
  }
  out.push_back('}');
}

static void write_json(std::string& out, const ScopeFilter& f) {
  out.push_back('{');
  json::write_key(out, "kind");
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        json::write_string(out, std::is_same_v<T, ScopeFilter::Flag> ? "flag" : "predicate");
        out.push_back(',');
        json::write_record_members(out, v);
      },
      f.v);
  out.push_back('}');
}

// One node whose children are written by the caller (Unary and Binary are
// handled by `write_json` itself, without recursion).
static void write_node_json(std::string& out, const Expr& e) {
  open_keyed(out, Expr::kind_name(e.kind()));
  std::visit(
      [&](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, Expr::Number>) {
          json::write_f64(out, n.value);
        } else if constexpr (std::is_same_v<T, Expr::Text>) {
          json::write_string(out, n.value);
        } else if constexpr (std::is_same_v<T, Expr::Bool>) {
          json::write_bool(out, n.value);
        } else if constexpr (std::is_same_v<T, Expr::Ref>) {
          json::write_record(out, n.ref);
        } else if constexpr (std::is_same_v<T, Expr::CrossSheetRef>) {
          json::write_record(out, *n.data);
        } else {
          json::write_record(out, n);
        }
      },
      e.node);
  out.push_back('}');
}

// Operator chains are written from a work list of nodes still to write and
// closing texts still to append, so a chain of any length writes without
// recursion and gives the same bytes as the record writer.
void write_json(std::string& out, const Expr& e) {
  if (!is_operator(e)) {
    write_node_json(out, e);
    return;
  }
  struct Item {
    const Expr* node;        // nullptr: append `text`
    std::string_view text;
  };
  std::vector<Item> todo{{&e, {}}};
  while (!todo.empty()) {
    const Item item = todo.back();
    todo.pop_back();
    if (item.node == nullptr) {
      out.append(item.text);
      continue;
    }
    const Expr& n = *item.node;
    if (const auto* u = std::get_if<Expr::Unary>(&n.node); u != nullptr && u->arg) {
      out.append(R"({"Unary":{"op":)");
      json::write_string(out, unary_op_name(u->op));
      out.append(R"(,"arg":)");
      todo.push_back({nullptr, "}}"});
      todo.push_back({u->arg.get(), {}});
    } else if (const auto* b = std::get_if<Expr::Binary>(&n.node); b != nullptr && b->lhs && b->rhs) {
      out.append(R"({"Binary":{"op":)");
      json::write_string(out, binary_op_name(b->op));
      out.append(R"(,"lhs":)");
      todo.push_back({nullptr, "}}"});
      todo.push_back({b->rhs.get(), {}});
      todo.push_back({nullptr, R"(,"rhs":)"});
      todo.push_back({b->lhs.get(), {}});
    } else {
      write_node_json(out, n);
    }
  }
}

void expr_to_json(const Expr& e, std::string& out) { write_json(out, e); }

std::string expr_to_json(const Expr& e) {
  std::string out;
  write_json(out, e);
  return out;
}

// -------------------------------------------------------------- readers

namespace {

constexpr std::string_view kExprVariants[] = {"Number", "Text",          "Bool",    "Ref",
                                              "Range",  "StructuredRef", "Unary",   "Binary",
                                              "Call",   "DotCall",       "CrossSheetRef", "ScopedCall"};
constexpr std::string_view kBindingVariants[] = {"Bound", "Unbound"};
constexpr std::string_view kCrossTargetVariants[] = {"Cell", "Range", "WholeColumn"};
constexpr std::string_view kScopeFilterKinds[] = {"flag", "predicate"};

// The head of an externally tagged value whose variants all carry data: only
// the keyed form {"<Variant>": ...} is accepted.
// `newtype[i]` tells whether variant i carries one value (for the message).
bool read_keyed_head(json::Cursor& cur, std::span<const std::string_view> names, const bool* newtype,
                     std::size_t& index) {
  json::VariantForm form{};
  if (!json::read_variant_head(cur, names, index, form)) return false;
  if (form == json::VariantForm::Bare) {
    return cur.invalid_type_found("unit variant", newtype[index] ? "newtype variant" : "struct variant");
  }
  return true;
}

constexpr bool kBindingNewtype[] = {true, true};
constexpr bool kCrossTargetNewtype[] = {true, false, false};
constexpr bool kExprNewtype[] = {true, true, true, true, false, false, false, false, false, false, true, false};

template <class B>
bool read_binding(json::Cursor& cur, B& out) {
  std::size_t index = 0;
  if (!read_keyed_head(cur, kBindingVariants, kBindingNewtype, index)) return false;
  B b;
  if (index == 0) {
    std::string id;
    if (!cur.read_string(id)) return false;
    b = B::bound(std::move(id));
  } else {
    std::uint32_t pos = 0;
    if (!json::read(cur, pos)) return false;
    b = B::unbound(pos);
  }
  if (!json::read_variant_tail(cur)) return false;
  out = std::move(b);
  return true;
}

}  // namespace

// Reads one tree into `out` in place; on failure `out` may hold part of it.
static bool read_expr_in_place(json::Cursor& cur, Expr& out);

static bool read_json(json::Cursor& cur, RowBinding& out) { return read_binding(cur, out); }
static bool read_json(json::Cursor& cur, ColBinding& out) { return read_binding(cur, out); }

static bool read_json(json::Cursor& cur, CrossTarget& out) {
  std::size_t index = 0;
  if (!read_keyed_head(cur, kCrossTargetVariants, kCrossTargetNewtype, index)) return false;
  CrossTarget t;
  bool ok = false;
  switch (index) {
    case 0: {
      CrossTarget::Cell c;
      ok = json::read_record(cur, c.ref);
      t.v = std::move(c);
      break;
    }
    case 1: {
      CrossTarget::Range r;
      ok = json::read_record(cur, r);
      t.v = std::move(r);
      break;
    }
    default: {
      CrossTarget::WholeColumn w;
      ok = json::read_record(cur, w);
      t.v = std::move(w);
      break;
    }
  }
  if (!ok || !json::read_variant_tail(cur)) return false;
  out = std::move(t);
  return true;
}

static bool read_json(json::Cursor& cur, ScopeFilter& out) {
  static constexpr std::string_view kExpecting = "internally tagged enum ScopeFilter";
  const std::span<const std::string_view> kinds(kScopeFilterKinds);
  std::size_t index = 0;
  bool first = true;
  bool object_form = false;
  if (!json::read_internal_tag_head(cur, "kind", kinds, kExpecting, index, object_form, first)) return false;
  auto read_fields = [&](auto& v) {
    return object_form ? json::read_record_members(cur, v, "kind") : json::read_record_elements(cur, v, first);
  };
  if (index == 0) {
    ScopeFilter::Flag f;
    if (!read_fields(f)) return false;
    out.v = f;
  } else {
    ScopeFilter::Predicate p;
    if (!read_fields(p)) return false;
    out.v = std::move(p);
  }
  return true;
}

bool written_as_range(const Expr& e) {
  switch (e.kind()) {
    case Expr::Kind::Range: return true;
    case Expr::Kind::StructuredRef: return !std::get<Expr::StructuredRef>(e.node).this_row;
    case Expr::Kind::CrossSheetRef:
      return !std::holds_alternative<CrossTarget::Cell>(std::get<Expr::CrossSheetRef>(e.node).data->target.v);
    case Expr::Kind::DotCall: return std::get<Expr::DotCall>(e.node).args.empty();  // the value column
    default: return false;
  }
}

bool read_json(json::Cursor& cur, Expr& out) {
  Expr e;
  if (!read_expr_in_place(cur, e)) return false;
  out = std::move(e);
  return true;
}

namespace {
// The argument level of the call being read, counted as the parser counts
// it (the top is level 1), so a blob reads exactly the trees the parser can
// make. A call's own containers (wrapper, fields, argument array) are lent
// back to the cursor while its arguments are read: the JSON limit then only
// bounds what one node's record holds, and this level bounds the recursion.
thread_local int t_arg_level = 1;
constexpr int kCallContainers = 3;

template <class C>
bool read_call(json::Cursor& cur, C& out) {
  if (t_arg_level >= kMaxNesting) return cur.fail("formula nested too deep (>" + std::to_string(kMaxNesting) + ")");
  ++t_arg_level;
  cur.lend_depth(kCallContainers);
  const bool ok = json::read_record(cur, out);
  cur.take_depth(kCallContainers);
  --t_arg_level;
  return ok;
}
}  // namespace

// A node that is not an operator, whose head read_keyed_head has read; the
// variant's tail is left to the caller.
static bool read_leaf(json::Cursor& cur, Expr& out, Expr::Kind kind) {
  Expr::Node& node = out.node;
  switch (kind) {
    case Expr::Kind::Number: {
      // JSON has no infinity, so the writer gives a non-finite number as null.
      // The parser's only non-finite literal is a number past the float range
      // (never negative: a sign is its own node, and no literal is NaN), so
      // null reads back as +infinity and such a formula keeps its tree.
      double d = 0;
      bool is_null = false;
      bool ok = cur.take_null(is_null);
      if (ok && is_null) {
        d = std::numeric_limits<double>::infinity();
      } else if (ok) {
        ok = cur.read_f64(d);
      }
      node.emplace<Expr::Number>(d);
      return ok;
    }
    case Expr::Kind::Text: return cur.read_string(node.emplace<Expr::Text>().value);
    case Expr::Kind::Bool: return cur.read_bool(node.emplace<Expr::Bool>().value);
    case Expr::Kind::Ref: return json::read_record(cur, node.emplace<Expr::Ref>().ref);
    case Expr::Kind::CrossSheetRef: return json::read_record(cur, *node.emplace<Expr::CrossSheetRef>().data);
    case Expr::Kind::Range: return json::read_record(cur, node.emplace<Expr::Range>());
    case Expr::Kind::StructuredRef: return json::read_record(cur, node.emplace<Expr::StructuredRef>());
    case Expr::Kind::Call: return read_call(cur, node.emplace<Expr::Call>());
    case Expr::Kind::DotCall: return read_call(cur, node.emplace<Expr::DotCall>());
    case Expr::Kind::ScopedCall: return read_call(cur, node.emplace<Expr::ScopedCall>());
    case Expr::Kind::Unary:
    case Expr::Kind::Binary: break;
  }
  return false;
}

namespace {

// An operator's record being read by the work list of read_expr_in_place: it
// reads as the record reader would (object form with members in any order,
// unknown members skipped, a repeated or missing one refused; or the array
// form by position), but hands each operand back to the work list instead of
// reading it by recursion.
class OperatorRecord {
 public:
  // The two containers an operator opens: the variant's and the record's.
  static constexpr int kLevels = 2;

  // Reads the record's opening bracket; `out` holds the fresh operator node.
  // None when the cursor failed.
  static std::optional<OperatorRecord> open(json::Cursor& cur, Expr& out, Expr::Kind kind) {
    const bool unary = kind == Expr::Kind::Unary;
    if (unary) {
      out.node.emplace<Expr::Unary>();
    } else {
      out.node.emplace<Expr::Binary>();
    }
    const std::string_view name = unary ? "Expr::Unary" : "Expr::Binary";
    const int c = cur.peek_byte();
    const bool entered = c == '{'   ? cur.enter_object()
                         : c == '[' ? cur.enter_array()
                                    : cur.invalid_type(json::struct_expecting(name, true));
    if (!entered) return std::nullopt;
    return OperatorRecord(out, unary, c == '[');
  }

  // Reads on until an operand is due (`operand` set to where it goes) or the
  // record is closed (`operand` null).
  bool step(json::Cursor& cur, Expr*& operand) {
    operand = nullptr;
    return array_form_ ? step_elements(cur, operand) : step_members(cur, operand);
  }

 private:
  OperatorRecord(Expr& node, bool unary, bool array_form) : node_(&node), unary_(unary), array_form_(array_form) {}

  std::span<const std::string_view> fields() const {
    static constexpr std::string_view kUnary[] = {"op", "arg"};
    static constexpr std::string_view kBinary[] = {"op", "lhs", "rhs"};
    return unary_ ? std::span<const std::string_view>(kUnary) : std::span<const std::string_view>(kBinary);
  }
  // Field 0 is the operator, read here; the others are operands.
  bool read_op(json::Cursor& cur) {
    if (unary_) return json::read(cur, std::get<Expr::Unary>(node_->node).op);
    return json::read(cur, std::get<Expr::Binary>(node_->node).op);
  }
  Expr* operand_at(std::size_t field) {
    if (unary_) return std::get<Expr::Unary>(node_->node).arg.get();
    auto& b = std::get<Expr::Binary>(node_->node);
    return field == 1 ? b.lhs.get() : b.rhs.get();
  }

  bool step_members(json::Cursor& cur, Expr*& operand) {
    const auto names = fields();
    std::string_view key;
    for (;;) {
      const json::Next n = cur.next_key(first_, key);
      if (n == json::Next::Fail) return false;
      if (n == json::Next::End) {
        for (std::size_t i = 0; i < names.size(); ++i) {
          if ((seen_ & (1U << i)) == 0) return cur.missing_field(names[i]);
        }
        return true;
      }
      const auto at = std::find(names.begin(), names.end(), key);
      if (at == names.end()) {
        if (!cur.colon() || !cur.skip_value()) return false;
        continue;
      }
      const auto field = static_cast<std::size_t>(at - names.begin());
      if ((seen_ & (1U << field)) != 0) return cur.duplicate_field(key);
      seen_ |= 1U << field;
      if (!cur.colon()) return false;
      if (field != 0) {
        operand = operand_at(field);
        return true;
      }
      if (!read_op(cur)) return false;
    }
  }

  bool step_elements(json::Cursor& cur, Expr*& operand) {
    const auto names = fields();
    const std::string_view name = unary_ ? "Expr::Unary" : "Expr::Binary";
    while (taken_ < names.size()) {
      const json::Next n = cur.next_element(first_);
      if (n == json::Next::Fail) return false;
      if (n == json::Next::End) {
        return cur.invalid_length(taken_, json::struct_length_expecting(name, true, names.size()));
      }
      const std::size_t field = taken_++;
      if (field != 0) {
        operand = operand_at(field);
        return true;
      }
      if (!read_op(cur)) return false;
    }
    return cur.end_array(names.size());
  }

  Expr* node_;
  bool unary_;
  bool array_form_;
  bool first_ = true;
  unsigned seen_ = 0;
  std::size_t taken_ = 0;
};

}  // namespace

// Operator chains (a sum of many terms, a run of signs) nest as deep as they
// are long, so they are read with a work list, and their levels do not count
// against the reader's nesting limit: a formula the parser takes keeps its
// stored tree. What is read by recursion stays bounded: a call's arguments
// by the parser's nesting, a leaf's record by the JSON limit.
static bool read_expr_in_place(json::Cursor& cur, Expr& out) {
  std::vector<OperatorRecord> open;
  Expr* target = &out;
  for (;;) {
    std::size_t index = 0;
    if (!read_keyed_head(cur, kExprVariants, kExprNewtype, index)) return false;
    const auto kind = static_cast<Expr::Kind>(index);
    // Whether the innermost open operator is read on after an operand of its
    // (its levels lent) rather than just opened.
    bool back_from_operand = true;
    if (kind == Expr::Kind::Unary || kind == Expr::Kind::Binary) {
      auto record = OperatorRecord::open(cur, *target, kind);
      if (!record) return false;
      open.push_back(*record);
      back_from_operand = false;
    } else if (!read_leaf(cur, *target, kind) || !json::read_variant_tail(cur)) {
      return false;
    }
    // Read on in the innermost open operator until it wants an operand, or
    // close it and go on in the one around it.
    for (;;) {
      if (open.empty()) return true;
      if (back_from_operand) cur.take_depth(OperatorRecord::kLevels);
      Expr* operand = nullptr;
      if (!open.back().step(cur, operand)) return false;
      if (operand != nullptr) {
        cur.lend_depth(OperatorRecord::kLevels);
        target = operand;
        break;
      }
      open.pop_back();
      if (!json::read_variant_tail(cur)) return false;
      back_from_operand = true;
    }
  }
}

}  // namespace qw::cascade::lang
