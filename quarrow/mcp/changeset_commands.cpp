/*
 * Turns the JSON form of change set commands into typed `ChangesetCommand` values, or into an
 * InvalidArgument error that names the command by its index. Both entry points go through
 * `read_command`, which takes the `kind` text, lets `read_kind` search the variant for the
 * alternative with that kind, and hands the object to the matching `read_fields` overload. Those
 * overloads pull members through one `FieldReader`, whose stored failure is looked at once they
 * are done, so a command filled with placeholders after a failure never gets out. Markup records
 * take a separate path through `markup_from`, which `read_markup_record` also uses for a record on
 * its own.
 */
#include "quarrow/mcp/changeset_commands.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "base/limits.hpp"
#include "base/try.hpp"
#include "quarrow/spreadsheet/sheet_name_check.hpp"

namespace qw::app::mcp {

namespace json = base::json;

namespace {

// Must fit in 32 unsigned bits, because `as_position` narrows the number to that width right after
// comparing it with this bound.
constexpr std::uint64_t kMaxPosition = base::limits::kMcpRowPosition;
// Must fit in a signed 32-bit integer, the type `read_page_value` narrows to.
constexpr std::uint64_t kMaxPage = base::limits::kMcpPage;
// 2^63 is 9223372036854775808, one more than the largest signed 64-bit value. It only decides
// which of two refusals a page number gets.
constexpr std::uint64_t kI64Limit = 1ULL << 63;  // integers from here on read as "not an integer"

// Index 2 with the reason "missing `kind`" gives "command #2: missing `kind`".
QwError command_error(std::size_t index, std::string_view reason) {
  return QwError::InvalidArgument("command #" + std::to_string(index) + ": " + std::string(reason));
}

// A JSON integer within 1 ... 4294967295.
std::optional<std::uint32_t> as_position(const json::Value* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  const json::Number& n = v->as_number();
  // The kind is tested before `u` is read, so a signed or floating number is refused whatever its
  // value. 0 is refused as well, since positions count from 1.
  if (n.kind != json::Number::Kind::U64 || n.u < 1 || n.u > kMaxPosition) return std::nullopt;
  return static_cast<std::uint32_t>(n.u);
}

// How a page value reads: a page, a number out of range, or not an integer.
enum class PageRead : std::uint8_t { Page, OutOfRange, NotInteger };
// `page` is written only when the result is `Page`; on the other two results the caller's value
// stays as it was.
PageRead read_page_value(const json::Value& v, std::int32_t& page) {
  if (!v.is_number()) return PageRead::NotInteger;
  const json::Number& n = v.as_number();
  if (n.kind == json::Number::Kind::I64) return PageRead::OutOfRange;
  // This has to come before the range test: 9223372036854775807 goes on to be compared with the
  // largest page, while 9223372036854775808 stops here as not an integer.
  if (n.kind == json::Number::Kind::F64 || n.u >= kI64Limit) return PageRead::NotInteger;
  if (n.u > kMaxPage) return PageRead::OutOfRange;
  page = static_cast<std::int32_t>(n.u);
  return PageRead::Page;
}

// Reads the fields of one command in declaration order; the first reader that
// fails keeps its reason and every later one does nothing.
//
// Given the object itself (`owned`, the same object as `object`), the reader
// takes what it reads: texts are moved out, and a bulk command's cells are
// freed one by one as they are read, so that a request of hundreds of
// thousands of cells is never held twice.
class FieldReader {
 public:
  // The reader keeps a reference to `object` and a view of `kind`, so both must outlive it.
  FieldReader(const json::Value& object, std::string_view kind, json::Value* owned = nullptr)
      : object_(object), owned_(owned), kind_(kind) {}

  const std::optional<std::string>& failure() const { return failure_; }
  void fail(std::string reason) {
    // Later reasons are dropped, so the order in which a `read_fields` overload calls the readers
    // decides which problem the caller is told about.
    if (!failure_) failure_ = std::move(reason);
  }
  // Not guarded by an earlier failure, unlike the typed readers below; code that calls it directly
  // has to look at `failure()` itself where that matters.
  const json::Value* find(std::string_view key) const { return object_.find(key); }
  // The member to take from, or none when the reader only reads.
  json::Value* owned(std::string_view key) const {
    return owned_ != nullptr && owned_->is_object() ? owned_->as_object().find(key) : nullptr;
  }

