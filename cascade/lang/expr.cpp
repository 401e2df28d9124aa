#include "cascade/lang/expr.hpp"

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

Expr::~Expr() {
  if (!has_expr_children()) return;
  // Flatten the subtree onto a work list so deep chains never recurse.
  std::vector<Expr> pending;
  take_children(pending);
  while (!pending.empty()) {
    Expr e = std::move(pending.back());
    pending.pop_back();
    e.take_children(pending);
  }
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

}  // namespace qw::cascade::lang
