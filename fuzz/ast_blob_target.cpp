#include <cstdint>
#include <string>

#include "cascade/lang/ast_blob.hpp"
#include "cascade/lang/printer.hpp"
#include "fuzz/sheets.hpp"
#include "fuzz/targets.hpp"

namespace qw::fuzz {

namespace lang = cascade::lang;

Failure ast_blob_target(std::span<const std::uint8_t> input) {
  auto tree = lang::decode_ast_blob(input);
  if (!tree) return std::nullopt;
  const std::string blob = lang::encode_ast_blob(*tree);
  auto again = lang::decode_ast_blob(blob);
  if (!again) return "re-encoded blob does not decode: " + excerpt(blob);
  if (!(*again == *tree)) return "re-encoded blob decodes to another tree: " + excerpt(blob);
  if (lang::encode_ast_blob(*again) != blob) return "encoding is not stable: " + excerpt(blob);
  (void)lang::print_expr(*tree, sheets().print);
  return std::nullopt;
}

}  // namespace qw::fuzz
