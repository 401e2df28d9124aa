/*
 * Reads a .bpx profile as a stream of XML events, builds a preview of its columns, and stores
 * chosen columns as a preset. The reading functions nest as the elements do: profile, column,
 * choice list, choice item. They share one BpxEvents and so one place in the input: each is called
 * just after its start tag and must consume everything through the matching end tag, or its caller
 * would take a child's end tag for its own. The preview works on the finished profile and never
 * touches the XML. The import does not parse the file again; it stores the columns it is handed
 * and only asks for the path's metadata.
 */
#include "quarrow/commands/bpx.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <unordered_set>
#include <utility>

#include "base/ascii.hpp"
#include "base/crypto.hpp"
#include "base/decimal.hpp"
#include "base/json/codec.hpp"
#include "base/json/value.hpp"
#include "base/limits.hpp"
#include "base/try.hpp"
#include "base/unicode.hpp"
#include "base/xml_pull.hpp"
#include "quarrow/db/worksheets/column_presets.hpp"
#include "quarrow/commands/picked_file.hpp"
#include "quarrow/state/app_state.hpp"
#include "quarrow/state/ops_worksheet_reads.hpp"

namespace qw::app::commands {
namespace {

namespace xml = base::xml;
using xml::EventKind;

template <class T>
using BpxResult = std::expected<T, BpxParseError>;

BpxParseError bpx_xml_error(std::string message, std::uint64_t position) {
  return {BpxParseError::Kind::Xml, std::move(message), position};
}

// Empty text is refused explicitly, because all_of is true of an empty range. The number readers
// below rely on it: a lone "+" is empty once its sign is removed.
bool bpx_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return base::ascii_is_digit(c); });
}

