#include <cstdint>
#include <string>
#include <string_view>

#include "cascade/lang/ast_blob.hpp"
#include "cascade/lang/expr.hpp"
#include "cascade/lang/parser.hpp"
#include "cascade/lang/printer.hpp"
#include "fuzz/sheets.hpp"
#include "fuzz/targets.hpp"

namespace qw::fuzz {

namespace lang = cascade::lang;

Failure formula_target(std::span<const std::uint8_t> input) {
  const Sheets& s = sheets();
  const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
  auto tree = lang::parse_formula(text, s.parse);
  if (!tree) return std::nullopt;

  const std::string printed = lang::print_expr(*tree, s.print);
  auto again = lang::parse_formula(printed, s.parse);
  if (!again) {
    return "printed text does not parse: " + excerpt(text) + " -> " + excerpt(printed) + ": " +
           again.error().message();
  }
  if (!(*again == *tree)) return "printed text parses to another tree: " + excerpt(text) + " -> " + excerpt(printed);
  if (lang::print_expr(*again, s.print) != printed) return "printing is not stable: " + excerpt(printed);

  // Every tree the parser makes is stored in a form its reader reads.
  const std::string blob = lang::encode_ast_blob(*tree);
  auto decoded = lang::decode_ast_blob(blob);
  if (!decoded) return "blob does not decode: " + excerpt(text) + ": " + decoded.error().message;
  if (!(*decoded == *tree)) return "blob decodes to another tree: " + excerpt(text);
  if (lang::encode_ast_blob(*decoded) != blob) return "blob re-encodes differently: " + excerpt(text);

  lang::Expr copy = *tree;
  if (!(copy == *tree)) return "a copy compares unequal: " + excerpt(text);

  // Deltas from the text itself, so every input tries other shifts.
  std::uint32_t h = 2166136261u;
  for (unsigned char c : text) h = (h ^ c) * 16777619u;
  const auto dr = static_cast<std::int32_t>(h % 9) - 4;
  const auto dc = static_cast<std::int32_t>((h / 9) % 5) - 2;
  lang::shift_expr_refs(copy, s.home, s.layouts, dr, dc);
  const std::string shifted = lang::print_expr(copy, s.print);
  // An unbound position shifted back inside the sheet reads back bound, so
  // the trees may differ; the text, which is what a fill stores, may not.
  if (auto back = lang::parse_formula(shifted, s.parse); back && lang::print_expr(*back, s.print) != shifted) {
    return "shifted text prints differently once parsed: " + excerpt(text) + " -> " + excerpt(shifted);
  }
  return std::nullopt;
}

}  // namespace qw::fuzz
