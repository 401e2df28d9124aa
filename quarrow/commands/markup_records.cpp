/*
 * Reads a markup change from JSON, as an object or as an array, and instantiates the reply
 * writers. The reader first finds the tag, then hands the cursor to the reader of that variant,
 * which takes the fields by key or by position. The `first` flag travels with the cursor through
 * these steps, so that the later ones go on where the tag was left.
 */
#include "quarrow/commands/markup_records.hpp"

#include <span>
#include <tuple>
#include <type_traits>

#include "base/json/codec.hpp"

namespace qw::app::commands {

namespace markup_change_reading {

constexpr std::string_view kExpecting = "internally tagged enum MarkupChange";

// The fields of variant V after the tag of the array form, by position;
// surplus elements are counted with the fields in front of them, as a
// buffered sequence reports them.
template <class V>
bool read_elements(json::Cursor& cur, bool& first, MarkupChange::Variant& out) {
  constexpr auto& d = json::record_of<V>;
  constexpr std::size_t n = std::remove_cvref_t<decltype(d)>::size;
  // Filled locally and moved out at the end, so a half-read variant never reaches `out`.
  V v{};
  bool ok = true;
  std::size_t i = 0;
  json::apply(
      [&](const auto&... f) {
        (void)((ok = [&] {
                 const json::Next step = cur.next_element(first);
                 if (step == json::Next::Fail) return false;
                 // `i` counts the fields without the tag: ["delete","m1"] ends with i = 1 where
                 // two fields are needed.
                 if (step == json::Next::End)
                   return cur.invalid_length(i, json::struct_length_expecting(d.name, true, n));
                 ++i;
                 return json::read(cur, v.*(f.member));
               }()) &&
               ...);
      },
      d.fields);
  if (!ok) return false;
  std::size_t surplus = 0;
  if (!cur.skip_rest(first, surplus)) return false;
  // For ["delete","m1","h1","x"] n is 2 and surplus 1, so length 3 is reported against "2 elements
  // in sequence".
  if (surplus > 0) {
    return cur.invalid_length(n + surplus, n == 1 ? std::string("1 element in sequence")
                                                  : std::to_string(n) + " elements in sequence");
  }
  out = std::move(v);
  return true;
}

template <class V>
bool read_variant(json::Cursor& cur, bool object_form, bool& first, MarkupChange::Variant& out) {
  if (object_form) return json::read_internal_tag_fields<V>(cur, "kind", true, first, out);
  return read_elements<V>(cur, first, out);
}

}  // namespace markup_change_reading

bool read_json(json::Cursor& cur, MarkupChange& out) {
  namespace r = markup_change_reading;
  // An empty array lacks its tag like an object without `kind`.
  if (cur.peek_byte() == '[') {
    // The probe only looks for a first element, with a flag of its own; the reset lets the tag
    // reader enter the array afresh.
    const json::Cursor::Mark start = cur.mark();
    bool probe_first = true;
    if (!cur.enter_array()) return false;
    const json::Next step = cur.next_element(probe_first);
    if (step == json::Next::Fail) return false;
    if (step == json::Next::End) return cur.missing_field("kind");
    cur.reset(start);
  }
  std::size_t index = 0;
  bool first = true;
  bool object_form = false;
  if (!json::read_internal_tag_head(cur, "kind", std::span<const std::string_view>(kMarkupChangeKinds),
                                    r::kExpecting, index, object_form, first)) {
    return false;
  }
  MarkupChange::Variant v;
  bool ok = false;
  switch (index) {
    case 0: ok = r::read_variant<MarkupChange::Save>(cur, object_form, first, v); break;
    case 1: ok = r::read_variant<MarkupChange::Delete>(cur, object_form, first, v); break;
    // Index 2. A fourth variant needs its own case above, or it would be read as a bulk push.
    default: ok = r::read_variant<MarkupChange::BulkMeasurements>(cur, object_form, first, v); break;
  }
  if (!ok) return false;
  out.v = std::move(v);
  return true;
}

}  // namespace qw::app::commands

// The writers that markup_records.hpp leaves to this file.
namespace qw::base::json {
// Each line answers an `extern template` in the header; without it, files that call that writer
// would not link.
template void write(std::string&, const app::commands::MarkupChangeResponse&);
template void write(std::string&, const app::commands::MarkupMeasure&);
template void write(std::string&, const app::commands::MarkupMeasures&);
template void write(std::string&, const app::commands::MeasurementEntry&);
template void write(std::string&, const app::commands::PageScaleWriteReceipt&);
template void write(std::string&, const app::commands::ReconvertResponse&);
template void write(std::string&, const app::commands::RelabeledOverride&);
}  // namespace qw::base::json
