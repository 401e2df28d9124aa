// Change-set commands from a JSON array text, each parsed as the tool does.
#pragma once

#include <gtest/gtest.h>

#include <string_view>
#include <utility>
#include <vector>

#include "base/json/value.hpp"
#include "quarrow/mcp/changeset_commands.hpp"

namespace qw::test_support {

inline std::vector<app::mcp::ChangesetCommand> changeset_commands_of(std::string_view array_text) {
  auto v = base::json::parse(array_text);
  EXPECT_TRUE(v) << array_text;
  std::vector<app::mcp::ChangesetCommand> out;
  if (!v) return out;
  for (std::size_t i = 0; i < v->as_array().size(); ++i) {
    auto c = app::mcp::parse_changeset_command(v->as_array()[i], i);
    EXPECT_TRUE(c) << c.error().message();
    if (c) out.push_back(std::move(*c));
  }
  return out;
}

}  // namespace qw::test_support
