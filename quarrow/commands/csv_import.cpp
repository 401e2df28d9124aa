/*
 * Turns a picked delimited text file into a guess about its columns, and the confirmed columns
 * into sheet layouts and row cells. The preview passes the file once in pieces through a splitter,
 * keeps the first records, and runs each column's kept values through the date, leading-zero and
 * number tests in that order. For the commit, CsvFileRecords decodes and splits the file piece by
 * piece and hands the records out in batches. Layouts have to be built before cells, because each
 * cell is keyed by the id of its column's layout. Both reading loops look at the stop request
 * before each piece.
 */
#include "quarrow/commands/csv_import.hpp"

#include <algorithm>
#include <cerrno>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/json/codec.hpp"
#include "base/text_decode.hpp"
#include "base/try.hpp"
#include "base/unicode.hpp"
#include "cascade/eval/operators.hpp"
#include "cascade/lang/names.hpp"
#include "cascade/lang/printer.hpp"
#include "cascade/solver/compute.hpp"
#include "quarrow/commands/picked_file.hpp"
#include "quarrow/spreadsheet/import_sheet.hpp"
#include "quarrow/state/app_state.hpp"

namespace qw::app::commands {
namespace {

// Encoding and delimiter are first judged from this many bytes; whether the file really is UTF-8
// is settled only after the last piece.
constexpr std::size_t kCsvHeadBytes = 65536;
constexpr std::size_t kCsvSampleRows = 50;
// The header and the sample: all a preview keeps of a file's records.
constexpr std::size_t kCsvKeptRecords = kCsvSampleRows + 1;
// The file is read in pieces of this size (at least the head).
constexpr std::size_t kCsvPieceBytes = std::size_t{1} << 20;
// The head is a prefix of the first piece alone, so a smaller piece would leave the encoding and
// delimiter to be judged on fewer bytes than intended.
static_assert(kCsvPieceBytes >= kCsvHeadBytes);

constexpr std::string_view kWin1252Warning = "File decoded as Windows-1252 — verify special characters are correct.";

// An empty text passes, so a caller that needs at least one digit has to test for emptiness or
// length itself.
bool csv_all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return base::ascii_is_digit(c); });
}

// Two ASCII digits, or '+' and one digit; the value or none.
std::optional<int> csv_two_char_number(std::string_view s) {
  // "05" and "+5" both give 5, while "-5", " 5" and "5" give none.
  if (s.size() != 2) return std::nullopt;
  if (s[0] == '+' && base::ascii_is_digit(s[1])) return s[1] - '0';
  if (base::ascii_is_digit(s[0]) && base::ascii_is_digit(s[1])) return (s[0] - '0') * 10 + (s[1] - '0');
  return std::nullopt;
}

// A number that failed to parse lies in no range, so callers need no separate test for none.
bool csv_in_range(std::optional<int> v, int lo, int hi) { return v && *v >= lo && *v <= hi; }

// Takes the text apart as sign, integer part, fraction and exponent. With '.' and ',' the text
// "-1,234.5e+3" loses its minus, has exponent digits "3", grouped integer "1,234" and fraction
// "5", and passes. A leading plus, ".5" and "5." all fail, since both sides of a written decimal
// mark need digits.
bool csv_is_style_number(std::string_view value, char decimal, char group) {
  std::string_view t = base::unicode::trim(value);
  if (t.empty()) return false;
  if (t[0] == '-') t.remove_prefix(1);
  std::string_view mantissa = t;
  if (const std::size_t e = t.find_first_of("eE"); e != std::string_view::npos) {
    std::string_view exp = t.substr(e + 1);
    if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) exp.remove_prefix(1);
    if (exp.empty() || !csv_all_digits(exp)) return false;
    mantissa = t.substr(0, e);
  }
  const std::size_t dot = mantissa.find(decimal);
  // With no decimal mark, `dot` is npos and substr takes the whole mantissa, so a bare integer
  // goes through the same grouping test.
  if (!is_grouped_integer(mantissa.substr(0, dot), group)) return false;
  if (dot == std::string_view::npos) return true;
  const std::string_view frac = mantissa.substr(dot + 1);
  return !frac.empty() && csv_all_digits(frac);
}

