#include "cascade/record_ops/inverse.hpp"

#include "base/json/struct_variant.hpp"

namespace qw::cascade::record_ops {

namespace inverse {

void write_json(std::string& out, const InverseOp& op) { json::write_struct_variant(out, op); }

bool read_json(json::Cursor& cur, InverseOp& out) { return json::read_struct_variant(cur, out); }

}  // namespace inverse

namespace {

// One forward pass that stops at the first error in document order, nesting
// beyond the limit included: a deep part after an earlier fault does not
// take that fault's place.
template <class T>
std::expected<T, json::Error> read_stored(std::string_view text) {
  json::Cursor cur(text, json::Mode::Text);
  T v{};
  if (json::read(cur, v) && cur.finish()) return v;
  return std::unexpected(cur.take_error());
}

}  // namespace

std::expected<InverseOp, json::Error> inverse_op_from_json(std::string_view text) {
  return read_stored<InverseOp>(text);
}

std::expected<std::vector<InverseOp>, json::Error> inverse_ops_from_json(std::string_view text) {
  return read_stored<std::vector<InverseOp>>(text);
}

std::string inverse_op_to_json(const InverseOp& op) { return json::to_string(op); }

}  // namespace qw::cascade::record_ops