// Nothing is trimmed here: "+7" gives 7, while "-7", " 7" and "4294967296" give no value.
std::optional<std::uint32_t> bpx_unsigned(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (!bpx_digits(s)) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : s) {
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after every digit, so v never exceeds ten times the 32-bit maximum plus nine, and a
    // long run of digits cannot overflow the 64-bit sum.
    if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

std::optional<std::int32_t> bpx_signed(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (!bpx_digits(s)) return std::nullopt;
  std::int64_t v = 0;
  for (const char c : s) {
    v = v * 10 + (c - '0');
    // A magnitude of exactly 2147483648 is let through, because it is valid with a minus sign;
    // without one the range check after the loop refuses it.
    if (v > std::int64_t{1} << 31) return std::nullopt;
  }
  if (negative) v = -v;
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  return static_cast<std::int32_t>(v);
}

// Case and surrounding blanks do not matter, but every other text, such as "1", "yes" or nothing,
// counts as false rather than as an error.
bool bpx_flag(std::string_view s) { return base::ascii_iequals(base::unicode::trim(s), "true"); }

std::optional<double> bpx_float(std::string_view text) { return base::parse_decimal(base::unicode::trim(text)); }

// The match is exact, case and blanks included: "number" becomes Other with that text and is later
// previewed as an unknown type with a warning.
BpxSubtype bpx_subtype_of(std::optional<std::string> text) {
  static constexpr std::pair<std::string_view, BpxSubtype::Kind> kNamed[] = {
      {"Text", BpxSubtype::Kind::Text},     {"Number", BpxSubtype::Kind::Number},
      {"Date", BpxSubtype::Kind::Date},     {"Choice", BpxSubtype::Kind::Choice},
      {"Formula", BpxSubtype::Kind::Formula},
  };
  const std::string s = text.value_or("");
  for (const auto& [name, kind] : kNamed)
    if (s == name) return {kind, {}};
  return {BpxSubtype::Kind::Other, s};
}

// The pull reader with the profile's rules on top: errors mapped, names checked.
class BpxEvents {
 public:
  BpxEvents(std::string_view text, WorkStop stop) : reader_(text), stop_(stop) {}

  // Every read of the profile passes here, so the program's stop is looked
  // at every few thousand events wherever the reader is.
  BpxResult<xml::Event> next() {
    // The counter is raised before the test, so the stop is first looked at on call number
    // kPickedFileStopEvery; a shorter profile is read to its end even when the stop is set.
    if (++read_ % base::limits::kPickedFileStopEvery == 0 && stop_requested(stop_)) {
      return std::unexpected(BpxParseError{BpxParseError::Kind::Stopped, {}, reader_.position()});
    }
    // In the macro's last argument, _ stands for the reader's own error, which is rewrapped here
    // with its byte position.
    QW_ASSIGN_OR_RETURN(auto ev, reader_.next(), bpx_xml_error(_.message, _.position));
    return ev;
  }
  // next() does not call this, so each loop that handles a tag has to. Only the local name is
  // looked at.
  static BpxResult<void> check_name(const xml::Event& ev) {
    if (!base::unicode::is_valid_utf8(xml::local_name(ev.name))) {
      return std::unexpected(BpxParseError{BpxParseError::Kind::NonUtf8Name, {}, 0});
    }
    return {};
  }

  // After a start tag: up to and including its end tag (or the end of input).
  BpxResult<void> skip_element() {
    // Starts at 1 because the caller has already taken the start tag. For <a><b></b></a> the depth
    // runs 1, 2, 1, 0, and the loop ends having consumed </a>.
    std::size_t depth = 1;
    while (depth > 0) {
      QW_ASSIGN_OR_RETURN(auto ev, next());
      if (ev.kind == EventKind::Eof) return {};
      // A nested start tag is only counted; within a skipped element, names are checked at the end
      // tags.
      if (ev.kind == EventKind::Start) ++depth;
      if (ev.kind == EventKind::End) {
        QW_TRY(check_name(ev));
        --depth;
      }
    }
    return {};
  }

  // After a start tag: the text standing directly inside the element.
  BpxResult<std::string> read_element_text() {
    std::string out;
    for (;;) {
      QW_ASSIGN_OR_RETURN(auto ev, next());
      switch (ev.kind) {
        case EventKind::Text: {
          QW_ASSIGN_OR_RETURN(auto text, xml::unescape_xml(ev.text), bpx_xml_error(_, reader_.position()));
          out += text;
          break;
        }
        case EventKind::CData:
          // CDATA is taken literally, with no entity decoding. A section that is not valid UTF-8
          // is left out without an error.
          if (base::unicode::is_valid_utf8(ev.text)) out += ev.text;
          break;
        // A child is consumed whole and its text dropped: A<b>x</b>B gives "AB".
        case EventKind::Start: {
          QW_TRY(check_name(ev));
          QW_TRY(skip_element());
          break;
        }
        // Children have consumed their own end tags by now, so the first one seen here closes the
        // element being read.
        case EventKind::End:
          QW_TRY(check_name(ev));
          return out;
        case EventKind::Eof:
          return out;
        default:
          break;
      }
    }
  }

 private:
  xml::PullReader reader_;
  WorkStop stop_;
  // Counts over the whole read and is never reset, so nested elements do not restart the interval
  // between looks at the stop.
  std::size_t read_ = 0;
};

// The first attribute with the wanted local name wins. A missing one is a success holding no
// value, which callers can tell from malformed text. Other attributes are not unescaped, so a bad
// entity in them does not fail the lookup.
BpxResult<std::optional<std::string>> bpx_attribute(std::string_view attrs, std::string_view wanted) {
  for (const auto& a : xml::parse_attributes(attrs)) {
    if (xml::local_name(a.name) != wanted) continue;
    // Only the attribute text is at hand, not the reader, so the error carries position 0.
    QW_ASSIGN_OR_RETURN(auto v, xml::unescape_xml(a.value), bpx_xml_error(_, 0));
    return std::optional<std::string>(std::move(v));
  }
  return std::optional<std::string>();
}

BpxResult<BpxChoiceDef> bpx_read_item(BpxEvents& events, std::string_view attrs) {
  BpxChoiceDef item;
  std::unordered_set<std::string> unrecognised;  // one item may hold any number of unknown children
  QW_ASSIGN_OR_RETURN(auto index, bpx_attribute(attrs, "Index"));
  // A missing, malformed or too large Index becomes 0, so the value need not be unique. Items keep
  // document order and are not sorted by it.
  item.index = index ? bpx_unsigned(*index).value_or(0) : 0;
  for (;;) {
    QW_ASSIGN_OR_RETURN(auto ev, events.next());
    if (ev.kind == EventKind::Eof) return item;
    if (ev.kind == EventKind::End) {
      QW_TRY(BpxEvents::check_name(ev));
      return item;  // the reader pairs end tags: this one closes the Item
    }
    if (ev.kind != EventKind::Start) continue;
    QW_TRY(BpxEvents::check_name(ev));
    const std::string name(xml::local_name(ev.name));
    // Text is read for unknown children too, which moves past their end tags. A bad entity
    // standing directly in such a child therefore fails the read.
    QW_ASSIGN_OR_RETURN(auto text, events.read_element_text());
    if (name == "Value") {
      item.value = std::move(text);
    } else if (name == "Default") {
      item.is_default = bpx_flag(text);
    } else if (std::find(std::begin(kChoiceNumericCandidates), std::end(kChoiceNumericCandidates), name) !=
               std::end(kChoiceNumericCandidates)) {
      // The first candidate that parses is kept: <Number>abc</Number> followed by
      // <Numeric>2.5</Numeric> gives 2.5, and a later candidate does not replace it. Value and
      // Default, by contrast, take the last occurrence.
      if (!item.numeric) item.numeric = bpx_float(text);
    } else if (unrecognised.insert(name).second) {
      item.unrecognised_children.push_back(name);
    }
  }
}

BpxResult<std::vector<BpxChoiceDef>> bpx_read_items(BpxEvents& events) {
  std::vector<BpxChoiceDef> items;
  for (;;) {
    QW_ASSIGN_OR_RETURN(auto ev, events.next());
    if (ev.kind == EventKind::Eof) return items;
    if (ev.kind == EventKind::End) {
      QW_TRY(BpxEvents::check_name(ev));
      return items;
    }
    if (ev.kind != EventKind::Start) continue;
    QW_TRY(BpxEvents::check_name(ev));
    if (xml::local_name(ev.name) == "Item") {
      QW_ASSIGN_OR_RETURN(auto item, bpx_read_item(events, ev.attrs));
      items.push_back(std::move(item));
    } else {
      // The foreign element must be passed over whole, or its end tag would be taken for the end
      // of the list.
      QW_TRY(events.skip_element());
    }
  }
}

BpxResult<BpxColumnDef> bpx_read_column_item(BpxEvents& events, std::string_view attrs) {
  BpxColumnDef def;
  QW_ASSIGN_OR_RETURN(auto index, bpx_attribute(attrs, "Index"));
  def.index = index ? bpx_unsigned(*index).value_or(0) : 0;
  QW_ASSIGN_OR_RETURN(auto subtype, bpx_attribute(attrs, "Subtype"));
  def.subtype = bpx_subtype_of(std::move(subtype));
  for (;;) {
    QW_ASSIGN_OR_RETURN(auto ev, events.next());
    if (ev.kind == EventKind::Eof) return def;
    if (ev.kind == EventKind::End) {
      QW_TRY(BpxEvents::check_name(ev));
      return def;
    }
    if (ev.kind != EventKind::Start) continue;
    QW_TRY(BpxEvents::check_name(ev));
    const std::string_view name = xml::local_name(ev.name);
    if (name == "Items") {
      // Assigned, not appended: a second Items element replaces the choices of the first.
      QW_ASSIGN_OR_RETURN(def.choice_items, bpx_read_items(events));
      continue;
    }
    const bool known = name == "Name" || name == "DefaultValue" || name == "Format" || name == "Expression" ||
                       name == "DisplayOrder" || name == "Precision" || name == "Deleted" || name == "AllowCustom";
    // Unknown children of a column are skipped without decoding their text and without being
    // recorded; only those of choice items are reported as drift.
    if (!known) {
      QW_TRY(events.skip_element());
      continue;
    }
    // The copy keeps the name independent of the reader, which read_element_text moves on.
    const std::string key(name);
    QW_ASSIGN_OR_RETURN(auto text, events.read_element_text());
    // At most one of these tests matches, so the moved text is not used again. A repeated element
    // overwrites the earlier value, even with nothing: Precision "2" followed by Precision "x"
    // leaves no precision.
    if (key == "Name") def.name = std::move(text);
    if (key == "DefaultValue") def.default_value = std::move(text);
    if (key == "Format") def.format = std::move(text);
    if (key == "Expression") def.expression = std::move(text);
    if (key == "DisplayOrder") def.display_order = bpx_signed(text);
    if (key == "Precision") def.precision = bpx_unsigned(text);
    if (key == "Deleted") def.deleted = bpx_flag(text);
    if (key == "AllowCustom") def.allow_custom = bpx_flag(text);
  }
}

}  // namespace