CsvColumnPreview csv_column_of(std::string name, CsvColType type, std::optional<CsvDialect> style,
                           std::optional<std::string> format, ColumnStatus status, std::string_view warning) {
  return {std::move(name), type, style, std::move(format), status, std::string(warning)};
}

}  // namespace

// ------------------------------------------------------------- value tests

DateKind classify_date_text(std::string_view value) {
  // Judges by shape and ranges only, with a day of 1 to 31 accepted for every month. The length
  // test comes first because the fixed indexes below rely on ten bytes being there; it also means
  // that "1/2/2024" is not a date here.
  const std::string_view t = base::unicode::trim(value);
  if (t.size() != 10) return DateKind::NotDate;
  if (t[4] == '-' && t[7] == '-' && csv_all_digits(t.substr(0, 4)) && csv_in_range(csv_two_char_number(t.substr(5, 2)), 1, 12) &&
      csv_in_range(csv_two_char_number(t.substr(8, 2)), 1, 31)) {
    return DateKind::Iso;
  }
  if (t[2] == '/') {
    const auto first = csv_two_char_number(t.substr(0, 2));
    const auto second = csv_two_char_number(t.substr(3, 2));
    if (t[5] != '/' || !csv_all_digits(t.substr(6, 4)) || !first || !second || *second == 0) return DateKind::NotDate;
    // The day flags mean "can only be a day", so they start at 13 and never overlap the month
    // flags. 25/03/2024 is day first, 03/25/2024 is month first, 03/04/2024 fits either order, and
    // 25/26/2024 sets two day flags and is no date. A first number of 0 sets no flag and is
    // refused at the end.
    const bool first_day = *first >= 13 && *first <= 31;
    const bool first_month = *first >= 1 && *first <= 12;
    const bool second_day = *second >= 13 && *second <= 31;
    const bool second_month = *second >= 1 && *second <= 12;
    if (first_day && second_month) return DateKind::SlashDayFirst;
    if (first_month && second_day) return DateKind::SlashMonthFirst;
    if (first_month && second_month) return DateKind::SlashEither;
    return DateKind::NotDate;
  }
  if (t[2] == '.') {
    if (t[5] == '.' && csv_all_digits(t.substr(6, 4)) && csv_in_range(csv_two_char_number(t.substr(0, 2)), 1, 31) &&
        csv_in_range(csv_two_char_number(t.substr(3, 2)), 1, 12)) {
      return DateKind::DottedDayFirst;
    }
    return DateKind::NotDate;
  }
  return DateKind::NotDate;
}

// Plain digits of any length pass. With separators the first group has one to three digits and
// each later one exactly three: "1,234,567" passes, "12,34" fails on its second group and
// "1234,567" on its first.
bool is_grouped_integer(std::string_view text, char separator) {
  if (text.empty()) return false;
  if (csv_all_digits(text)) return true;
  std::size_t start = 0;
  bool first = true;
  for (;;) {
    const std::size_t sep = text.find(separator, start);
    const std::string_view piece =
        text.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start);
    if (!csv_all_digits(piece)) return false;
    // The digit test above lets an empty piece through, so ",234" is refused here by the emptiness
    // check and "1,,234" by the length check.
    if (first ? (piece.empty() || piece.size() > 3) : piece.size() != 3) return false;
    first = false;
    if (sep == std::string_view::npos) return true;
    start = sep + 1;
  }
}

bool is_english_number(std::string_view value) { return csv_is_style_number(value, '.', ','); }
bool is_european_number(std::string_view value) { return csv_is_style_number(value, ',', '.'); }

