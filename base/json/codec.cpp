/*
 * Holds the parts of the JSON codec that do not depend on the type being read: message texts, the
 * heads and tails of tagged unions, and member look-ahead. The readers share one Cursor, which
 * carries both the position and the failure, so a false result is passed straight up. Where a tag
 * may follow other members, they mark a place, scan ahead and reset to it. The explicit
 * instantiations then compile the templates for common types once, and the last function picks
 * which error a failed text read reports.
 */
#include "base/json/codec.hpp"

namespace qw::base::json {

std::string struct_expecting(std::string_view name, bool is_variant) {
  std::string s(is_variant ? "struct variant " : "struct ");
  s.append(name);
  return s;
}

std::string struct_length_expecting(std::string_view name, bool is_variant, std::size_t n) {
  std::string s = struct_expecting(name, is_variant);
  s.append(" with ");
  write_u64(s, n);
  // Only 1 takes the singular, so zero gives "with 0 elements".
  s.append(n == 1 ? " element" : " elements");
  return s;
}

namespace {

// Equality of short names without a library call.
inline bool same_name(std::string_view a, std::string_view b) {
  // Equal sizes are required first, since the loop indexes both names with the bounds of a.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// The index found is a position in `names`, which callers use for parallel tables such as the enum
// values in read_enum, so both must keep the same order. With no match, index is left unchanged
// and the cursor is failed with the list of names.
bool match_name(Cursor& cur, std::string_view s, std::span<const std::string_view> names, std::size_t& index) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (same_name(names[i], s)) {
      index = i;
      return true;
    }
  }
  return cur.unknown_variant(s, names);
}

}  // namespace

bool read_variant_tag(Cursor& cur, std::span<const std::string_view> names, std::size_t& index) {
  std::string_view s;
  return cur.read_str(s, "variant identifier") && match_name(cur, s, names, index);
}

bool read_internal_tag_head(Cursor& cur, std::string_view tag, std::span<const std::string_view> names,
                            std::string_view expecting, std::size_t& index, bool& object_form, bool& first) {
  const int c = cur.peek_byte();
  first = true;
  object_form = c == '{';
  if (object_form) {
    if (!cur.enter_object()) return false;
    // Taken just after the '{', so it marks the first member whatever the position of the tag.
    const Cursor::Mark members = cur.mark();
    Cursor::Mark tag_at{};
    bool found = false;
    if (!find_member(cur, tag, tag_at, found)) return false;
    // The search has consumed the object by now, so the error is reported from its end.
    if (!found) return cur.missing_field(tag);
    cur.reset(tag_at);
    if (!read_variant_tag(cur, names, index)) return false;
    // Goes back to the first member, because fields may stand before the tag: in {"a":1,"t":"X"}
    // with tag t, "a" would otherwise be lost. The tag is then met a second time, which is why the
    // field reader must be told to skip it.
    cur.reset(members);
    return true;
  }
  if (c == '[') {
    if (!cur.enter_array()) return false;
    // The caller passes the same `first` on to the element reader, which then continues after the
    // tag instead of expecting the start of an array.
    const Next n = cur.next_element(first);
    if (n == Next::Fail) return false;
    if (n == Next::End) return cur.invalid_length(0, expecting);
    return read_variant_tag(cur, names, index);
  }
  return cur.invalid_type(expecting);
}

bool read_variant_head(Cursor& cur, std::span<const std::string_view> names, std::size_t& index,
                       VariantForm& form) {
  const int c = cur.peek_byte();
  if (c == '"') {
    form = VariantForm::Bare;
    return read_variant_tag(cur, names, index);
  }
  if (c == '{') {
    // The members are counted before any name is looked up, so {} and {"A":1,"B":2} fail for their
    // shape even if a name is unknown. In text mode a second member is only noticed by
    // read_variant_tail, after the body.
    if (cur.mode() == Mode::Value) {
      // A generic object holds a variant only as its single member.
      const Cursor::Mark start = cur.mark();
      if (!cur.enter_object()) return false;
      bool first = true;
      std::string_view key;
      std::size_t members = 0;
      for (;;) {
        const Next n = cur.next_key(first, key);
        if (n == Next::End) break;
        if (n == Next::Fail || !cur.colon() || !cur.skip_value()) return false;
        ++members;
      }
      if (members != 1) return cur.fail("invalid value: map, expected map with a single key");
      // Back in front of the '{', so both modes enter the object through the same call below.
      cur.reset(start);
    }
    if (!cur.enter_object()) return false;
    form = VariantForm::Keyed;
    // The key is read as an ordinary string value, so a bare name and a keyed name go through the
    // same check.
    return read_variant_tag(cur, names, index) && cur.colon();
  }
  if (c < 0) return cur.fail_at_next("EOF while parsing a value");
  if (cur.mode() == Mode::Value) return cur.invalid_type("string or map");
  return cur.fail_at_next("expected value");
}

bool read_variant_tail(Cursor& cur) {
  const int c = cur.peek_byte();
  if (c == '}') {
    // One member has already been read, hence first is false; with '}' known to be next, next_key
    // can only close the object.
    bool first = false;
    std::string_view key;
    return cur.next_key(first, key) == Next::End;
  }
  return cur.fail(c < 0 ? "EOF while parsing an object" : "expected value");
}