std::string BpxParseError::display() const {
  switch (kind) {
    case Kind::Xml:
      return "xml parse error at byte " + std::to_string(position) + ": " + message;
    case Kind::RootNotFound:
      // The message that read_bpx_profile supplies has angle brackets of its own, so the text ends
      // in <<missing root>>.
      return "expected <RevuProfile> root element, found <" + message + ">";
    case Kind::NonUtf8Name:
      return "non-utf8 element or attribute name encountered";
    case Kind::TooManyColumns:
      return fmt::format("the profile defines more than {} columns, more than a sheet takes", kBpxMaxColumns);
    case Kind::Stopped: return "the read was stopped: the program is closing";
  }
  return message;
}

std::expected<BpxProfile, BpxParseError> read_bpx_profile(std::string_view bytes, WorkStop stop) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  BpxEvents events(bytes, stop);
  BpxProfile profile;
  bool root_found = false;
  for (;;) {
    QW_ASSIGN_OR_RETURN(auto ev, events.next());
    if (ev.kind == EventKind::Eof) break;
    // No depth is tracked in this loop. These end tags belong to elements outside column items,
    // whose own end tags bpx_read_column_item consumes.
    if (ev.kind == EventKind::End) {
      QW_TRY(BpxEvents::check_name(ev));
      continue;
    }
    if (ev.kind != EventKind::Start) continue;
    QW_TRY(BpxEvents::check_name(ev));
    const std::string_view name = xml::local_name(ev.name);
    // Only the first RevuProfile sets the version. It need not come first or enclose the columns:
    // its presence is tested once, after the whole input has been read.
    if (name == "RevuProfile" && !root_found) {
      QW_ASSIGN_OR_RETURN(profile.version, bpx_attribute(ev.attrs, "Version"));
      root_found = true;
    } else if (name == "BSIColumnItem") {
      // Tested before the item is parsed: 16384 columns pass, and the start tag of one more fails
      // the whole profile instead of cutting the list short.
      if (profile.columns.size() == kBpxMaxColumns) {
        return std::unexpected(BpxParseError{BpxParseError::Kind::TooManyColumns, {}, 0});
      }
      // A column item nested inside another does not reach this loop, since it is skipped there as
      // an unknown child.
      QW_ASSIGN_OR_RETURN(auto col, bpx_read_column_item(events, ev.attrs));
      profile.columns.push_back(std::move(col));
    }
  }
  if (!root_found) return std::unexpected(BpxParseError{BpxParseError::Kind::RootNotFound, "<missing root>", 0});
  return profile;
}