  // A missing member, a null and a value of another type all give the same reason. An empty string
  // is accepted. The empty text returned on failure is a placeholder.
  std::string text(std::string_view key) {
    if (failure_) return {};
    const json::Value* v = find(key);
    if (v == nullptr || !v->is_string()) {
      fail(requires_string(kind_, key));
      return {};
    }
    return take_text(key, *v);
  }
  // A path for the system, where a NUL would name another file, or a new
  // sheet's id, which every later reference and the desktop program must
  // read back whole.
  std::string nul_free_text(std::string_view key) {
    std::string text = this->text(key);
    // The search covers the whole length of the string, so a NUL in the middle or at the end is
    // found too.
    if (!failure_ && text.find('\0') != std::string::npos) {
      fail(std::string(kind_) + " `" + std::string(key) + "` holds a NUL byte");
      return {};
    }
    return text;
  }
  // A sheet's new name, refused as every road refuses it.
  std::string sheet_name(std::string_view key) {
    std::string name = text(key);
    if (failure_) return {};
    // The refusal's own text is put after the kind and the member's name, so the caller reads why
    // the name was turned down.
    if (auto refusal = spreadsheet::sheet_name_refusal(name)) {
      fail(std::string(kind_) + " `" + std::string(key) + "`: " + *refusal);
      return {};
    }
    return name;
  }
  // Absent and null both give none, and neither is a failure. An empty string stays a present
  // value, distinct from none; any other type fails the command.
  std::optional<std::string> optional_text(std::string_view key) {
    if (failure_) return std::nullopt;
    const json::Value* v = find(key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    if (!v->is_string()) {
      fail(requires_string(kind_, key));
      return std::nullopt;
    }
    return take_text(key, *v);
  }
  std::uint32_t position() {
    if (failure_) return 1;
    auto p = as_position(find("position"));
    if (!p) {
      fail(std::string(kind_) + " requires positive integer `position`");
      // 1 is only a valid-looking filler; the recorded failure keeps it from being used.
      return 1;
    }
    return *p;
  }
  // When both members are strings, `rowId` wins and `rowHandle` is not looked at. A number in
  // `rowId` beside a string `rowHandle` gives the handle.
  RowRef row_ref() {
    if (failure_) return {};
    // A rowId that is not a string is passed over, as if absent.
    if (const json::Value* id = find("rowId"); id != nullptr && id->is_string()) {
      return RowRef::id(take_text("rowId", *id));
    }
    if (const json::Value* h = find("rowHandle"); h != nullptr && h->is_string()) {
      return RowRef::handle(take_text("rowHandle", *h));
    }
    fail(std::string(kind_) + " requires `rowId` or `rowHandle`");
    return {};
  }
  std::vector<std::string> handles() {
    if (failure_) return {};
    // A single string handle takes precedence over the list and becomes a list of one. A
    // `rowHandle` of another type is passed over and `rowHandles` is tried.
    if (const json::Value* h = find("rowHandle"); h != nullptr && h->is_string()) return {h->as_string()};
    const json::Value* list = find("rowHandles");
    if (list == nullptr || !list->is_array()) {
      fail(std::string(kind_) + " requires `rowHandle` or `rowHandles`");
      return {};
    }
    if (list->as_array().empty()) {
      fail(std::string(kind_) + " requires at least one handle");
      return {};
    }
    std::vector<std::string> out;
    out.reserve(list->as_array().size());
    for (const json::Value& e : list->as_array()) {
      if (!e.is_string()) {
        fail(std::string(kind_) + " requires string row handles");
        return {};
      }
      // Handles are copied even when the reader owns the object. Their order is kept and
      // duplicates are not looked for.
      out.push_back(e.as_string());
    }
    return out;
  }
  std::vector<std::uint32_t> positions() {
    if (failure_) return {};
    // `position` present at all, null included, means one position.
    if (find("position") != nullptr) return {position()};
    const json::Value* list = find("positions");
    if (list == nullptr || !list->is_array()) {
      fail(std::string(kind_) + " requires `position` or `positions`");
      return {};
    }
    if (list->as_array().empty()) {
      fail(std::string(kind_) + " requires at least one position");
      return {};
    }
    std::vector<std::uint32_t> out;
    out.reserve(list->as_array().size());
    for (const json::Value& e : list->as_array()) {
      auto p = as_position(&e);
      // One bad entry refuses the whole list. Accepted entries keep the order sent, duplicates
      // included: [5, 3, 3] comes out as 5, 3, 3.
      if (!p) {
        fail(std::string(kind_) + " requires positive integer positions");
        return {};
      }
      out.push_back(*p);
    }
    return out;
  }
  std::int32_t page(std::string_view key) {
    if (failure_) return 0;
    const json::Value* v = find(key);
    std::int32_t page = 0;
    // A missing member is treated as not an integer, so the null pointer is never dereferenced.
    switch (v == nullptr ? PageRead::NotInteger : read_page_value(*v, page)) {
      case PageRead::Page: return page;
      case PageRead::OutOfRange:
        fail(std::string(kind_) + " requires non-negative integer `" + std::string(key) + "` within range");
        return 0;
      case PageRead::NotInteger: break;
    }
    fail(std::string(kind_) + " requires non-negative integer `" + std::string(key) + "`");
    return 0;
  }
  double ratio(std::string_view key) {
    if (failure_) return 0;
    const json::Value* v = find(key);
    if (v == nullptr || !v->is_number()) {
      fail(std::string(kind_) + " requires number `" + std::string(key) + "`");
      return 0;
    }
    const double r = v->as_f64();
    // Only finiteness is tested here; zero and negative numbers are passed on.
    if (!std::isfinite(r)) {
      fail(std::string(kind_) + " requires a finite number `" + std::string(key) + "`");
      return 0;
    }
    return r;
  }
  // Takes a JSON value of any type. Absent and null both read as none, and the value is copied
  // even from an owned object.
  std::optional<json::Value> value(std::string_view key) {
    if (failure_) return std::nullopt;
    const json::Value* v = find(key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    return *v;
  }
  std::vector<std::string> options(std::string_view key) {
    if (failure_) return {};
    const json::Value* v = find(key);
    // No options is a valid answer: absent, null and an empty array all give an empty list without
    // a failure.
    if (v == nullptr || v->is_null()) return {};
    std::vector<std::string> out;
    bool ok = v->is_array();
    if (ok) {
      for (const json::Value& e : v->as_array()) {
        if (!e.is_string()) {
          ok = false;
          break;
        }
        out.push_back(e.as_string());
      }
    }
    // Reached for a value that is not an array and for an array with one non-string entry; the
    // entries gathered so far are thrown away.
    if (!ok) {
      fail(std::string(kind_) + " `" + std::string(key) + "` must be an array of strings");
      return {};
    }
    return out;
  }

  // Static and public so that `markup_from`, which has no reader, words its refusals the same way.
  static std::string requires_string(std::string_view kind, std::string_view key) {
    return std::string(kind) + " requires string `" + std::string(key) + "`";
  }

 private:
  // `v`: the text member `key`, already checked.
  std::string take_text(std::string_view key, const json::Value& v) const {
    // `mine` and `v` are the same string, so `v` must not be used after the move. The member stays
    // in the object with its text gone, which means a key can be read only once from an owned
    // object.
    if (json::Value* mine = owned(key)) return std::move(mine->as_string());
    return v.as_string();
  }

  const json::Value& object_;
  // Null when the reader must leave the object as it is; otherwise it points to the very object
  // `object_` refers to.
  json::Value* owned_;
  std::string_view kind_;
  std::optional<std::string> failure_;
};

// The markup reader's checks in their fixed order; the reason of the first
// that fails, or the record.
std::expected<MarkupRow, std::string> markup_from(const json::Value& object) {
  // Presence alone counts, so `"raw": null` or `"unit": null` is refused like a real value.
  auto has = [&](std::string_view key) { return object.find(key) != nullptr; };
  // Tested ahead of the required members, so that geometry sent under the wrong name is answered
  // with the right name instead of a plain missing `data`.
  if (has("raw")) {
    return std::unexpected(
        "markups carry geometry in `data` (a JSON object string), not `raw` \xE2\x80\x94 `raw` is the "
        "worksheets.setCell field");
  }
  if (has("quantity") || has("unit")) {
    return std::unexpected(
        "markups omit `quantity`/`unit` \xE2\x80\x94 they are DERIVED from the geometry + page scale; send only "
        "the geometry in `data`");
  }
  auto string_of = [&](std::string_view key) -> const std::string* {
    const json::Value* v = object.find(key);
    return v != nullptr && v->is_string() ? &v->as_string() : nullptr;
  };
  MarkupRow m;
  const std::string* type = string_of("markupType");
  if (type == nullptr) return std::unexpected(FieldReader::requires_string("markup", "markupType"));
  const std::string* data = string_of("data");
  if (data == nullptr) {
    return std::unexpected(
        "markups require `data` (the geometry as a JSON object string, e.g. "
        "{\"type\":\"polygon\",\"points\":[...]}); did you put it in `raw`?");
  }
  // The parsed geometry serves only these checks. The record stores the text as it was sent, with
  // its spacing and key order.
  QW_ASSIGN_OR_RETURN(auto geometry, json::parse(*data), "markup `data` must be a JSON object string: " + _.message);
  if (!geometry.is_object()) {
    return std::unexpected("markup `data` must be a JSON OBJECT (the geometry blob), not an array/string/number");
  }
  if (geometry.as_object().empty()) {
    return std::unexpected(
        "markup `data` is empty (`{}`) \xE2\x80\x94 send the geometry object, not an empty blob");
  }
  // Absent or null leaves the page that a new `MarkupRow` starts with.
  if (const json::Value* p = object.find("page"); p != nullptr && !p->is_null()) {
    switch (read_page_value(*p, m.page)) {
      case PageRead::Page: break;
      case PageRead::OutOfRange: return std::unexpected("markup `page` must be a non-negative integer within range");
      case PageRead::NotInteger: return std::unexpected("markup `page` must be a non-negative integer");
    }
  }
  const std::string* id = string_of("markupId");
  if (id == nullptr) return std::unexpected(FieldReader::requires_string("markup", "markupId"));
  const std::string* hash = string_of("contentHash");
  if (hash == nullptr) return std::unexpected(FieldReader::requires_string("markup", "contentHash"));

  // Gives none for a missing, non-numeric, zero, negative or non-finite value instead of refusing
  // the markup: a height of 0 is dropped, 2.5 is kept.
  auto positive = [&](std::string_view key) -> std::optional<double> {
    const json::Value* v = object.find(key);
    if (v == nullptr || !v->is_number()) return std::nullopt;
    const double d = v->as_f64();
    if (!std::isfinite(d) || !(d > 0)) return std::nullopt;
    return d;
  };
  // Left empty when not sent: the change set stamps the markup with its own time.
  auto stamp = [&](std::string_view key) {
    // A stamp that is not a string counts as not sent.
    const std::string* s = string_of(key);
    return s != nullptr ? *s : std::string();
  };
  m.id = *id;
  m.content_hash = *hash;
  m.type = *type;
  m.data = *data;
  m.markup_height = positive("height");
  m.markup_wall_thickness = positive("wallThickness");
  m.created_at = stamp("createdAt");
  m.updated_at = stamp("updatedAt");
  return m;
}

// ------------------------------------------------- per-kind field readers

void read_fields(FieldReader& r, cmd::WorksheetsCreate& c) {
  c.sheet_id = r.nul_free_text("sheetId");
  c.name = r.sheet_name("name");
}
void read_fields(FieldReader& r, cmd::WorksheetsSetCell& c) {
  c.sheet_id = r.text("sheetId");
  c.row = r.row_ref();
  c.col_id = r.text("colId");
  c.raw = r.text("raw");
}
void read_fields(FieldReader& r, cmd::WorksheetsBulkSetCells& c) {
  c.sheet_id = r.text("sheetId");
  // The `cells` lookup below does not stop on an earlier failure by itself, so without this a bad
  // `sheetId` would still cost a walk through the whole list.
  if (r.failure()) return;
  const json::Value* cells = r.find("cells");
  if (cells == nullptr || !cells->is_array()) {
    r.fail("bulkSetCells requires `cells` array");
    return;
  }
  json::Value* owned = r.owned("cells");
  // The same array as `owned` when there is one. It must keep its size during the loop, which is
  // why a finished cell is overwritten in place and not erased.
  const json::Array& list = cells->as_array();
  c.cells.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    json::Value* mine = owned != nullptr ? &owned->as_array()[i] : nullptr;
    // Each cell gets a reader of its own, carrying the command's kind for its messages. The reason
    // does not say which cell failed.
    FieldReader cell(list[i], cmd::WorksheetsBulkSetCells::kKind, mine);
    CellEntry entry;
    entry.row = cell.row_ref();
    entry.col_id = cell.text("colId");
    entry.raw = cell.text("raw");
    // The first bad cell ends the command: its reason is handed to the outer reader and the cells
    // already read are discarded with it.
    if (cell.failure()) {
      r.fail(*cell.failure());
      return;
    }
    c.cells.push_back(std::move(entry));
    // Frees what is left of the cell once its texts have moved into `entry`. It has to be the last
    // step, since `cell` and `list[i]` still refer to this value.
    if (mine != nullptr) *mine = json::Value();
  }
}
void read_fields(FieldReader& r, cmd::WorksheetsAddColumn& c) {
  c.sheet_id = r.text("sheetId");
  c.position = r.position();
  c.col_id = r.text("colId");
  c.label = r.optional_text("label");
}
void read_fields(FieldReader& r, cmd::WorksheetsInsertRows& c) {
  c.sheet_id = r.text("sheetId");
  c.position = r.position();
  c.handles = r.handles();
}
void read_fields(FieldReader& r, cmd::WorksheetsDeleteRows& c) {
  c.sheet_id = r.text("sheetId");
  c.positions = r.positions();
}
void read_fields(FieldReader& r, cmd::WorksheetsDeleteColumn& c) {
  c.sheet_id = r.text("sheetId");
  c.position = r.position();
}
// Carries a result of `markup_from` over to the reader's stored failure. `out` is left alone on
// failure, and the source object is only copied from, never emptied.
void read_markup_into(FieldReader& r, const json::Value& object, MarkupRow& out) {
  if (r.failure()) return;
  auto m = markup_from(object);
  if (!m) {
    r.fail(std::move(m.error()));
    return;
  }
  out = std::move(*m);
}
void read_fields(FieldReader& r, cmd::MarkupsDelete& c) {
  c.content_hash = r.text("contentHash");
  c.markup_id = r.text("markupId");
}
void read_fields(FieldReader& r, cmd::FieldsSet& c) {
  c.scope = r.text("scope");
  c.target_id = r.text("targetId");
  c.key = r.text("key");
  // An explicit null and a missing `value` cannot be told apart after this.
  c.value = r.value("value");
}
void read_fields(FieldReader& r, cmd::DocumentsIngest& c) { c.path = r.nul_free_text("path"); }
void read_fields(FieldReader& r, cmd::SourcesAdd& c) {
  c.path = r.nul_free_text("path");
  c.source_kind = r.text("sourceKind");
}
void read_fields(FieldReader& r, cmd::VersionsLink& c) {
  c.source_hash = r.text("sourceHash");
  c.target_hash = r.text("targetHash");
}
void read_fields(FieldReader& r, cmd::WorksheetsPromote& c) {
  c.sheet_id = r.text("sheetId");
  c.key_col_id = r.optional_text("keyColId");
}
void read_fields(FieldReader& r, cmd::WorksheetsDemote& c) { c.sheet_id = r.text("sheetId"); }
void read_fields(FieldReader& r, cmd::WorksheetsSetKeyColumn& c) {
  c.sheet_id = r.text("sheetId");
  c.key_col_id = r.text("keyColId");
}
void read_fields(FieldReader& r, cmd::WorksheetsSetColumnDefaultFormula& c) {
  c.sheet_id = r.text("sheetId");
  c.col_id = r.text("colId");
  // None for absent or null, while an empty string is kept as a formula text of its own.
  c.formula = r.optional_text("formula");
}
void read_fields(FieldReader& r, cmd::WorksheetsRenameColumn& c) {
  c.sheet_id = r.text("sheetId");
  c.col_id = r.text("colId");
  c.new_name = r.text("newName");
}
void read_fields(FieldReader& r, cmd::WorksheetsRenameSheet& c) {
  c.sheet_id = r.text("sheetId");
  c.new_name = r.sheet_name("newName");
}
void read_fields(FieldReader& r, cmd::WorksheetsDeleteSheet& c) { c.sheet_id = r.text("sheetId"); }
void read_fields(FieldReader& r, cmd::WorksheetsMoveColumn& c) {
  c.sheet_id = r.text("sheetId");
  c.col_id = r.text("colId");
  c.position = r.position();
}
void read_fields(FieldReader& r, cmd::PageScalesSet& c) {
  c.content_hash = r.text("contentHash");
  c.page = r.page("page");
  c.ratio = r.ratio("ratio");
  c.scale_unit = r.text("scaleUnit");
}
// Creating and updating a schema are different types with the same four members, so one template
// fills both and their checks cannot drift apart.
template <typename Schema>
void read_schema_fields(FieldReader& r, Schema& c) {
  c.schema_id = r.text("schemaId");
  c.label = r.text("label");
  c.schema_type = r.text("schemaType");
  c.options = r.options("options");
}
void read_fields(FieldReader& r, cmd::PropertySchemasCreate& c) { read_schema_fields(r, c); }
void read_fields(FieldReader& r, cmd::PropertySchemasUpdate& c) { read_schema_fields(r, c); }
void read_fields(FieldReader& r, cmd::PropertySchemasDelete& c) { c.schema_id = r.text("schemaId"); }

// The alternative whose kind string is `kind`, read from `object`.
template <std::size_t I = 0>
std::optional<ChangesetCommand> read_kind(std::string_view kind, const json::Value& object, FieldReader& r) {
  // Ends the recursion at compile time, one past the last alternative. None means only that the
  // kind is unknown: a command with a bad field is still returned, and the failure has to be read
  // from `r`.
  if constexpr (I == kChangesetCommandKindCount) {
    return std::nullopt;
  } else {
    using T = std::variant_alternative_t<I, ChangesetCommand>;
    if (kind != T::kKind) return read_kind<I + 1>(kind, object, r);
    T c;
    // For these two the markup's members lie directly in the command object, beside `kind`; the
    // bulk form holds one such object per entry of `rows`.
    if constexpr (std::is_same_v<T, cmd::MarkupsCreate> || std::is_same_v<T, cmd::MarkupsUpdate>) {
      read_markup_into(r, object, c.markup);
    } else if constexpr (std::is_same_v<T, cmd::MarkupsBulkUpdate>) {
      const json::Value* rows = r.find("rows");
      if (rows == nullptr || !rows->is_array()) {
        r.fail("markups.bulkUpdate requires `rows` array");
      } else {
        // An empty `rows` array is accepted and gives a command without rows.
        c.rows.reserve(rows->as_array().size());
        for (const json::Value& row : rows->as_array()) {
          c.rows.emplace_back();
          read_markup_into(r, row, c.rows.back());
          // The row just added stays behind unfilled, which is harmless because the stored failure
          // makes `read_command` drop the command.
          if (r.failure()) break;
        }
      }
    } else {
      read_fields(r, c);
    }
    // Built by index, so the result holds exactly the alternative whose kind matched.
    return ChangesetCommand(std::in_place_index<I>, std::move(c));
  }
}

}  // namespace

// The text comes from the alternative's type, so the command's fields play no part in it.
std::string_view command_kind(const ChangesetCommand& command) {
  return std::visit([](const auto& c) { return std::decay_t<decltype(c)>::kKind; }, command);
}

namespace {

QwResult<ChangesetCommand> read_command(const json::Value& element, json::Value* owned, std::size_t index) {
  const json::Value* kind = element.find("kind");
  if (kind == nullptr || !kind->is_string()) return std::unexpected(command_error(index, "missing `kind`"));
  // A reference into the element, which the reader's messages also use. No field reader may take
  // the member `kind` from an owned element, or this text would be emptied while still in use.
  const std::string& name = kind->as_string();
  FieldReader reader(element, name, owned);
  auto command = read_kind(name, element, reader);
  if (!command) return std::unexpected(command_error(index, "unknown command kind: " + name));
  // Looked at only after the kind is known to exist; here the stored reason gets its command
  // index.
  if (reader.failure()) return std::unexpected(command_error(index, *reader.failure()));
  return std::move(*command);
}

}  // namespace

QwResult<ChangesetCommand> parse_changeset_command(const json::Value& element, std::size_t index) {
  // Without an owned pointer the element stays untouched and its texts are copied.
  return read_command(element, nullptr, index);
}

QwResult<ChangesetCommand> take_changeset_command(json::Value&& element, std::size_t index) {
  // Moved into a local first, so whatever the reader does not take is freed on return. The
  // caller's element is given up even when reading fails.
  json::Value taken = std::move(element);
  return read_command(taken, &taken, index);
}

// The index serves only the error text. The record is copied out, so `object` need not outlive the
// result.
QwResult<MarkupRow> read_markup_record(const json::Value& object, std::size_t index) {
  QW_ASSIGN_OR_RETURN(auto m, markup_from(object), command_error(index, _));
  return m;
}

}  // namespace qw::app::mcp