// Says which decimal style a text proves. "1,234.56" is English, "0,5" European and "42" plain;
// "1.234" reads as a decimal in one style and as a grouped integer in the other, so it is Either.
// "1234.567" is English alone, because a first group of four digits is no European grouping.
NumberKind classify_number_text(std::string_view value) {
  std::string_view t = base::unicode::trim(value);
  if (t.empty()) return NumberKind::NotNumber;
  const bool english = is_english_number(t);
  const bool european = is_european_number(t);
  if (!english && !european) return NumberKind::NotNumber;
  if (t[0] == '-') t.remove_prefix(1);
  const std::string_view mantissa = t.substr(0, t.find_first_of("eE"));
  const std::size_t dot = mantissa.rfind('.');
  const std::size_t comma = mantissa.rfind(',');
  // When both marks occur, the later one has to be the decimal mark, so only that style's result
  // counts.
  if (dot != std::string_view::npos && comma != std::string_view::npos) {
    if (comma < dot) return english ? NumberKind::English : NumberKind::NotNumber;
    return european ? NumberKind::European : NumberKind::NotNumber;
  }
  // No mark at all, as in "42" or "-3e5": both styles read the same value, so the text says
  // nothing about style.
  if (dot == std::string_view::npos && comma == std::string_view::npos) return NumberKind::Plain;
  // Only one kind of mark is left here. "1.234.567" has three digits after its last dot but fails
  // as English, since its fraction would hold a second dot, and so comes out as European.
  const std::size_t last = dot != std::string_view::npos ? dot : comma;
  if (mantissa.size() - last - 1 == 3 && english && european) return NumberKind::Either;
  return english ? NumberKind::English : NumberKind::European;
}

// "007", "00" and "-01" count; a lone "0" does not, nor does "0.5" or "0,5", whose mark is not a
// digit.
bool has_leading_zeros(std::string_view value) {
  std::string_view t = base::unicode::trim(value);
  if (!t.empty() && t[0] == '-') t.remove_prefix(1);
  return t.size() >= 2 && t[0] == '0' && csv_all_digits(t);
}

// ---------------------------------------------------------------- inference

CsvColumnPreview infer_csv_column(std::string name, std::span<const std::string_view> values) {
  // Blank values are dropped first, so gaps in a column never change its type. What remains has to
  // agree as a whole: a single value outside a family rules that family out for the column.
  std::vector<std::string_view> kept;
  kept.reserve(values.size());
  for (const std::string_view v : values)
    if (!base::unicode::trim(v).empty()) kept.push_back(v);
  if (kept.empty()) return csv_column_of(std::move(name), CsvColType::String, {}, {}, ColumnStatus::Resolved, "");

  // Date pass: every value a date, all of one family.
  bool all_dates = true, iso = false, dotted = false, day_first = false, month_first = false, either = false;
  for (const std::string_view v : kept) {
    switch (classify_date_text(v)) {
      case DateKind::Iso: iso = true; break;
      case DateKind::DottedDayFirst: dotted = true; break;
      case DateKind::SlashDayFirst: day_first = true; break;
      case DateKind::SlashMonthFirst: month_first = true; break;
      case DateKind::SlashEither: either = true; break;
      case DateKind::NotDate: all_dates = false; break;
    }
    if (!all_dates) break;
  }
  const bool slash = day_first || month_first || either;
  // Exactly one family may occur. A column mixing 2024-01-05 with 05.01.2024 falls through to the
  // number pass, where neither form is a number, and ends as text.
  if (all_dates && (int(iso) + int(dotted) + int(slash)) == 1) {
    // This helper moves `name` out, so it may run only once; each use is therefore a return.
    const auto date = [&](std::optional<std::string> format, ColumnStatus status, std::string_view warning) {
      return csv_column_of(std::move(name), CsvColType::Date, {}, std::move(format), status, warning);
    };
    if (iso) return date("YYYY-MM-DD", ColumnStatus::Resolved, "");
    if (dotted) return date("DD.MM.YYYY", ColumnStatus::Resolved, "");
    if (day_first && month_first) {
      return date({}, ColumnStatus::Ambiguous,
                  "Slash dates conflict — some rows are clearly DD/MM, others clearly MM/DD.");
    }
    // One clear value settles the undecided ones: 25/03/2024 next to 03/04/2024 makes the whole
    // column DD/MM/YYYY.
    if (day_first) return date("DD/MM/YYYY", ColumnStatus::Resolved, "");
    if (month_first) return date("MM/DD/YYYY", ColumnStatus::Resolved, "");
    return date({}, ColumnStatus::Ambiguous, "Slash dates: every value could be DD/MM or MM/DD — pick one.");
  }

  // This has to come before the number pass, where "007" would count as a plain number and the
  // column would lose its zeros. One such value is enough to keep the whole column as text.
  if (std::any_of(kept.begin(), kept.end(), [](std::string_view v) { return has_leading_zeros(v); })) {
    return csv_column_of(std::move(name), CsvColType::String, {}, {}, ColumnStatus::NeedsAttention,
                     "Leading zeros detected — kept as text to preserve SKU/parcel formatting.");
  }

  bool english = false, european = false, either_number = false;
  for (const std::string_view v : kept) {
    switch (classify_number_text(v)) {
      case NumberKind::English: english = true; break;
      case NumberKind::European: european = true; break;
      case NumberKind::Either: either_number = true; break;
      case NumberKind::Plain: break;
      case NumberKind::NotNumber:
        return csv_column_of(std::move(name), CsvColType::String, {}, {}, ColumnStatus::Resolved, "");
    }
  }
  const auto number = [&](std::optional<CsvDialect> style, ColumnStatus status, std::string_view warning) {
    return csv_column_of(std::move(name), CsvColType::Number, style, {}, status, warning);
  };
  // Only values that prove a style count as a conflict. An Either value joins whichever style the
  // others prove: "1,234" with "5.5" makes an English column.
  if (english && european) {
    return number({}, ColumnStatus::Ambiguous,
                  "Mixed decimal styles — some rows are English (1,234.56), others European (1.234,56).");
  }
  if (english) return number(CsvDialect::English, ColumnStatus::Resolved, "");
  if (european) return number(CsvDialect::European, ColumnStatus::Resolved, "");
  if (either_number) {
    return number({}, ColumnStatus::Ambiguous,
                  "Could be English thousands (1,234) or European decimal (1,234) — pick a style.");
  }
  // Only plain numbers were seen. Both styles read them alike, so English is set and the user has
  // nothing to choose.
  return number(CsvDialect::English, ColumnStatus::Resolved, "");
}

