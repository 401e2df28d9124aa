// A typed record as the generic value a tool answers with.
#pragma once

#include <utility>

#include "base/json/declare.hpp"
#include "base/try.hpp"
#include "quarrow/error.hpp"
#include "quarrow/mcp/tool_args.hpp"

namespace qw::app::mcp {

// The record's JSON as a generic value; a value that does not read back is
// the payload error. Text that is not UTF-8 comes out with U+FFFD in place of
// each ill-formed sequence and no error, so a read whose records carry stored
// text refuses such text before it gets here (check_stored_raw_utf8 for cells).
template <class T>
QwResult<base::json::Value> record_value(const T& record) {
  QW_ASSIGN_OR_RETURN(auto value, base::json::parse(base::json::to_string(record)), read_payload_error(_));
  return value;
}

}  // namespace qw::app::mcp