// ----------------------------------------------------------------- preview

BpxColumnPreview bpx_column_preview(std::uint32_t position, const BpxColumnDef& def, BpxDrift& drift) {
  BpxColumnPreview col;
  switch (def.subtype.kind) {
    case BpxSubtype::Kind::Text: col.col_type = BpxColType::Text, col.raw_subtype = "Text"; break;
    case BpxSubtype::Kind::Number: col.col_type = BpxColType::Number, col.raw_subtype = "Number"; break;
    case BpxSubtype::Kind::Date: col.col_type = BpxColType::Date, col.raw_subtype = "Date"; break;
    case BpxSubtype::Kind::Choice: col.col_type = BpxColType::Choice, col.raw_subtype = "Choice"; break;
    case BpxSubtype::Kind::Formula: col.col_type = BpxColType::Formula, col.raw_subtype = "Formula"; break;
    case BpxSubtype::Kind::Other: col.col_type = BpxColType::Unknown, col.raw_subtype = def.subtype.other; break;
  }
  if (def.subtype.kind == BpxSubtype::Kind::Other) {
    col.warnings.push_back("Subtype '" + def.subtype.other + "' not recognized — importing as text.");
  }
  // Not tied to the Choice subtype: a column of any type with this flag gets the warning and needs
  // attention.
  if (def.allow_custom) {
    col.warnings.emplace_back(
        "AllowCustom=True in Bluebeam — QW doesn't enforce dropdown constraints; imports as free-text.");
  }
  // The predicate returns the optional itself, so it tests that a number is present, not that it
  // is nonzero. An item with 0 counts.
  if (def.subtype.kind == BpxSubtype::Kind::Choice &&
      std::any_of(def.choice_items.begin(), def.choice_items.end(), [](const BpxChoiceDef& i) { return i.numeric; })) {
    col.warnings.emplace_back(
        "Choice column has numeric values — lookup-table materialization pending confirmed-sample pass; imports as "
        "text in v1.");
  }
  if (def.display_order == -1 && !def.deleted) {
    col.warnings.emplace_back("Hidden in Bluebeam (DisplayOrder=-1) — importing as visible.");
  }
  for (const auto& item : def.choice_items) {
    // Collected whatever the column's subtype, and for deleted columns as well.
    for (const auto& tag : item.unrecognised_children) drift.add(tag);
    std::optional<double> numeric;
    // JSON has no notation for infinity or NaN, so such a number is left empty.
    if (item.numeric && std::isfinite(*item.numeric)) numeric = item.numeric;
    col.choice_items.push_back({item.value, item.is_default, numeric});
  }
  // Must follow every warning above, since an empty list is what makes a column Resolved. Deleted
  // takes precedence: a deleted column with AllowCustom keeps its warning but has the status
  // Deleted.
  col.status = def.deleted            ? BpxColumnStatus::Deleted
               : col.warnings.empty() ? BpxColumnStatus::Resolved
                                      : BpxColumnStatus::NeedsAttention;
  // The place in the document, not the Index attribute, which may repeat or have fallen back to 0.
  col.source_index = position;
  col.name = def.name;
  col.display_order = def.display_order;
  col.precision = def.precision;
  col.format = def.format;
  col.allow_custom = def.allow_custom;
  col.default_value = def.default_value;
  col.expression = def.expression;
  col.deleted = def.deleted;
  return col;
}