// ------------------------------------------------------------------ preview

std::vector<bool> repeated_csv_headers(std::span<const std::string_view> headers) {
  // The result runs parallel to `headers`. The first use of a name stays false and only later ones
  // are marked; empty headers are neither marked nor remembered.
  std::vector<bool> out(headers.size(), false);
  std::unordered_set<std::string> uppers, canonicals;
  for (std::size_t i = 0; i < headers.size(); ++i) {
    if (headers[i].empty()) continue;
    auto keys = cascade::lang::collision_keys(headers[i]);
    // Both inserts run before the results are joined, so a header that clashes on one key still
    // leaves its other key behind for later headers to clash with.
    const bool upper_new = uppers.insert(std::move(keys.written)).second;
    const bool canonical_new = canonicals.insert(std::move(keys.dot)).second;
    out[i] = !upper_new || !canonical_new;
  }
  return out;
}

QwResult<std::string> read_import_file(const std::string& path) {
  return read_picked_file(path, "read " + path + ": ");
}

base::csv::CsvSplitBounds csv_commit_bounds(std::size_t columns, bool has_header) {
  base::csv::CsvSplitBounds bounds;
  bounds.fields = columns;
  bounds.field_chars = cascade::eval::kMaxTextLength;
  // A character takes at most four bytes: a field kept whole until it is known
  // to be too long, and never more.
  bounds.field_bytes = 4 * (cascade::eval::kMaxTextLength + 1);
  // The index of the first data record: 1 when record 0 is the header, otherwise 0.
  bounds.watch_from = has_header ? 1 : 0;
  return bounds;
}

// The character limit is copied because the bounds go to the splitter, while next() needs the
// number for its refusal text.
CsvFileRecords::CsvFileRecords(PickedFilePieces pieces, CsvEncoding encoding, CsvDelimiter delimiter,
                               base::csv::CsvSplitBounds bounds, WorkStop stop)
    : field_chars_(bounds.field_chars),
      pieces_(std::move(pieces)),
      stop_(stop),
      decoder_(encoding),
      splitter_(delimiter, bounds) {}

