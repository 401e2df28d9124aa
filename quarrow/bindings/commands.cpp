/*
 * Turns the rows of a command table into binding descriptions. Calling the type function of a key
 * or result both describes the type and receives the shared collection, so the walk over the rows
 * also fills it.
 */
#include "quarrow/bindings/commands.hpp"

#include "base/bindings/describe.hpp"
#include "quarrow/error.hpp"

namespace qw::app::bindings {

namespace bb = base::bindings;

std::string snake_case(std::string_view camel) {
  std::string out;
  out.reserve(camel.size() + 4);
  for (char ch : camel) {
    // Each capital is treated alone, so "sheetID" would become "sheet_i_d" and a leading capital
    // would give a leading underscore. Digits get no separator: "page2Id" becomes "page2_id".
    if (ch >= 'A' && ch <= 'Z') {
      out.push_back('_');
      out.push_back(static_cast<char>(ch - 'A' + 'a'));
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

std::vector<bb::CommandDesc> describe_commands(bb::TypeCollection& c, std::span<const dispatch::CommandEntry> table) {
  std::vector<bb::CommandDesc> out;
  out.reserve(table.size());
  for (const dispatch::CommandEntry& row : table) {
    bb::CommandDesc d;
    d.name = std::string(row.name);
    d.is_async = row.mode == dispatch::Mode::Async;
    d.doc = std::string(row.doc);
    d.params.reserve(row.keys.size());
    for (const dispatch::ArgKey& key : row.keys) d.params.push_back({snake_case(key.key), key.type(c)});
    if (row.result.plain) {
      d.result = bb::CommandDesc::Result::Plain;
      d.ok = row.result.type(c);
    } else {
      d.result = bb::CommandDesc::Result::OkOrError;
      d.ok = row.result.type(c);
      d.error = bb::register_type<CommandError>(c);
    }
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace qw::app::bindings
