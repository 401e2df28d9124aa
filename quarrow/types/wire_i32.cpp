/*
 * Writes the value as a JSON integer, narrowed by WireI32::wire first.
 */
#include "quarrow/types/wire_i32.hpp"

#include "base/json/write.hpp"

namespace qw::app {

void write_json(std::string& out, WireI32 v) { base::json::write_int(out, v.wire()); }

}  // namespace qw::app