// Opening the file can fail and a constructor has no result to return, so the file is opened here
// and the constructor receives pieces that are already open.
QwResult<CsvFileRecords> CsvFileRecords::open(const std::string& path, CsvEncoding encoding, CsvDelimiter delimiter,
                                              base::csv::CsvSplitBounds bounds, WorkStop stop) {
  QW_ASSIGN_OR_RETURN(auto pieces, PickedFilePieces::open(path, "read " + path + ": ", kCsvPieceBytes));
  return CsvFileRecords(std::move(pieces), encoding, delimiter, bounds, stop);
}

// Reads the whole file with a splitter of its own and returns the number of records, a header
// record included. Counting mode has to be set before the first piece is fed. A read error or a
// stop is returned as the failure.
QwResult<std::uint64_t> CsvFileRecords::count(const std::string& path, CsvEncoding encoding, CsvDelimiter delimiter,
                                              base::csv::CsvSplitBounds bounds, WorkStop stop) {
  QW_ASSIGN_OR_RETURN(auto file, open(path, encoding, delimiter, bounds, stop));
  file.splitter_.count_only();
  std::vector<base::csv::CsvRecord> none;
  QW_TRY(file.next(1, none));  // none is ever ready: reads to the end
  return file.splitter_.records();
}

// Replaces `out` with up to `count` records. Fewer than asked, or none, means the file has ended;
// after a failure `out` is empty.
QwResult<void> CsvFileRecords::next(std::size_t count, std::vector<base::csv::CsvRecord>& out) {
  out.clear();
  const base::csv::CsvRecordSplitter::Sink keep = [this](base::csv::CsvRecord&& r) { ready_.push_back(std::move(r)); };
  // A piece may yield more records than were asked for, and the surplus waits in `ready_`. If 100
  // are wanted and a piece gives 250, the first two calls share that piece and the third, with 50
  // left, reads on.
  while (ready_.size() < count && !ended_) {
    if (stop_requested(stop_)) return std::unexpected(work_stopped("import"));
    bool last = false;
    QW_ASSIGN_OR_RETURN(const std::string_view piece, pieces_.next(last));
    text_.clear();
    // Pieces are cut by size, so a character may straddle two of them; that is why one decoder
    // serves all pieces and is told which is the last.
    decoder_.decode(piece, last, text_);
    splitter_.feed(text_, keep);
    // Once `ended_` is set, later calls only drain `ready_` and never ask for a piece again.
    if (last) {
      splitter_.finish(keep);
      ended_ = true;
    }
    // Tested before anything is handed out, so no record of the piece with the long field reaches
    // the caller. The stored positions count from 0 and the message counts from 1.
    if (const auto& at = splitter_.long_field()) {
      return std::unexpected(QwError::InvalidArgument(fmt::format(
          "CSV import: field {} of record {} holds more than {} characters, the most a cell takes", at->field + 1,
          at->record + 1, field_chars_)));
    }
  }
  const std::size_t n = std::min(count, ready_.size());
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(std::move(ready_.front()));
    ready_.pop_front();
  }
  return {};
}

