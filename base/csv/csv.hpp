// CSV decoding, dialect detection and record reading: the one CSV reader of
// the code base, used by the preview and the import of CSV files (the export
// builds its lines itself).
//
// - decode_csv_bytes detects the encoding (byte-order marks, then UTF-8
//   validity, else Windows-1252); decode_csv_with_encoding decodes with an
//   encoding the user confirmed.
// - sniff_csv_delimiter counts TAB, ',' and ';' in the first ten lines.
// - read_csv_records splits text into records: RFC 4180 quoting, records
//   ending at LF, CR or CR LF, blank lines skipped, ragged records kept as
//   they are, fields untrimmed.
// - guess_header_row tells whether a first record names the columns.
//
// Decoded text is always valid UTF-8. Every function is pure, never fails and
// is safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/declare.hpp"

namespace qw::base::csv {

// How a file's bytes were, or are to be, turned into text.
enum class CsvEncoding : std::uint8_t {
  Utf8,         // UTF-8 without a byte-order mark
  Utf8Bom,      // UTF-8 after the mark EF BB BF, which is removed
  Utf16Le,      // UTF-16 little-endian with the mark FF FE
  Utf16Be,      // UTF-16 big-endian with the mark FE FF
  Windows1252,  // the fallback for legacy files; never fails, but text that was not Latin-1 comes out wrong
};
constexpr auto json_enum(json::tag_t<CsvEncoding>) {
  return json::enumeration<CsvEncoding>(
      "CsvEncoding",
      {{CsvEncoding::Utf8, "utf8", "NARRATIVE: UTF-8 without a byte order mark."},
       {CsvEncoding::Utf8Bom, "utf8Bom",
        "NARRATIVE: UTF-8 with a byte order mark; decoded losslessly, the mark removed before parsing."},
       {CsvEncoding::Utf16Le, "utf16Le", "NARRATIVE: UTF-16 little-endian with a byte order mark."},
       {CsvEncoding::Utf16Be, "utf16Be", "NARRATIVE: UTF-16 big-endian with a byte order mark."},
       {CsvEncoding::Windows1252, "windows1252",
        "NARRATIVE: Windows-1252 fallback for legacy European exports. The decoder cannot fail, since every\n"
        "byte maps to a character, but source data outside Latin-1 comes out wrong, so a needs-attention\n"
        "warning is raised that lets the user reject the file."}});
}

// The field separator: ',' ';' or TAB.
enum class CsvDelimiter : std::uint8_t { Comma, Semicolon, Tab };
constexpr auto json_enum(json::tag_t<CsvDelimiter>) {
  return json::enumeration<CsvDelimiter>(
      "CsvDelimiter", {{CsvDelimiter::Comma, "comma"}, {CsvDelimiter::Semicolon, "semicolon"}, {CsvDelimiter::Tab, "tab"}});
}

// The separator characters, indexed by the delimiter's value.
inline constexpr char kDelimiterChars[3] = {',', ';', '\t'};
constexpr char delimiter_char(CsvDelimiter d) { return kDelimiterChars[static_cast<std::uint8_t>(d)]; }

// How sure a detection is: resolved (picked without doubt), needsAttention
// (picked, worth a glance; committing is allowed), ambiguous (undecided; the
// user must choose before committing).
enum class ColumnStatus : std::uint8_t { Resolved, NeedsAttention, Ambiguous };
constexpr auto json_enum(json::tag_t<ColumnStatus>) {
  return json::enumeration<ColumnStatus>(
      {"ColumnStatus",
       "DEPENDENCY: The three-state resolution of one column or of the whole file. The interface shows the\n"
       "states as green, yellow and red, and the ambiguous state holds back its commit button."},
      {{ColumnStatus::Resolved, "resolved", "NARRATIVE: The detection picked unambiguously."},
       {ColumnStatus::NeedsAttention, "needsAttention",
        "NARRATIVE: Picked, but worth a glance (the Windows-1252 fallback, leading zeros forcing the string\n"
        "type, and the like); the commit is allowed."},
       {ColumnStatus::Ambiguous, "ambiguous",
        "NARRATIVE: Genuinely ambiguous (mixed decimal marks in one column, a US-or-UK date with no day above\n"
        "12 anywhere, tied delimiter counts); the commit is held back until the user picks a type."}});
}

// A number style: english writes 1,234.56 (comma groups, period decimal),
// european 1.234,56 (period groups, comma decimal). A column's decimal style
// on import, the dialect of an export.
enum class CsvDialect : std::uint8_t { English, European };
constexpr auto json_enum(json::tag_t<CsvDialect>) {
  return json::enumeration<CsvDialect>(
      "CsvDialect",
      {{CsvDialect::English, "english",
        "NARRATIVE: Written as 1,234.56: comma thousands separator, period decimal mark; the default of US and\n"
        "UK Excel exports."},
       {CsvDialect::European, "european",
        "NARRATIVE: Written as 1.234,56: period thousands separator, comma decimal mark; the default of German,\n"
        "French, Italian, Spanish and Dutch Excel exports."}});
}

// The type of an imported column.
enum class CsvColType : std::uint8_t { String, Number, Date };
constexpr auto json_enum(json::tag_t<CsvColType>) {
  return json::enumeration<CsvColType>(
      "CsvColType", {{CsvColType::String, "string"}, {CsvColType::Number, "number"}, {CsvColType::Date, "date"}});
}

struct DecodedCsv {
  CsvEncoding encoding = CsvEncoding::Utf8;
  std::string text;
};

// Detects the encoding, first match wins: EF BB BF (utf8Bom, the rest as
// UTF-8 with U+FFFD for malformed sequences), FF FE (utf16Le), FE FF
// (utf16Be), valid UTF-8 (utf8, unchanged; also the empty input), else
// windows1252. With `cut_from_longer` the bytes are the head of a longer file:
// an incomplete UTF-8 sequence that runs into the end of the head still counts
// as valid (the cut fell inside it), and it is left out of the text.
DecodedCsv decode_csv_bytes(std::string_view bytes, bool cut_from_longer = false);

// Decodes with a confirmed encoding: utf8 keeps a leading mark (as U+FEFF),
// utf8Bom removes it, the UTF-16 forms remove their own mark, windows1252
// first honours any of the three marks.
std::string decode_csv_with_encoding(std::string_view bytes, CsvEncoding encoding);

struct SniffedDelimiter {
  CsvDelimiter delimiter = CsvDelimiter::Comma;
  ColumnStatus status = ColumnStatus::Ambiguous;
  bool operator==(const SniffedDelimiter&) const = default;
};

// Counts TAB, ',' and ';' (quotes not considered) in the first ten lines (an
// empty line is one of them; a CR before an LF is no part of its line). The
// highest count wins, ties going to comma, then semicolon, then tab; the
// status is ambiguous when the highest count is 0 or equals the second.
SniffedDelimiter sniff_csv_delimiter(std::string_view text);

using CsvRecord = std::vector<std::string>;

// The text of a file that arrives in pieces, decoded exactly as
// decode_csv_with_encoding decodes the whole: the text of every piece in turn
// is the whole text cut in pieces. A sequence cut by the end of a piece is
// held back for the next; the byte-order mark is judged on the first bytes.
class CsvChunkDecoder {
 public:
  explicit CsvChunkDecoder(CsvEncoding encoding) : encoding_(encoding) {}
  // Appends the text of the next piece to `out`; `last` marks the final one.
  void decode(std::string_view bytes, bool last, std::string& out);