std::string bpx_default_worksheet_name(std::string_view path) {
  // The last component that names something: separators of either kind and
  // "." components at the end are passed over.
  std::string_view rest = path;
  // For "/a/Takeoff.v2.bpx/./" the first round finds "." and passes over it, the second finds
  // "Takeoff.v2.bpx", and the result is "Takeoff.v2".
  std::string_view file;
  while (!rest.empty()) {
    while (!rest.empty() && (rest.back() == '/' || rest.back() == '\\')) rest.remove_suffix(1);
    const std::size_t sep = rest.find_last_of("/\\");
    const std::string_view comp = sep == std::string_view::npos ? rest : rest.substr(sep + 1);
    rest = sep == std::string_view::npos ? std::string_view() : rest.substr(0, sep);
    if (comp == ".") continue;
    file = comp;
    break;
  }
  // A path of separators only leaves file empty. The parent directory ".." and a bare drive such
  // as "C:" name no file either.
  if (file.empty() || file == ".." || (file.size() == 2 && file[1] == ':')) return "Bluebeam Profile";
  const std::size_t dot = file.rfind('.');
  // A leading dot does not start an extension, so ".bpx" is returned whole.
  if (dot == std::string_view::npos || dot == 0) return std::string(file);
  return std::string(file.substr(0, dot));
}