QwResult<CsvPreview> csv_import_preview(const std::string& path, const CsvPreviewBounds& bounds, WorkStop stop) {
  CsvPreview preview;
  preview.path = path;
  // The file passes once, piece by piece: the head settles the encoding and
  // the delimiter, the records the sample needs are kept and the rest are
  // only counted. Without a mark the bytes are split as they stand (the
  // delimiters, quotes and line ends are ASCII, which UTF-8 and
  // Windows-1252 both keep as is) while the whole is checked for UTF-8, and
  // the kept fields are decoded once that is known.
  // What is kept is bounded by the shape of the file too: a field is cut to
  // what a sample shows, and a shown record one field past the columns a
  // sheet takes ends the reading, however long its line is.
  base::csv::CsvSplitBounds split_bounds;
  // The extra field is what makes a wide record recognisable: with a limit of 3 columns the bound
  // is 4, and a record of size 4 is seen to be too wide, whereas one held to 3 would look as if it
  // fitted.
  split_bounds.fields = bounds.columns + 1;
  split_bounds.field_bytes = bounds.field_bytes;
  std::optional<base::csv::CsvRecordSplitter> splitter;
  std::optional<base::csv::CsvChunkDecoder> decoder;
  base::csv::Utf8PieceCheck whole_utf8;
  std::vector<base::csv::CsvRecord> records;
  std::vector<bool> record_cut;  // whether a field of the kept record was cut
  const base::csv::CsvRecordSplitter::Sink keep = [&](base::csv::CsvRecord&& r) {
    records.push_back(std::move(r));
    // Marks only the first kept record at which the splitter reports a cut. That is enough,
    // because the later test asks just whether a mark lies among the records shown.
    record_cut.push_back(splitter->cut() && std::find(record_cut.begin(), record_cut.end(), true) == record_cut.end());
    if (records.size() == kCsvKeptRecords) splitter->count_only();
  };
  // The refusal of a shown record too wide, by its 1-based number: one of the
  // first 50 as soon as it is seen to be, the 51st once it is known to be shown.
  const auto too_wide = [&](std::uint64_t record) {
    return std::unexpected(QwError::InvalidArgument(
        fmt::format("CSV file too wide to preview: record {} has more than {} fields, the most columns a sheet takes",
                    record, bounds.columns)));
  };
  std::string text;
  QW_ASSIGN_OR_RETURN(auto pieces, PickedFilePieces::open(path, "read " + path + ": ", kCsvPieceBytes));
  // The body runs at least once, so the splitter is set by the time the code after the loop uses
  // it.
  for (bool last = false; !last;) {
    // A large file takes a while to pass: the end of the program is seen
    // between two pieces.
    if (stop_requested(stop)) return std::unexpected(work_stopped("preview"));
    QW_ASSIGN_OR_RETURN(const std::string_view piece, pieces.next(last));
    if (!splitter) {
      // Tells the head's decoding that more bytes follow. A file of 100000 bytes arrives as one
      // last piece, yet its head stops at 65536, so `last` alone would not do.
      const bool cut = !last || piece.size() > kCsvHeadBytes;
      const base::csv::DecodedCsv head = base::csv::decode_csv_bytes(piece.substr(0, kCsvHeadBytes), cut);
      const base::csv::SniffedDelimiter sniffed = base::csv::sniff_csv_delimiter(head.text);
      preview.encoding = head.encoding;
      preview.delimiter = sniffed.delimiter;
      preview.delimiter_status = sniffed.status;
      // This must come before the first feed, since the `keep` sink reads the splitter through the
      // optional.
      splitter.emplace(sniffed.delimiter, split_bounds);
      if (head.encoding != CsvEncoding::Utf8 && head.encoding != CsvEncoding::Windows1252) {
        decoder.emplace(head.encoding);
      }
    }
    if (decoder) {
      text.clear();
      decoder->decode(piece, last, text);
      splitter->feed(text, keep);
    } else {
      whole_utf8.feed(piece, last);
      splitter->feed(piece, keep);
    }
    if (last) splitter->finish(keep);
    for (std::size_t r = 0; r < std::min(records.size(), kCsvSampleRows); ++r) {
      if (records[r].size() > bounds.columns) return too_wide(r + 1);
    }
    // The record still being read is checked as well, so a very long line is refused before its
    // end is reached. It applies only while that record would be among the first 50.
    if (records.size() < kCsvSampleRows && splitter->record_fields() > bounds.columns) {
      return too_wide(records.size() + 1);
    }
  }
  if (!decoder) {
    // A clean head over a file that is not UTF-8 further on: the records come
    // out as Windows-1252, so say so; committing as utf8 would turn the
    // later characters into U+FFFD.
    preview.encoding = whole_utf8.valid() ? CsvEncoding::Utf8 : CsvEncoding::Windows1252;
    if (preview.encoding == CsvEncoding::Windows1252) {
      for (base::csv::CsvRecord& record : records)
        for (std::string& field : record) field = base::text::decode_windows1252(field);
    }
  }
  if (preview.encoding == CsvEncoding::Windows1252) preview.file_warnings.emplace_back(kWin1252Warning);

  // If no record came out of the file, the guess is false, both bounds are 0 and the preview has
  // no columns and no sample rows.
  preview.has_header_guess = !records.empty() && base::csv::guess_header_row(records.front());
  const std::size_t first = preview.has_header_guess ? 1 : 0;
  // With a header and 51 records kept, rows 1 to 50 are shown. Without one, 0 to 49 are, and the
  // 51st record is kept but left out.
  const std::size_t last = std::min(records.size(), first + kCsvSampleRows);
  // `last` exceeds 50 only when a header pushes the sample on to the 51st record, so a wide 51st
  // record is no reason to refuse a file that does not show it.
  if (last > kCsvSampleRows && records[kCsvSampleRows].size() > bounds.columns) return too_wide(kCsvSampleRows + 1);
  if (std::find(record_cut.begin(), record_cut.begin() + static_cast<std::ptrdiff_t>(last), true) !=
      record_cut.begin() + static_cast<std::ptrdiff_t>(last)) {
    preview.file_warnings.push_back(fmt::format(
        "Fields longer than {} bytes are shown cut to their first {} bytes; the import reads them whole.",
        bounds.field_bytes, bounds.field_bytes));
  }

  // The widest shown data row sets the number of columns, and shorter rows add no values to the
  // columns they lack. The header's width counts only when it is the file's sole record.
  std::size_t column_count = 0;
  for (std::size_t r = first; r < last; ++r) column_count = std::max(column_count, records[r].size());
  if (preview.has_header_guess && splitter->records() == 1) column_count = records.front().size();

  // These are views into `records`, so the records must stay untouched until every column has been
  // inferred.
  std::vector<std::string_view> values;
  for (std::size_t i = 0; i < column_count; ++i) {
    std::string name;
    if (preview.has_header_guess && i < records.front().size() && !records.front()[i].empty()) {
      name = records.front()[i];
    } else {
      // A missing or empty label is replaced by its 1-based position, so an unnamed third column
      // becomes "Col 3".
      name = "Col " + std::to_string(i + 1);
    }
    values.clear();
    for (std::size_t r = first; r < last; ++r)
      if (i < records[r].size()) values.push_back(records[r][i]);
    preview.columns.push_back(infer_csv_column(std::move(name), values));
  }
  std::vector<std::string_view> headers;
  for (const CsvColumnPreview& c : preview.columns) headers.push_back(c.header);
  const std::vector<bool> repeated = repeated_csv_headers(headers);
  for (std::size_t i = 0; i < repeated.size(); ++i) {
    if (!repeated[i]) continue;
    CsvColumnPreview& c = preview.columns[i];
    // Replaces the status and warning that inference gave, as the name has to be changed before
    // the import whatever the type is.
    c.status = ColumnStatus::Ambiguous;
    c.warning = "Header \"" + c.header + "\" repeats an earlier column's name — rename it before importing.";
  }
  // Formulas name a column as [label], so the commit refuses a label holding
  // a bracket: say so here, before the user confirms.
  for (std::size_t i = 0; i < repeated.size(); ++i) {
    CsvColumnPreview& c = preview.columns[i];
    // A column already marked as repeated keeps that warning, since there is room for only one.
    if (repeated[i] || c.header.find_first_of("[]") == std::string::npos) continue;
    c.status = ColumnStatus::Ambiguous;
    c.warning = "Header \"" + c.header + "\" holds '[' or ']', which formulas cannot name — rename it before importing.";
  }
  // The rows are moved, not copied, which empties them in `records`; nothing may read the records
  // after this.
  preview.sample_rows.assign(std::make_move_iterator(records.begin() + static_cast<std::ptrdiff_t>(first)),
                             std::make_move_iterator(records.begin() + static_cast<std::ptrdiff_t>(last)));
  // Counts every record of the file, the header included: one header and 200 rows give 201.
  preview.total_rows = static_cast<std::uint32_t>(splitter->records());
  return preview;
}

