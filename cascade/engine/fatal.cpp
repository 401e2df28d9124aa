/*
 * Raises engine fatal errors by throwing the message as an exception.
 */
#include "cascade/engine/fatal.hpp"

namespace qw::cascade::engine {

void fatal(std::string message) { throw FatalError(message); }

}  // namespace qw::cascade::engine