 private:
  enum class Scheme : std::uint8_t { Undecided, Utf8, Utf16Le, Utf16Be, Windows1252 };
  CsvEncoding encoding_;
  Scheme scheme_ = Scheme::Undecided;
  std::string carry_;
};

// Whether bytes that arrive in pieces are valid UTF-8 together; a sequence
// cut by the end of a piece is judged with the next.
class Utf8PieceCheck {
 public:
  void feed(std::string_view bytes, bool last);
  bool valid() const { return valid_; }

 private:
  bool valid_ = true;
  std::string carry_;
};

// What a splitter keeps of wide records and long fields, and the length of
// field it watches for, so that a file of any shape is split in bounded
// memory. The defaults keep everything and watch nothing.
struct CsvSplitBounds {
  // Fields kept of a record; later ones are counted, not kept.
  std::size_t fields = std::numeric_limits<std::size_t>::max();
  // Bytes kept of a field; a longer one is cut there, then back to a whole
  // UTF-8 character.
  std::size_t field_bytes = std::numeric_limits<std::size_t>::max();
  // A field among the first `fields` of a record, from record `watch_from`
  // (0-based) on, holding more characters than this (UTF-8 characters,
  // counted by their leading bytes) is reported by long_field(), whether the
  // record is kept or only counted.
  std::size_t field_chars = std::numeric_limits<std::size_t>::max();
  std::uint64_t watch_from = 0;
};

// A field's place: record and field, both 0-based.
struct CsvFieldAt {
  std::uint64_t record = 0;
  std::size_t field = 0;
  bool operator==(const CsvFieldAt&) const = default;
};

// Splits text that arrives in pieces into the records read_csv_records gives
// for the whole text (within the bounds). Each finished record goes to the
// sink; `finish` ends the last. After `count_only` records are counted only:
// no field is kept and the sink is not called, so a file of any length is
// read in bounded memory.
class CsvRecordSplitter {
 public:
  using Sink = std::function<void(CsvRecord&&)>;
  explicit CsvRecordSplitter(CsvDelimiter delimiter, CsvSplitBounds bounds = {})
      : delim_(delimiter_char(delimiter)), bounds_(bounds) {}
  void feed(std::string_view text, const Sink& done);
  void finish(const Sink& done);
  void count_only() { keep_ = false; }
  // Records finished so far, counted or handed on.
  std::uint64_t records() const { return records_; }
  // Fields finished so far in the record under way, kept or not.
  std::size_t record_fields() const { return fields_in_record_; }
  // Whether a field of a kept record was cut at the byte bound.
  bool cut() const { return cut_; }
  // The first field past the character bound, if any.
  const std::optional<CsvFieldAt>& long_field() const { return long_field_; }