// The result tells only whether the scan went well; `found` tells whether the key was there. A
// caller must test both, since an absent key also returns true.
bool find_member(Cursor& cur, std::string_view key, Cursor::Mark& value_at, bool& found) {
  const Cursor::Mark start = cur.mark();
  found = false;
  bool first = true;
  std::string_view k;
  for (;;) {
    const Next n = cur.next_key(first, k);
    if (n == Next::End) break;
    if (n == Next::Fail) return false;
    if (k == key) {
      // Text mode keeps scanning after a hit for the sake of this check, so the whole object is
      // walked even when the key comes first.
      if (found) return cur.duplicate_field(key);
      found = true;
      if (!cur.colon()) return false;
      value_at = cur.mark();
      if (!cur.skip_value()) return false;
      if (cur.mode() == Mode::Value) break;  // keys are unique there
      continue;
    }
    if (!cur.colon() || !cur.skip_value()) return false;
  }
  // The cursor is past the '}' after a full scan, or in the middle of the object after the early
  // break; the reset covers both.
  if (found) cur.reset(start);
  return true;
}

// Suits a variant without fields after read_internal_tag_head: the cursor is at the first member
// again, and the tag is skipped along with the rest.
bool skip_members(Cursor& cur) {
  bool first = true;
  std::string_view key;
  for (;;) {
    const Next n = cur.next_key(first, key);
    if (n == Next::End) return true;
    if (n == Next::Fail || !cur.colon() || !cur.skip_value()) return false;
  }
}

// The plain members' readers and writers that declare.hpp declares extern.
template void write(std::string&, const bool&);
// Extern declarations stop other files from instantiating these, so removing a line here while its
// declaration stays can leave callers with unresolved symbols at link time.
template bool read(Cursor&, bool&);
template void write(std::string&, const std::int32_t&);
template bool read(Cursor&, std::int32_t&);
template void write(std::string&, const std::uint32_t&);
template bool read(Cursor&, std::uint32_t&);
template void write(std::string&, const std::int64_t&);
template bool read(Cursor&, std::int64_t&);
template void write(std::string&, const std::uint64_t&);
template bool read(Cursor&, std::uint64_t&);
template void write(std::string&, const double&);
template bool read(Cursor&, double&);
template void write(std::string&, const std::string&);
template bool read(Cursor&, std::string&);
template void write(std::string&, const std::optional<bool>&);
template bool read(Cursor&, std::optional<bool>&);
template void write(std::string&, const std::optional<std::int32_t>&);
template bool read(Cursor&, std::optional<std::int32_t>&);
template void write(std::string&, const std::optional<std::uint32_t>&);
template bool read(Cursor&, std::optional<std::uint32_t>&);
template void write(std::string&, const std::optional<std::int64_t>&);
template bool read(Cursor&, std::optional<std::int64_t>&);
template void write(std::string&, const std::optional<double>&);
template bool read(Cursor&, std::optional<double>&);
template void write(std::string&, const std::optional<std::string>&);
template bool read(Cursor&, std::optional<std::string>&);
template void write(std::string&, const std::vector<std::string>&);
// Elements are appended without clearing `out`, so it must start empty, as the fresh T{} in
// from_text and from_value does.
template bool read(Cursor&, std::vector<std::string>&);
// Bytes travel as an array of numbers, such as [1,255]; an element of 256 is rejected as out of
// range for u8.
template void write(std::string&, const std::vector<std::uint8_t>&);
template bool read(Cursor&, std::vector<std::uint8_t>&);
template void write(std::string&, const std::vector<std::uint32_t>&);
template bool read(Cursor&, std::vector<std::uint32_t>&);
template void write(std::string&, const Value&);
template bool read(Cursor&, Value&);
template std::expected<std::vector<std::string>, Error> from_text<std::vector<std::string>>(std::string_view);
// These write the value out as text and read it back in Mode::Value, so the typed readers serve
// both sources.
template std::expected<std::string, Error> from_value<std::string>(const Value&);
template std::expected<bool, Error> from_value<bool>(const Value&);
template std::expected<std::int32_t, Error> from_value<std::int32_t>(const Value&);
template std::expected<std::uint32_t, Error> from_value<std::uint32_t>(const Value&);
template std::expected<std::int64_t, Error> from_value<std::int64_t>(const Value&);
template std::expected<std::uint64_t, Error> from_value<std::uint64_t>(const Value&);
template std::expected<double, Error> from_value<double>(const Value&);
template std::expected<std::vector<std::string>, Error> from_value<std::vector<std::string>>(const Value&);
template std::expected<std::vector<std::uint8_t>, Error> from_value<std::vector<std::uint8_t>>(const Value&);

Error stored_text_error(std::string_view text, Cursor& cur) {
  // A fresh cursor checks the text from the start, because `cur` stopped at its first failure and
  // may not have reached the deep part. Reading [1,[[...]]] as strings stops at the 1, yet nesting
  // beyond the limit later on is what gets reported.
  Cursor probe(text, Mode::Text);
  if (!probe.check_depth()) return probe.take_error();
  return cur.take_error();
}

}  // namespace qw::base::json
