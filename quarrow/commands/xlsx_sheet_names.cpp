#include "quarrow/commands/xlsx_sheet_names.hpp"

#include <cstdint>
#include <unordered_map>
#include <unordered_set>

#include "base/ascii.hpp"
#include "base/unicode.hpp"
#include "cascade/lang/names.hpp"
#include "quarrow/commands/xlsx_workbook.hpp"

namespace qw::app::commands {
namespace {

namespace lang = cascade::lang;

// Unicode characters of `s` (UTF-8), and its first `n` of them.
std::size_t xlsx_name_chars(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < s.size(); ++n) (void)base::unicode::next_code_point(s, pos);
  return n;
}

std::string xlsx_name_prefix(std::string_view s, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < s.size(); ++i) (void)base::unicode::next_code_point(s, pos);
  return std::string(s.substr(0, pos));
}

std::string_view strip_sheet_name_apostrophes(std::string_view s) {
  while (!s.empty() && s.front() == '\'') s.remove_prefix(1);
  while (!s.empty() && s.back() == '\'') s.remove_suffix(1);
  return s;
}

// `base` with the first suffix "_n", n counted on from `n`, whose name is not
// taken (compared by sheet key), the base cut so the whole fits a sheet
// name; `n` is left at the suffix used.
std::string first_free_suffixed(std::string_view base, std::uint64_t& n,
                                const std::unordered_set<std::string>& taken) {
  for (;;) {
    ++n;
    // Appended, not built with operator+ on a temporary: g++ 12 falsely
    // reports an overlap (-Wrestrict) in that form.
    std::string suffix(1, '_');
    suffix += std::to_string(n);
    std::string name = xlsx_name_prefix(base, kXlsxSheetNameMax - suffix.size());
    name += suffix;
    if (!taken.contains(lang::sheet_key(name))) return name;
  }
}

}  // namespace

std::string replace_xlsx_forbidden_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t at = pos;
    const char32_t c = base::unicode::next_code_point(text, pos);
    // A character XML cannot carry (a control character, NUL, U+FFFE) would
    // cut the name or break the file's XML, and an ill-formed sequence too;
    // names made before they were refused may hold one.
    const bool ill_formed = !base::unicode::is_valid_utf8(text.substr(at, pos - at));
    if (ill_formed || !xml_char_allowed(c) || c == 0x7F || c == '*' || c == '/' || c == ':' || c == '?' || c == '[' ||
        c == '\\' || c == ']') {
      out += '_';
    } else {
      out.append(text.substr(at, pos - at));
    }
  }
  return out;
}

std::string sanitize_xlsx_sheet_name(std::string_view name) {
  const std::string replaced = replace_xlsx_forbidden_chars(name);
  const std::string_view stripped = strip_sheet_name_apostrophes(replaced);
  if (stripped.empty()) return "Sheet";
  if (base::ascii_iequals(stripped, "history")) return "History_";
  if (xlsx_name_chars(stripped) <= kXlsxSheetNameMax) return std::string(stripped);
  // A cut may end in an apostrophe, which a sheet name may not.
  return std::string(strip_sheet_name_apostrophes(xlsx_name_prefix(stripped, kXlsxSheetNameMax)));
}

lang::NameMap assign_unique_sheet_names(std::span<const db::Worksheet> sheets,
                                        std::span<const std::string> requested_ids) {
  lang::NameMap names;
  std::unordered_map<std::string_view, const db::Worksheet*> by_id;
  for (const db::Worksheet& w : sheets) {
    by_id.insert_or_assign(w.id, &w);
    names.insert_or_assign(w.id, sanitize_xlsx_sheet_name(w.name));
  }
  std::unordered_set<std::string> taken;                // sheet keys of the names given so far
  std::unordered_map<std::string, std::uint64_t> counts;  // per sheet key of a base
  for (const std::string& id : requested_ids) {
    const auto sheet = by_id.find(id);
    if (sheet == by_id.end()) continue;
    std::string base = sanitize_xlsx_sheet_name(sheet->second->name);
    std::string key = lang::sheet_key(base);
    std::string name;
    if (!taken.contains(key)) {
      counts[key] = 1;
      name = std::move(base);
    } else {
      name = first_free_suffixed(base, counts[key], taken);
    }
    // A suffixed name counts as a base of its own: "A", "A", "A_2" gives
    // "A", "A_2", "A_2_2".
    std::string name_key = lang::sheet_key(name);
    counts.try_emplace(name_key, 1);
    taken.insert(std::move(name_key));
    names.insert_or_assign(id, std::move(name));
  }
  // A sheet left out keeps its name in the formulas that reach into it, but
  // never one the workbook holds (its sanitized name, or a variant in case
  // only, may be an exported sheet's): such a reference would read the wrong
  // sheet. It takes the next free suffix, and is then taken itself.
  const std::unordered_set<std::string_view> requested(requested_ids.begin(), requested_ids.end());
  for (const db::Worksheet& w : sheets) {
    if (requested.contains(w.id)) continue;
    std::string name = names.at(w.id);
    std::string key = lang::sheet_key(name);
    if (taken.contains(key)) {
      name = first_free_suffixed(name, counts[key], taken);
      key = lang::sheet_key(name);
      names.insert_or_assign(w.id, name);
    }
    counts.try_emplace(key, 1);
    taken.insert(std::move(key));
  }
  return names;
}

}  // namespace qw::app::commands
