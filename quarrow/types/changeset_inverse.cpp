#include "quarrow/types/changeset_inverse.hpp"

#include "base/json/struct_variant.hpp"

namespace qw::app {

namespace side {

void write_json(std::string& out, const SideInverse& v) { json::write_struct_variant(out, v); }

bool read_json(json::Cursor& cur, SideInverse& out) { return json::read_struct_variant(cur, out); }

}  // namespace side

std::expected<std::vector<OpInverse>, json::Error> parse_changeset_inverses(std::string_view text) {
  return json::from_text<std::vector<OpInverse>>(text);
}

std::string changeset_inverses_to_json(const std::vector<OpInverse>& inverses) { return json::to_string(inverses); }

}  // namespace qw::app