BlockingWork<CsvPreview> csv_import_preview_work(state::AppState& app, std::string path) {
  // The path is owned by the task, but the stop flag is only pointed to, so `app` has to outlive
  // the work.
  return {kCsvPreviewJoinText,
          [stop = &app.long_work_stop(), path = std::move(path)] { return csv_import_preview(path, {}, stop); }};
}

// ------------------------------------------------------------------- commit

std::vector<spreadsheet::ImportColumnLayout> csv_import_column_layouts(std::span<const CsvImportColumn> columns,
                                                                       std::uint32_t first_column_id) {
  std::vector<spreadsheet::ImportColumnLayout> out;
  out.reserve(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    spreadsheet::ImportColumnLayout col;
    col.source = cascade::lang::ColumnSource::user();
    // Ids run on from the first: 7 with three columns gives "7", "8" and "9". The sum is taken in
    // 64 bits so that it cannot wrap near the top of the 32-bit range.
    col.id = std::to_string(static_cast<std::uint64_t>(first_column_id) + i);
    col.label = columns[i].header;
    switch (columns[i].col_type) {
      case CsvColType::Number: col.format = "number"; break;
      case CsvColType::Date: col.format = "date"; break;
      case CsvColType::String: break;
    }
    out.push_back(std::move(col));
  }
  return out;
}