QwResult<BpxPreview> bpx_import_preview(const std::string& path, WorkStop stop) {
  QW_ASSIGN_OR_RETURN(auto bytes, read_picked_file_at_most(path, "read " + path + ": ", kBpxMaxBytes, [&](std::size_t n) {
                        return QwError::InvalidArgument(fmt::format("{}: too large for a .bpx profile: {} bytes (at most {})",
                                                                    path, n, kBpxMaxBytes));
                      }));
  auto read = read_bpx_profile(bytes, stop);
  // Taken out before the general mapping below, which would otherwise report a closing program as
  // an invalid argument.
  if (!read && read.error().kind == BpxParseError::Kind::Stopped) {
    return std::unexpected(work_stopped(".bpx preview"));
  }
  QW_ASSIGN_OR_RETURN(auto profile, std::move(read), QwError::InvalidArgument(".bpx parse error: " + _.display()));
  BpxPreview preview;
  preview.path = path;
  preview.version = std::move(profile.version);
  // One collector serves all columns, so a name met in several of them is reported once for the
  // file.
  BpxDrift met;
  for (std::size_t i = 0; i < profile.columns.size(); ++i) {
    preview.columns.push_back(bpx_column_preview(static_cast<std::uint32_t>(i), profile.columns[i], met));
  }
  std::vector<std::string> drift = std::move(met).take();
  // A profile without columns is not an error; the preview carries a warning instead.
  if (preview.columns.empty()) {
    preview.file_warnings.emplace_back("No Custom Columns in this .bpx profile — nothing to import.");
  }
  if (!drift.empty()) {
    std::string joined;
    // Joined before the sort below: with Zed met before Alpha, the warning says "Zed, Alpha" while
    // the tag list holds Alpha, Zed.
    for (const auto& t : drift) joined += (joined.empty() ? "" : ", ") + t;
    preview.file_warnings.push_back("Schema drift on Choice items — unrecognized child elements: " + joined +
                                    ". Please share this .bpx so we can extend the parser.");
    std::sort(drift.begin(), drift.end());
    drift.erase(std::unique(drift.begin(), drift.end()), drift.end());
  }
  preview.schema_drift_tags = std::move(drift);
  preview.default_worksheet_name = bpx_default_worksheet_name(path);
  return preview;
}

// The task holds app by reference, so app must outlive it; the path is moved into the task.
BlockingWork<BpxPreview> bpx_import_preview_work(state::AppState& app, std::string path) {
  return {kBpxPreviewJoinText,
          [&app, path = std::move(path)] { return bpx_import_preview(path, &app.long_work_stop()); },
          WorkPool::PickedFileCheck};
}

// ------------------------------------------------------------------ import

std::string ensure_formula_prefix(std::string_view text) {
  // "  A*B " becomes "=A*B", and "= A" is returned as it is. Blank text stays empty, so no lone
  // "=" is produced.
  const std::string_view t = base::unicode::trim(text);
  if (t.empty() || t.front() == '=') return std::string(t);
  return "=" + std::string(t);
}

