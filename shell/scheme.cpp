#include "shell/scheme.hpp"

#include "base/ascii.hpp"

namespace qw::shell {

const std::string* find_scheme_header(const std::vector<SchemeHeader>& headers, std::string_view name) {
  for (const SchemeHeader& h : headers) {
    if (base::ascii_iequals(h.first, name)) return &h.second;
  }
  return nullptr;
}

std::vector<std::uint8_t> scheme_body(std::string_view text) { return {text.begin(), text.end()}; }

}  // namespace qw::shell
