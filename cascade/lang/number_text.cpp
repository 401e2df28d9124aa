#include "cascade/lang/number_text.hpp"

#include "base/decimal.hpp"

namespace qw::cascade::lang {

void append_number(std::string& out, double value) { base::append_shortest(out, value, base::kPlainNumberLayout); }

std::string format_number(double value) {
  std::string out;
  append_number(out, value);
  return out;
}

}  // namespace qw::cascade::lang
