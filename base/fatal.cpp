/*
 * Raises FatalError out of line; the default location is captured at the call.
 */
#include "base/fatal.hpp"

namespace qw::base {

void fatal(std::string message, std::source_location where) { throw FatalError(message, where); }

}  // namespace qw::base