 private:
  enum class At : std::uint8_t { RecordStart, FieldStart, Unquoted, Quoted, QuoteSeen };
  void take(std::string_view run);
  void end_field();
  void end_record(const Sink& done);
  char delim_;
  CsvSplitBounds bounds_;
  At at_ = At::RecordStart;
  bool keep_ = true;
  bool cut_ = false;
  bool field_cut_ = false;
  std::uint64_t records_ = 0;
  std::size_t fields_in_record_ = 0;
  std::size_t field_chars_ = 0;
  std::optional<CsvFieldAt> long_field_;
  std::string field_;
  CsvRecord record_;
};

// Every record of the text, in order. A field that starts with '"' is quoted
// up to its closing quote ("" inside stands for one quote; what follows the
// closing quote up to the delimiter is appended as it stands); a quote inside
// an unquoted field is an ordinary character. Records end at LF, CR or CR LF;
// blank lines give no record; a quoted field left open at the end of the text
// ends there. Held in memory, ragged records allowed: no input is an error.
std::vector<CsvRecord> read_csv_records(std::string_view text, CsvDelimiter delimiter);

// True when the record has a field and every field, trimmed of Unicode white
// space, is non-empty and does not read as a floating-point number (decimal
// forms with optional sign and exponent, and inf, infinity, nan in any case).
bool guess_header_row(std::span<const std::string> first_record);

// Rewrites a number written in `style` (groups and decimal mark, optional
// sign, optional exponent kept as written) to plain period-decimal text; any
// other text, one with white space at an end or with a leading zero in its
// integer part comes back unchanged. european "1.234,56" -> "1234.56".
std::string normalize_decimal_text(std::string_view text, CsvDialect style);

}  // namespace qw::base::csv
