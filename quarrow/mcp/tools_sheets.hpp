// The stored content of one custom worksheet for an agent: the whole sheet
// (`worksheets.read`) or the rows whose cell in one column holds a raw text
// (`worksheets.query`). Raw texts only; live sheets are refused.
#pragma once

#include <string>

#include "base/json/value.hpp"
#include "quarrow/error.hpp"

namespace qw::app::mcp {

[[nodiscard]] QwResult<base::json::Value> worksheets_read(const std::string& project_path, std::string sheet_id);
[[nodiscard]] QwResult<base::json::Value> worksheets_query(const std::string& project_path, std::string sheet_id,
                                                           std::string col_id, std::string raw);

}  // namespace qw::app::mcp
