#include "cascade/record_ops/inverse.hpp"

#include "base/json/struct_variant.hpp"

namespace qw::cascade::record_ops {

namespace inverse {

void write_json(std::string& out, const InverseOp& op) { json::write_struct_variant(out, op); }

bool read_json(json::Cursor& cur, InverseOp& out) { return json::read_struct_variant(cur, out); }

}  // namespace inverse

std::expected<InverseOp, json::Error> inverse_op_from_json(std::string_view text) {
  return json::from_text<InverseOp>(text);
}

std::expected<std::vector<InverseOp>, json::Error> inverse_ops_from_json(std::string_view text) {
  return json::from_text<std::vector<InverseOp>>(text);
}

std::string inverse_op_to_json(const InverseOp& op) { return json::to_string(op); }

}  // namespace qw::cascade::record_ops
