/*
 * Gives the cell value, cell key, column source and row/column enum types their runtime behaviour:
 * shared payload release, equality, hashing, stored names, JSON and binding registration.
 * Constexpr descriptors name the JSON tags and fields of each type once, and the writers and
 * readers further down look them up by type. Union tags are passed around as plain indices, so the
 * order of variants in a descriptor has to agree with the order in the C++ type. Reading a column
 * source or a key fills a local first and moves it to the caller's object only on success.
 */
#include "cascade/lang/types.hpp"

#include <functional>

#include "base/bindings/describe.hpp"
#include "base/json/codec.hpp"

namespace qw::cascade::lang {

// The switch has no default, so a compiler that warns about unhandled enumerators can point at a
// newly added kind. The return after it covers a value outside the enumerators.
std::string_view CellValue::kind_name(Kind k) {
  switch (k) {
    case Kind::Number: return "Number";
    case Kind::Text: return "Text";
    case Kind::Bool: return "Bool";
    case Kind::Error: return "Error";
    case Kind::Empty: return "Empty";
  }
  return "Empty";
}

// Gives up one hold on the counted payload that a Text or Error value points to. It must run only
// for those two kinds, because it reads the storage as a pointer without checking. The value
// itself is not reset, so the caller has to overwrite or abandon it afterwards.
void CellValue::drop() noexcept {
  Counted* counted = load<Counted*>();
  // fetch_sub returns the count before the subtraction: with two holders the first drop sees 2 and
  // returns, the second sees 1 and deletes. The acquire-release order makes everything other
  // holders did with the payload happen before the delete.
  if (counted->holders.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // The kind selects the concrete type, so that the delete runs the destructor of the string or of
  // the error.
  if (kind() == Kind::Text) {
    delete static_cast<Shared<std::string>*>(counted);
  } else {
    delete static_cast<Shared<FormulaError>*>(counted);
  }
}

// Values of different kinds are never equal, so Number 1 differs from Text "1", and Empty differs
// from an empty Text. Numbers compare as floating point: 0.0 equals -0.0, and NaN is unequal even
// to itself.
bool operator==(const CellValue& a, const CellValue& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case CellValue::Kind::Number: return a.as_number() == b.as_number();
    case CellValue::Kind::Text: return a.as_text() == b.as_text();
    case CellValue::Kind::Bool: return a.as_bool() == b.as_bool();
    case CellValue::Kind::Error: return a.as_error() == b.as_error();
    case CellValue::Kind::Empty: return true;
  }
  return true;
}

// Folds the three ids into one seed in a fixed order. The shifted seed goes into each step, so the
// same ids in different fields generally hash differently. The result rests on std::hash, whose
// values may change between library implementations, so it suits in-memory tables and not storage.
std::size_t CellKeyHash::operator()(const CellKey& k) const noexcept {
  std::hash<std::string_view> h;
  std::size_t seed = h(k.sheet_id);
  seed ^= h(k.row_id) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  seed ^= h(k.col) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  return seed;
}

// Relies on the order of the variant's alternatives: index 0 is Engine, 1 is EngineTag, the rest
// is User. The names must stay equal to the `kind` tags in the ColumnSource descriptor.
std::string_view ColumnSource::kind_name() const {
  switch (v.index()) {
    case 0: return "engine";
    case 1: return "engine_tag";
    default: return "user";
  }
}

std::string_view row_source_name(RowSource s) { return s == RowSource::User ? "user" : "engine.markup"; }
std::string_view wrap_mode_name(WrapMode m) { return m == WrapMode::NoWrap ? "nowrap" : "wrap"; }

// Reverses row_source_name. The whole text must match exactly, case included, so "User" or an
// empty text gives nullopt and the caller decides what an unknown name means.
std::optional<RowSource> row_source_from_stored(std::string_view text) {
  if (text == "user") return RowSource::User;
  if (text == "engine.markup") return RowSource::EngineMarkup;
  return std::nullopt;
}

std::optional<WrapMode> wrap_mode_from_stored(std::string_view text) {
  if (text == "nowrap") return WrapMode::NoWrap;
  if (text == "wrap") return WrapMode::Wrap;
  return std::nullopt;
}

// ------------------------------------------------------------------- JSON

namespace json = base::json;

// The tag parameter carries no data; its type selects the overload. The spellings here repeat
// those in row_source_name and row_source_from_stored, so a change to one has to be made in all
// three.
constexpr auto json_enum(json::tag_t<RowSource>) {
  return json::enumeration<RowSource>(
      {"RowSource",
       "Row ownership, stored as flat SQL text: the write verbs and the row records on the bridge must agree on\n"
       "whether a row is the user's or projected from a markup. Tags are column sources, not row sources."},
      {{RowSource::User, "user"},
       {RowSource::EngineMarkup, "engine.markup", "Its JSON text is the literal stored in `worksheet_rows.source`."}});
}
constexpr auto json_enum(json::tag_t<WrapMode>) {
  return json::enumeration<WrapMode>(
      {"WrapMode",
       "The wrap mode is stored as flat SQL text and read by the table sizing; a pinned row height still\n"
       "overrides automatic fitting."},
      {{WrapMode::NoWrap, "nowrap"}, {WrapMode::Wrap, "wrap"}});
}
constexpr auto json_enum(json::tag_t<ChangeCause>) {
  return json::enumeration<ChangeCause>(
      {"ChangeCause",
       "The user interface filters pulses by cause: echoes of the user's own edits do not pulse, propagation\n"
       "from solves and other drivers does."},
      {{ChangeCause::UserEdit, "UserEdit",
        "The echo of a direct user edit; the cold solver's change path does not emit it, but it is part of the\n"
        "contract with the user interface."},
       {ChangeCause::Propagation, "Propagation", "The default cause of derived value changes; the user interface "
                                                 "pulses it."}});
}
constexpr auto json_record(json::tag_t<CellKey>) {
  return json::record({"CellKey", "Cell keys are identity-based: a structural reorder changes the display layout "
                                  "without changing\nthe durable cell address."},
                      json::field("sheet_id", &CellKey::sheet_id), json::field("row_id", &CellKey::row_id),
                      json::field("col", &CellKey::col));
}
constexpr auto json_record(json::tag_t<ExportedChange>) {
  return json::record({"ExportedChange", "`raw` is filled only for formula-text rewrites; ordinary solve results "
                                         "carry the derived value only,\nso callers keep the stored raw text they "
                                         "hold."},
                      json::field("key", &ExportedChange::key), json::field("value", &ExportedChange::value),
                      json::field("cause", &ExportedChange::cause),
                      json::field("raw", &ExportedChange::raw, json::optional_key));
}
constexpr auto json_record(json::tag_t<CellSnapshot>) {
  return json::record({"CellSnapshot", "Snapshot responses carry the raw text beside the value, for callers that "
                                       "need the formula-bar text\nand the display value from one read."},
                      json::field("key", &CellSnapshot::key), json::field("value", &CellSnapshot::value),
                      json::field("raw", &CellSnapshot::raw));
}
constexpr auto json_record(json::tag_t<ColumnSource::Engine>) {
  return json::variant_record("ColumnSource::Engine", json::field("var", &ColumnSource::Engine::var));
}
constexpr auto json_record(json::tag_t<ColumnSource::EngineTag>) {
  return json::variant_record("ColumnSource::EngineTag", json::field("name", &ColumnSource::EngineTag::name));
}
// User has no fields from which its type could be deduced, so it is given as a template argument.
constexpr auto json_record(json::tag_t<ColumnSource::User>) {
  return json::variant_record<ColumnSource::User>("ColumnSource::User");
}
// The variants must stand in the order of ColumnSource::Variant: write_json passes the variant's
// index as the tag's index, and read_json switches on the index found.
constexpr auto json_union(json::tag_t<ColumnSource>) {
  return json::tagged_union<ColumnSource>(
      {"ColumnSource",
       "The column source is a tagged JSON text in SQL: projected columns carry the markup property or tag name\n"
       "that projection writes and solve dispatch need; user columns read ordinary cell raw text."},
      "kind", "", json::fields_variant<ColumnSource::Engine>("engine"),
      json::fields_variant<ColumnSource::EngineTag>("engine_tag"), json::fields_variant<ColumnSource::User>("user"));
}
// The order must follow the numeric values of CellValue::Kind, because write_json casts the kind
// straight to an index in this list.
constexpr auto json_union(json::tag_t<CellValue>) {
  return json::tagged_union<CellValue>(
      {"CellValue",
       "`Empty` is distinct from an empty `Text`: aggregate and text functions treat blank cells differently\n"
       "from empty strings."},
      "kind", "value", json::content_variant<double>("Number"), json::content_variant<std::string>("Text"),
      json::content_variant<bool>("Bool"), json::content_variant<FormulaError>("Error"), json::unit_variant("Empty"));
}
// These compare counts only. Adding a variant on one side stops the build, but swapping two
// entries still compiles and would write values under the wrong tag.
static_assert(json::union_of<CellValue>.size == CellValue::kKinds);
static_assert(json::union_of<ColumnSource>.size == std::variant_size_v<ColumnSource::Variant>);

// -------------------------------------------------------------- writers

void write_json(std::string& out, const CellValue& v) {
  constexpr auto& u = json::union_of<CellValue>;
  // Leaves the object open, so the content and the closing brace are added here. Text "a" becomes
  // {"kind":"Text","value":"a"}, while Empty has no content key at all and becomes
  // {"kind":"Empty"}.
  json::write_union_tag(out, u, static_cast<std::size_t>(v.kind()));
  if (!v.is_empty()) {
    out.push_back(',');
    json::write_key(out, u.content);
    switch (v.kind()) {
      case CellValue::Kind::Number: json::write_f64(out, v.as_number()); break;
      case CellValue::Kind::Text: json::write_string(out, v.as_text()); break;
      case CellValue::Kind::Bool: json::write_bool(out, v.as_bool()); break;
      case CellValue::Kind::Error: write_json(out, v.as_error()); break;
      // Not reached because of the is_empty check above; it keeps the switch complete.
      case CellValue::Kind::Empty: break;
    }
  }
  out.push_back('}');
}

void write_json(std::string& out, const CellKey& k) { json::write_record(out, k); }

void write_json(std::string& out, const ColumnSource& s) {
  // The fields go beside the tag in the same object, not under a content key: an EngineTag named
  // "due" gives {"kind":"engine_tag","name":"due"}.
  json::write_union_tag(out, json::union_of<ColumnSource>, s.v.index());
  std::visit(
      [&](const auto& v) {
        // User has no members to write, so the comma must be left out too, or the object would end
        // in a dangling comma and not be valid JSON.
        if constexpr (!std::is_same_v<std::decay_t<decltype(v)>, ColumnSource::User>) {
          out.push_back(',');
          json::write_record_members(out, v);
        }
      },
      s.v);
  out.push_back('}');
}

void write_json(std::string& out, RowSource s) { json::write_enum(out, s); }
void write_json(std::string& out, WrapMode m) { json::write_enum(out, m); }
void write_json(std::string& out, ChangeCause c) { json::write_enum(out, c); }
void write_json(std::string& out, const ExportedChange& c) { json::write_record(out, c); }
void write_json(std::string& out, const CellSnapshot& s) { json::write_record(out, s); }

std::string column_source_to_text(const ColumnSource& s) {
  std::string out;
  write_json(out, s);
  return out;
}

// -------------------------------------------------------------- readers

namespace {

constexpr std::string_view kColumnSourceExpecting = "internally tagged enum ColumnSource";

}  // namespace

namespace {

// The array form of a ColumnSource variant, after its `kind` element: exactly
// the variant's fields by position. Surplus elements are counted with the
// fields in front of them, as a buffered sequence reports them.
template <class V>
bool read_column_source_elements(json::Cursor& cur, bool& first, ColumnSource::Variant& out) {
  constexpr auto& d = json::record_of<V>;
  constexpr std::size_t n = std::remove_cvref_t<decltype(d)>::size;
  V v{};
  // n is 1 for Engine and EngineTag and 0 for User. For a larger n this block would compile away
  // and no field would be read, so a variant with two fields needs more code here.
  if constexpr (n == 1) {
    const json::Next step = cur.next_element(first);
    if (step == json::Next::Fail) return false;
    // The array held nothing but its kind, as in ["engine"]. The kind is not counted, so the
    // reported length is 0.
    if (step == json::Next::End) return cur.invalid_length(0, json::struct_length_expecting(d.name, true, 1));
    if (!json::read(cur, v.*(json::get<0>(d.fields).member))) return false;
  }
  std::size_t surplus = 0;
  if (!cur.skip_rest(first, surplus)) return false;
  if (surplus > 0) {
    // For ["engine","a","b"] the field takes "a" and one element is surplus, so the reported
    // length is 1 + 1 = 2. For ["user",1] it is 0 + 1 = 1.
    return cur.invalid_length(n + surplus, n == 1 ? "1 element in sequence" : "0 elements in sequence");
  }
  out = std::move(v);
  return true;
}

}  // namespace

// Accepts two forms of the same source, {"kind":"engine","var":"a"} and ["engine","a"]. The head
// reader consumes the kind and reports which form it met; the matching reader then takes the
// remaining fields. On failure `out` keeps its old value.
bool read_json(json::Cursor& cur, ColumnSource& out) {
  constexpr auto& u = json::union_of<ColumnSource>;
  const std::span<const std::string_view> kinds(u.names);
  // An empty array lacks its tag like an object without `kind`.
  if (cur.peek_byte() == '[') {
    // Looking for a first element means entering the array, so the position is marked and
    // restored. The head reader then starts again at the opening bracket.
    const json::Cursor::Mark start = cur.mark();
    bool probe_first = true;
    if (!cur.enter_array()) return false;
    const json::Next step = cur.next_element(probe_first);
    if (step == json::Next::Fail) return false;
    if (step == json::Next::End) return cur.missing_field(json::union_of<ColumnSource>.tag);
    cur.reset(start);
  }
  std::size_t index = 0;
  // Shared between the head reader and the field reader, since the second carries on in the same
  // object or array where the first stopped. Resetting it in between would lose that state.
  bool first = true;
  bool object_form = false;
  if (!json::read_internal_tag_head(cur, u.tag, kinds, kColumnSourceExpecting, index, object_form, first)) {
    return false;
  }
  ColumnSource::Variant v;
  bool ok = false;
  // In both switches the index is the position in the descriptor's name list, with User as the
  // last one falling to default.
  if (object_form) {
    switch (index) {
      case 0: ok = json::read_internal_tag_fields<ColumnSource::Engine>(cur, u.tag, true, first, v); break;
      case 1: ok = json::read_internal_tag_fields<ColumnSource::EngineTag>(cur, u.tag, true, first, v); break;
      default: ok = json::read_internal_tag_fields<ColumnSource::User>(cur, u.tag, true, first, v); break;
    }
  } else {
    switch (index) {
      case 0: ok = read_column_source_elements<ColumnSource::Engine>(cur, first, v); break;
      case 1: ok = read_column_source_elements<ColumnSource::EngineTag>(cur, first, v); break;
      default: ok = read_column_source_elements<ColumnSource::User>(cur, first, v); break;
    }
  }
  if (!ok) return false;
  out.v = std::move(v);
  return true;
}

bool read_json(json::Cursor& cur, CellKey& out) {
  // Read into a local, so a record that fails halfway leaves the caller's key untouched.
  CellKey k;
  if (!json::read_record(cur, k)) return false;
  out = std::move(k);
  return true;
}

bool read_json(json::Cursor& cur, RowSource& out) { return json::read_enum(cur, out); }
bool read_json(json::Cursor& cur, WrapMode& out) { return json::read_enum(cur, out); }

std::expected<ColumnSource, json::Error> column_source_from_text(std::string_view text) {
  return json::from_text<ColumnSource>(text);
}
std::expected<ColumnSource, json::Error> column_source_from_value(const json::Value& value) {
  return json::from_value<ColumnSource>(value);
}
std::expected<CellKey, json::Error> cell_key_from_json(std::string_view text) {
  return json::from_text<CellKey>(text);
}
// Takes JSON text, unlike row_source_from_stored, which compares the bare stored name. A failure
// comes back as an error value with its cause, not as an empty optional.
std::expected<RowSource, json::Error> row_source_from_json(std::string_view text) {
  return json::from_text<RowSource>(text);
}
std::expected<WrapMode, json::Error> wrap_mode_from_json(std::string_view text) {
  return json::from_text<WrapMode>(text);
}

namespace bindings = base::bindings;

// The tag type picks the overload, and each one forwards to register_declared for its own type.
// The caller owns the collection and passes it by reference, so several types can be registered in
// the same one.
bindings::TypeDesc bindings_type(json::tag_t<CellValue>, bindings::TypeCollection& c) {
  return bindings::register_declared<CellValue>(c);
}
bindings::TypeDesc bindings_type(json::tag_t<CellKey>, bindings::TypeCollection& c) {
  return bindings::register_declared<CellKey>(c);
}
bindings::TypeDesc bindings_type(json::tag_t<ColumnSource>, bindings::TypeCollection& c) {
  return bindings::register_declared<ColumnSource>(c);
}
bindings::TypeDesc bindings_type(json::tag_t<RowSource>, bindings::TypeCollection& c) {
  return bindings::register_declared<RowSource>(c);
}
bindings::TypeDesc bindings_type(json::tag_t<WrapMode>, bindings::TypeCollection& c) {
  return bindings::register_declared<WrapMode>(c);
}
bindings::TypeDesc bindings_type(json::tag_t<ChangeCause>, bindings::TypeCollection& c) {
  return bindings::register_declared<ChangeCause>(c);
}
bindings::TypeDesc bindings_type(json::tag_t<ExportedChange>, bindings::TypeCollection& c) {
  return bindings::register_declared<ExportedChange>(c);
}
bindings::TypeDesc bindings_type(json::tag_t<CellSnapshot>, bindings::TypeCollection& c) {
  return bindings::register_declared<CellSnapshot>(c);
}

}  // namespace qw::cascade::lang
