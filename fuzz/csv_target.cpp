#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/csv/csv.hpp"
#include "base/json/value.hpp"
#include "base/json/write.hpp"
#include "base/unicode.hpp"
#include "fuzz/targets.hpp"
#include "quarrow/commands/csv_import.hpp"

namespace qw::fuzz {

namespace csv = base::csv;
namespace fs = std::filesystem;

namespace {

// Every field quoted, quotes doubled: the one form the reader must give back
// field for field, empty records and empty fields included.
std::string write_quoted(const std::vector<csv::CsvRecord>& records, char delimiter) {
  std::string out;
  for (const csv::CsvRecord& record : records) {
    for (std::size_t i = 0; i < record.size(); ++i) {
      if (i > 0) out += delimiter;
      out += '"';
      for (char c : record[i]) {
        if (c == '"') out += '"';
        out += c;
      }
      out += '"';
    }
    out += '\n';
  }
  return out;
}

// One file per process, rewritten for each input: the preview reads a path.
const fs::path& scratch_file() {
  static const fs::path path = fs::temp_directory_path() / ("qw_fuzz_csv_" + std::to_string(::getpid()) + ".csv");
  // The file goes when the process ends.
  static const struct Cleanup {
    fs::path file;
    ~Cleanup() {
      std::error_code ec;
      fs::remove(file, ec);
    }
  } cleanup{path};
  return path;
}

// The records of the whole text as bounds would leave them: the first fields
// of each, each field cut to its first bytes (back to a whole character), and
// the first long field among the kept ones.
struct Bounded {
  std::vector<csv::CsvRecord> records;
  std::optional<csv::CsvFieldAt> long_field;
};
Bounded bounded_by_hand(const std::vector<csv::CsvRecord>& whole, const csv::CsvSplitBounds& b) {
  Bounded out;
  for (std::size_t r = 0; r < whole.size(); ++r) {
    csv::CsvRecord kept;
    for (std::size_t f = 0; f < whole[r].size() && f < b.fields; ++f) {
      const std::string& field = whole[r][f];
      const auto chars = static_cast<std::size_t>(std::count_if(
          field.begin(), field.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
      if (!out.long_field && r >= b.watch_from && chars > b.field_chars) out.long_field = csv::CsvFieldAt{r, f};
      std::string cut = field.substr(0, b.field_bytes);
      if (cut.size() < field.size()) {
        // A character the cut ran into is left out whole.
        std::size_t t = 0;  // continuation bytes at the end
        while (t < cut.size() && t < 4 && (static_cast<unsigned char>(cut[cut.size() - 1 - t]) & 0xC0) == 0x80) ++t;
        if (t < cut.size() && t < 4) {
          const auto lead = static_cast<unsigned char>(cut[cut.size() - 1 - t]);
          const std::size_t need = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
          if (need > t + 1) cut.resize(cut.size() - 1 - t);
        }
      }
      kept.push_back(std::move(cut));
    }
    out.records.push_back(std::move(kept));
  }
  return out;
}

Failure check_bounds(std::string_view bytes, std::size_t cut1, std::size_t cut2) {
  const std::vector<csv::CsvRecord> whole = csv::read_csv_records(bytes, csv::CsvDelimiter::Comma);
  // Small bounds the input's last bytes choose, so that they bite.
  const auto pick = [&](std::size_t from_end, std::size_t mod) {
    return bytes.size() > from_end ? 1 + static_cast<unsigned char>(bytes[bytes.size() - 1 - from_end]) % mod : mod;
  };
  csv::CsvSplitBounds b;
  b.fields = pick(0, 6);
  b.field_bytes = pick(1, 9);
  b.field_chars = pick(2, 7);
  b.watch_from = pick(3, 3) - 1;
  const Bounded want = bounded_by_hand(whole, b);
  std::vector<csv::CsvRecord> got;
  csv::CsvRecordSplitter splitter(csv::CsvDelimiter::Comma, b);
  const csv::CsvRecordSplitter::Sink keep = [&](csv::CsvRecord&& r) { got.push_back(std::move(r)); };
  splitter.feed(bytes.substr(0, cut1), keep);
  splitter.feed(bytes.substr(cut1, cut2 - cut1), keep);
  splitter.feed(bytes.substr(cut2), keep);
  splitter.finish(keep);
  if (got != want.records) return "bounded splitting differs from the whole cut by hand";
  if (splitter.long_field() != want.long_field) return "the first long field differs from the whole's";
  if (splitter.records() != whole.size()) return "bounded splitting counts other records";
  return std::nullopt;
}

Failure check_preview(std::string_view bytes) {
  {
    std::ofstream out(scratch_file(), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  // With bounds small enough to bite: a refusal names a record that is too
  // wide, else every shown record and field keeps within them.
  const app::commands::CsvPreviewBounds small{4, 8};
  auto bounded = app::commands::csv_import_preview(scratch_file().string(), small);
  if (!bounded) {
    if (bounded.error().message().find("CSV file too wide to preview: record ") == std::string::npos) {
      return "bounded preview failed: " + bounded.error().message();
    }
  } else {
    if (bounded->columns.size() > small.columns) return "bounded preview has more columns than its bound";
    for (const auto& row : bounded->sample_rows) {
      if (row.size() > small.columns) return "bounded preview shows a row wider than its bound";
      for (const std::string& field : row) {
        // Windows-1252 turns a byte into at most three.
        if (field.size() > 3 * small.field_bytes) return "bounded preview shows a field longer than its bound";
        if (!base::unicode::is_valid_utf8(field)) return "bounded sample field is not UTF-8: " + excerpt(field);
      }
    }
  }
  auto preview = app::commands::csv_import_preview(scratch_file().string());
  if (!preview) return "preview of a readable file failed: " + preview.error().message();
  if (preview->sample_rows.size() > 50) return "preview holds more than 50 sample rows";
  if (preview->sample_rows.size() > preview->total_rows) return "more sample rows than records";
  for (const auto& row : preview->sample_rows) {
    for (const std::string& field : row) {
      if (!base::unicode::is_valid_utf8(field)) return "sample field is not UTF-8: " + excerpt(field);
    }
  }
  for (const auto& column : preview->columns) {
    if (!base::unicode::is_valid_utf8(column.header)) return "column header is not UTF-8: " + excerpt(column.header);
  }
  // What the command answers must read back as JSON.
  const std::string answer = base::json::to_string(*preview);
  if (!base::json::parse(answer)) return "preview answer is not JSON: " + excerpt(answer);
  return std::nullopt;
}

}  // namespace

Failure csv_target(std::span<const std::uint8_t> input) {
  const std::string_view bytes(reinterpret_cast<const char*>(input.data()), input.size());

  // The decoders always give UTF-8, detected or confirmed, whole or cut.
  for (const bool cut : {false, true}) {
    const csv::DecodedCsv decoded = csv::decode_csv_bytes(bytes, cut);
    if (!base::unicode::is_valid_utf8(decoded.text)) return "detected decoding is not UTF-8";
  }
  for (const csv::CsvEncoding encoding : {csv::CsvEncoding::Utf8, csv::CsvEncoding::Utf8Bom, csv::CsvEncoding::Utf16Le,
                                          csv::CsvEncoding::Utf16Be, csv::CsvEncoding::Windows1252}) {
    if (!base::unicode::is_valid_utf8(csv::decode_csv_with_encoding(bytes, encoding))) {
      return "confirmed decoding " + std::to_string(static_cast<int>(encoding)) + " is not UTF-8";
    }
  }

  // Decoding and splitting in pieces give what the whole gives, wherever the
  // pieces are cut (here at two points the input's first bytes choose).
  const std::size_t cut1 = bytes.empty() ? 0 : static_cast<unsigned char>(bytes[0]) % (bytes.size() + 1);
  const std::size_t cut2 = bytes.size() < 2 ? cut1 : std::max(cut1, static_cast<unsigned char>(bytes[1]) * bytes.size() / 255);
  for (const csv::CsvEncoding encoding : {csv::CsvEncoding::Utf8, csv::CsvEncoding::Utf8Bom, csv::CsvEncoding::Utf16Le,
                                          csv::CsvEncoding::Utf16Be, csv::CsvEncoding::Windows1252}) {
    csv::CsvChunkDecoder decoder(encoding);
    std::string pieces;
    decoder.decode(bytes.substr(0, cut1), false, pieces);
    decoder.decode(bytes.substr(cut1, cut2 - cut1), false, pieces);
    decoder.decode(bytes.substr(cut2), true, pieces);
    if (pieces != csv::decode_csv_with_encoding(bytes, encoding)) {
      return "decoding in pieces differs from the whole, encoding " + std::to_string(static_cast<int>(encoding));
    }
  }
  {
    std::vector<csv::CsvRecord> pieces;
    csv::CsvRecordSplitter splitter(csv::CsvDelimiter::Comma);
    const csv::CsvRecordSplitter::Sink keep = [&](csv::CsvRecord&& r) { pieces.push_back(std::move(r)); };
    splitter.feed(bytes.substr(0, cut1), keep);
    splitter.feed(bytes.substr(cut1, cut2 - cut1), keep);
    splitter.feed(bytes.substr(cut2), keep);
    splitter.finish(keep);
    if (pieces != csv::read_csv_records(bytes, csv::CsvDelimiter::Comma)) return "splitting in pieces differs";
  }
  if (auto f = check_bounds(bytes, cut1, cut2)) return f;

  const std::string text = csv::decode_csv_bytes(bytes).text;
  const csv::SniffedDelimiter sniffed = csv::sniff_csv_delimiter(text);
  if (sniffed.status == csv::ColumnStatus::NeedsAttention) return "delimiter sniffing answered needsAttention";
  for (const csv::CsvDelimiter delimiter : {csv::CsvDelimiter::Comma, csv::CsvDelimiter::Semicolon,
                                            csv::CsvDelimiter::Tab}) {
    const std::vector<csv::CsvRecord> records = csv::read_csv_records(text, delimiter);
    for (const csv::CsvRecord& record : records) {
      if (record.empty()) return "a record without a field";
    }
    const std::string written = write_quoted(records, csv::delimiter_char(delimiter));
    if (csv::read_csv_records(written, delimiter) != records) {
      return "quoted records read back differently: " + excerpt(written);
    }
    if (!records.empty()) (void)csv::guess_header_row(records.front());
    // A number that normalises becomes plain period-decimal text, which
    // normalising again as english leaves as it is.
    for (std::size_t r = 0; r < std::min<std::size_t>(records.size(), 64); ++r) {
      for (const std::string& field : records[r]) {
        for (const csv::CsvDialect style : {csv::CsvDialect::English, csv::CsvDialect::European}) {
          const std::string once = csv::normalize_decimal_text(field, style);
          if (once == field && style == csv::CsvDialect::European) continue;
          if (csv::normalize_decimal_text(once, csv::CsvDialect::English) != once) {
            return "normalised number changes again: " + excerpt(field) + " -> " + excerpt(once);
          }
        }
      }
    }
  }
  return check_preview(bytes);
}

}  // namespace qw::fuzz
