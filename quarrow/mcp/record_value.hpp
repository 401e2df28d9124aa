// A typed record as the generic value a tool answers with.
#pragma once

#include <utility>

#include "base/json/declare.hpp"
#include "quarrow/error.hpp"
#include "quarrow/mcp/tool_args.hpp"

namespace qw::app::mcp {

// The record's JSON as a generic value; a value that does not read back is
// the payload error. Text that is not UTF-8 comes out with U+FFFD in place of
// each ill-formed sequence and no error, so a read whose records carry stored
// text refuses such text before it gets here (check_stored_raw_utf8 for cells).
template <class T>
QwResult<base::json::Value> record_value(const T& record) {
  auto value = base::json::parse(base::json::to_string(record));
  if (!value) return std::unexpected(read_payload_error(value.error()));
  return std::move(*value);
}

}  // namespace qw::app::mcp