// Makes one entry per data record, even when all its fields are empty, so row positions match the
// file. The first record given is skipped whenever `has_header` is set, so a caller passing
// batches sets it for the first batch only.
std::vector<cascade::verbs::RowCells> csv_import_row_cells(std::span<const base::csv::CsvRecord> records,
                                                           bool has_header,
                                                           std::span<const spreadsheet::ImportColumnLayout> layouts,
                                                           std::span<const CsvImportColumn> columns) {
  std::vector<cascade::verbs::RowCells> rows;
  const std::size_t first = has_header && !records.empty() ? 1 : 0;
  // Fields beyond the confirmed columns are dropped, and a short record simply has fewer cells.
  const std::size_t width = std::min(layouts.size(), columns.size());
  rows.reserve(records.size() - first);
  for (std::size_t r = first; r < records.size(); ++r) {
    cascade::verbs::RowCells cells;
    const base::csv::CsvRecord& record = records[r];
    cells.reserve(std::min(record.size(), width));
    for (std::size_t j = 0; j < record.size() && j < width; ++j) {
      const std::string& field = record[j];
      // An empty field makes no cell at all rather than a cell with empty text.
      if (field.empty()) continue;
      const CsvImportColumn& col = columns[j];
      // The field is normalised only when a style was chosen; a number column without one falls to
      // the last branch and keeps its text.
      if (col.col_type == CsvColType::Number && col.decimal_style) {
        cells.emplace(layouts[j].id, base::csv::normalize_decimal_text(field, *col.decimal_style));
      } else if (col.col_type == CsvColType::String && !cascade::solver::parse_literal_value(field).is_text()) {
        // Typed as it stands, 007 or 42 would read as a number and TRUE as a
        // boolean; a text formula keeps every field of a text column text.
        cells.emplace(layouts[j].id, "=" + cascade::lang::print_expr(cascade::lang::Expr::text(field), {}));
      } else {
        // Dates, numbers without a style and texts that already read as text are stored exactly as
        // they stand in the file.
        cells.emplace(layouts[j].id, field);
      }
    }
    rows.push_back(std::move(cells));
  }
  return rows;
}

}  // namespace qw::app::commands

// The writers that csv_import.hpp leaves to this file.
namespace qw::base::json {
// A type whose writer is declared extern needs its instantiation here, or code calling that writer
// fails to link.
template void write(std::string&, const app::commands::CsvColumnPreview&);
template void write(std::string&, const app::commands::CsvImportColumn&);
template void write(std::string&, const app::commands::CsvImportOptions&);
template void write(std::string&, const app::commands::CsvPreview&);
}  // namespace qw::base::json