std::string bpx_preset_columns_json(std::span<const BpxImportColumn> columns) {
  namespace json = base::json;
  json::Array out;
  out.reserve(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const BpxImportColumn& c = columns[i];
    json::Value formula;
    // An expression on a column of another type is dropped, and a blank one sets no formula.
    if (c.col_type == BpxColType::Formula && c.expression) {
      std::string f = ensure_formula_prefix(*c.expression);
      if (!f.empty()) formula = json::Value(std::move(f));
    }
    json::Value format;
    // Formula columns are formatted as numbers too. Text, Choice and Unknown columns get no
    // format.
    if (c.col_type == BpxColType::Number || c.col_type == BpxColType::Formula) format = json::Value("number");
    if (c.col_type == BpxColType::Date) format = json::Value("date");
    json::Object obj;
    obj.insert_or_assign("label", json::Value(c.name));
    obj.insert_or_assign("source", json::Value(json::Object{{"kind", json::Value("user")}}));
    obj.insert_or_assign("default_formula", std::move(formula));
    obj.insert_or_assign("is_key", json::Value(false));
    obj.insert_or_assign("format", std::move(format));
    // The precision is passed on as given, with no upper limit applied here.
    obj.insert_or_assign("decimals", c.precision ? json::Value(*c.precision) : json::Value());
    // Positions count from 1 in the order of the given columns, unlike the preview's source_index,
    // which counts from 0.
    obj.insert_or_assign("position", json::Value(static_cast<unsigned long long>(i + 1)));
    out.emplace_back(std::move(obj));
  }
  return json::to_string(json::Value(std::move(out)));
}

QwResult<db::ColumnPreset> bpx_import_columns_as_preset(state::AppState& app, const std::string& path,
                                                        const BpxImportOptions& options) {
  // The checks on the options come before any look at the file, and the save is the last step, so
  // a failure in any check stores nothing.
  if (options.columns.empty()) {
    return std::unexpected(QwError::InvalidArgument(".bpx import: at least one column required"));
  }
  const std::string name(base::unicode::trim(options.name));
  if (name.empty()) return std::unexpected(QwError::InvalidArgument(".bpx import: preset name required"));
  const std::string id = base::uuid_v4();
  // Must come before stat: c_str() would end at the first NUL, and the metadata of a different
  // path would be asked for.
  QW_TRY(refuse_nul_in_path(path));
  struct stat st {};
  // Shows only that the path can be reached; its contents are not opened or compared with the
  // chosen columns.
  if (::stat(path.c_str(), &st) != 0) {
    return std::unexpected(QwError::Io("read " + path + ": " + QwError::os_error_text(errno)));
  }
  const std::string columns = bpx_preset_columns_json(options.columns);
  return state::column_presets_save(app, id, name, columns);
}

BlockingWork<db::ColumnPreset> bpx_import_commit_work(state::AppState& app, std::string path,
                                                      BpxImportOptions options) {
  // The task owns the path and the options but refers to app, which must outlive it. No stop is
  // handed to the import.
  return {kBpxImportJoinText, [&app, path = std::move(path), options = std::move(options)] {
            return bpx_import_columns_as_preset(app, path, options);
          }};
}

}  // namespace qw::app::commands

// The writers that bpx.hpp leaves to this file.
namespace qw::base::json {
// These match the extern template declarations in bpx.hpp, which keep other files from
// instantiating the writers. A type declared there needs its line here, or uses of its writer may
// fail to link.
template void write(std::string&, const app::commands::BpxChoiceItem&);
template void write(std::string&, const app::commands::BpxColumnPreview&);
template void write(std::string&, const app::commands::BpxImportColumn&);
template void write(std::string&, const app::commands::BpxImportOptions&);
template void write(std::string&, const app::commands::BpxPreview&);
}  // namespace qw::base::json
