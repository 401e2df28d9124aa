#include "quarrow/types/changeset_inverse.hpp"

#include "base/json/struct_variant.hpp"
#include "base/json/two_level.hpp"

namespace qw::app {

namespace side {

void write_json(std::string& out, const SideInverse& v) { json::write_struct_variant(out, v); }

bool read_json(json::Cursor& cur, SideInverse& out) { return json::read_struct_variant(cur, out); }

}  // namespace side

std::expected<std::vector<OpInverse>, json::Error> parse_changeset_inverses(std::string_view text) {
  return json::from_text<std::vector<OpInverse>>(text);
}

void write_op_inverse(std::string& out, const OpInverse& op) { json::write_record_omitting_absent(out, op); }

std::string changeset_inverses_to_json(const std::vector<OpInverse>& inverses) {
  std::string out = "[";
  for (const OpInverse& op : inverses) {
    if (out.size() > 1) out.push_back(',');
    write_op_inverse(out, op);
  }
  out.push_back(']');
  return out;
}

}  // namespace qw::app
