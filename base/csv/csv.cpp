/*
 * Turns CSV bytes into UTF-8 text and that text into records, whole or piece by piece. For whole
 * input, decode_csv_bytes picks the encoding and decode_csv_with_encoding applies a given one;
 * CsvChunkDecoder does the latter across pieces, carrying over bytes that a piece boundary may
 * have split. CsvRecordSplitter is a state machine whose feed calls must be followed by finish,
 * and read_csv_records runs it over one string. The remaining functions work on decoded text: they
 * choose a delimiter, judge a header row and rewrite numbers.
 */
#include "base/csv/csv.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "base/ascii.hpp"
#include "base/decimal.hpp"
#include "base/text_decode.hpp"
#include "base/unicode.hpp"

namespace qw::base::csv {
namespace {

bool csv_has_prefix(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Whether `tail` (from the first ill-formed offset to the end) is the start of
// a well-formed multi-byte sequence that the end of the input cut short.
bool csv_is_cut_utf8_sequence(std::string_view tail) {
  if (tail.empty()) return false;
  const auto lead = static_cast<unsigned char>(tail[0]);
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 3;
    // The narrowed second-byte ranges shut out overlong forms (E0, F0), surrogates (ED) and values
    // above U+10FFFF (F4): no further byte could complete such a sequence.
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return false;
  }
  if (tail.size() >= need) return false;
  for (std::size_t i = 1; i < tail.size(); ++i) {
    const auto b = static_cast<unsigned char>(tail[i]);
    const unsigned char l = i == 1 ? lo : 0x80;
    const unsigned char h = i == 1 ? hi : 0xBF;
    if (b < l || b > h) return false;
  }
  return true;
}

// The bytes held back from the last piece followed by `bytes`: the piece
// itself when nothing was held back, else joined in `joined`. The carry is
// taken.
std::string_view csv_after_carry(std::string& carry, std::string_view bytes, std::string& joined) {
  if (carry.empty()) return bytes;
  // The caller owns joined because the returned view points into it; clear() then gives the
  // moved-from carry a known state.
  joined = std::move(carry);
  joined.append(bytes);
  carry.clear();
  return joined;
}

// True for an empty view, so callers that need a digit test for emptiness themselves.
bool csv_all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return ascii_is_digit(c); });
}

}  // namespace

DecodedCsv decode_csv_bytes(std::string_view bytes, bool cut_from_longer) {
  // Marks are tested first because FF and FE never occur in valid UTF-8: a UTF-16 file would
  // otherwise end up as Windows-1252.
  if (csv_has_prefix(bytes, "\xEF\xBB\xBF")) return {CsvEncoding::Utf8Bom, text::decode_utf8_lossy(bytes.substr(3))};
  if (csv_has_prefix(bytes, "\xFF\xFE")) return {CsvEncoding::Utf16Le, text::decode_utf16(bytes, text::Utf16Order::Little)};
  if (csv_has_prefix(bytes, "\xFE\xFF")) return {CsvEncoding::Utf16Be, text::decode_utf16(bytes, text::Utf16Order::Big)};
  const std::size_t bad = unicode::first_invalid_utf8(bytes);
  if (bad == std::string_view::npos) return {CsvEncoding::Utf8, std::string(bytes)};
  // Everything before bad is valid, so it is copied as it stands. "caf" followed by the byte C3
  // gives "caf" as UTF-8 when the input is a cut head, but is read as Windows-1252 when it is the
  // whole file.
  if (cut_from_longer && csv_is_cut_utf8_sequence(bytes.substr(bad))) {
    return {CsvEncoding::Utf8, std::string(bytes.substr(0, bad))};
  }
  return {CsvEncoding::Windows1252, text::decode_windows1252(bytes)};
}

std::string decode_csv_with_encoding(std::string_view bytes, CsvEncoding encoding) {
  switch (encoding) {
    case CsvEncoding::Utf8:
      return text::decode_utf8_lossy(bytes);
    case CsvEncoding::Utf8Bom:
      if (csv_has_prefix(bytes, "\xEF\xBB\xBF")) bytes.remove_prefix(3);
      return text::decode_utf8_lossy(bytes);
    case CsvEncoding::Utf16Le:
      return text::decode_utf16(bytes, text::Utf16Order::Little);
    case CsvEncoding::Utf16Be:
      return text::decode_utf16(bytes, text::Utf16Order::Big);
    case CsvEncoding::Windows1252:
      return text::decode_windows1252_bom_sniffed(bytes);
  }
  return text::decode_utf8_lossy(bytes);
}

// The scheme is fixed once, on the first call that has three bytes or is the last, and later
// pieces reuse it. Pieces must come in file order with last set on the final one; otherwise bytes
// held in carry_ never reach out. A change to the rules for marks must be made in
// decode_csv_with_encoding too.
void CsvChunkDecoder::decode(std::string_view bytes, bool last, std::string& out) {
  std::string joined;
  std::string_view in = csv_after_carry(carry_, bytes, joined);
  if (scheme_ == Scheme::Undecided) {
    // Every mark is judged on at most three bytes.
    if (in.size() < 3 && !last) {
      carry_.assign(in);
      return;
    }
    const bool utf8_mark = csv_has_prefix(in, "\xEF\xBB\xBF");
    const bool le_mark = csv_has_prefix(in, "\xFF\xFE");
    const bool be_mark = csv_has_prefix(in, "\xFE\xFF");
    std::size_t mark = 0;
    switch (encoding_) {
      case CsvEncoding::Utf8: scheme_ = Scheme::Utf8; break;
      case CsvEncoding::Utf8Bom:
        scheme_ = Scheme::Utf8;
        mark = utf8_mark ? 3 : 0;
        break;
      case CsvEncoding::Utf16Le:
        scheme_ = Scheme::Utf16Le;
        mark = le_mark ? 2 : 0;
        break;
      case CsvEncoding::Utf16Be:
        scheme_ = Scheme::Utf16Be;
        mark = be_mark ? 2 : 0;
        break;
      case CsvEncoding::Windows1252:
        scheme_ = utf8_mark ? Scheme::Utf8 : le_mark ? Scheme::Utf16Le : be_mark ? Scheme::Utf16Be : Scheme::Windows1252;
        mark = utf8_mark ? 3 : (le_mark || be_mark) ? 2 : 0;
        break;
    }
    in.remove_prefix(mark);
  }
  std::size_t take = in.size();
  switch (scheme_) {
    case Scheme::Undecided:
    case Scheme::Utf8:
      if (!last) {
        // Hold back a sequence that the end of the piece may have cut.
        for (std::size_t k = 1; k <= std::min<std::size_t>(3, in.size()); ++k) {
          const auto b = static_cast<unsigned char>(in[in.size() - k]);
          // Continuation bytes are skipped to reach the lead byte: a piece ending in E2 82 stops
          // at k = 2 and holds both back. Three steps suffice, since a cut sequence has at most
          // three of its four bytes.
          if ((b & 0xC0) == 0x80) continue;
          if (csv_is_cut_utf8_sequence(in.substr(in.size() - k))) take = in.size() - k;
          break;
        }
      }
      out += text::decode_utf8_lossy(in.substr(0, take));
      break;
    case Scheme::Utf16Le:
    case Scheme::Utf16Be: {
      const auto order = scheme_ == Scheme::Utf16Le ? text::Utf16Order::Little : text::Utf16Order::Big;
      if (!last) {
        // An odd last byte is half a code unit and waits. A unit's high byte comes second in
        // little-endian order and first in big-endian.
        take -= take % 2;
        if (take >= 2) {
          const auto hi = static_cast<unsigned char>(in[take - (order == text::Utf16Order::Little ? 1 : 2)]);
          if (hi >= 0xD8 && hi <= 0xDB) take -= 2;  // a high surrogate waits for its pair
        }
      }
      const std::string_view piece = in.substr(0, take);
      // The decoder drops a leading mark; inside the text it is a character.
      if (csv_has_prefix(piece, order == text::Utf16Order::Little ? "\xFF\xFE" : "\xFE\xFF")) out += "\xEF\xBB\xBF";
      out += text::decode_utf16(piece, order);
      break;
    }
    case Scheme::Windows1252: out += text::decode_windows1252(in); break;
  }
  carry_.assign(in.substr(take));
}

void Utf8PieceCheck::feed(std::string_view bytes, bool last) {
  if (!valid_) return;
  std::string joined;
  const std::string_view in = csv_after_carry(carry_, bytes, joined);
  const std::size_t bad = unicode::first_invalid_utf8(in);
  if (bad == std::string_view::npos) return;
  // At most three bytes are carried. On the last piece nothing can complete them, so a cut
  // sequence counts as invalid.
  if (!last && csv_is_cut_utf8_sequence(in.substr(bad))) {
    carry_.assign(in.substr(bad));
    return;
  }
  valid_ = false;
}

SniffedDelimiter sniff_csv_delimiter(std::string_view text) {
  // Counts in the order comma, semicolon, tab: the tie order.
  std::array<std::uint32_t, 3> counts{};
  const auto bump = [](std::uint32_t& c) {
    if (c != std::numeric_limits<std::uint32_t>::max()) ++c;
  };
  std::size_t lines = 0;
  std::size_t pos = 0;
  while (lines < 10 && pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    for (const char c : line) {
      if (c == ',') bump(counts[0]);
      if (c == ';') bump(counts[1]);
      if (c == '\t') bump(counts[2]);
    }
    ++lines;
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  // The stable sort keeps the order comma, semicolon, tab among equal counts. Counts of 1, 2 and 0
  // give semicolon, resolved; 1, 1 and 0 give comma, ambiguous.
  std::array<std::size_t, 3> order{0, 1, 2};
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return counts[a] > counts[b]; });
  const std::uint32_t top = counts[order[0]];
  const std::uint32_t second = counts[order[1]];
  const auto delimiter = static_cast<CsvDelimiter>(order[0]);
  const bool ambiguous = top == 0 || top == second;
  return {delimiter, ambiguous ? ColumnStatus::Ambiguous : ColumnStatus::Resolved};
}

namespace {

// Drops a UTF-8 sequence that a cut at the end of `s` left incomplete.
void csv_drop_cut_sequence(std::string& s) {
  for (std::size_t k = 1; k <= std::min<std::size_t>(4, s.size()); ++k) {
    const auto b = static_cast<unsigned char>(s[s.size() - k]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    // The lead byte tells the full length. For 61 E2 82 the scan stops at k = 2 with need = 3, so
    // both bytes go and "a" stays.
    const std::size_t need = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    if (need > k) s.resize(s.size() - k);
    return;
  }
}

}  // namespace

// Fields beyond the bound are ignored here, though end_field still counts them. Keeping and
// watching are separate steps, so long fields are still found after count_only.
void CsvRecordSplitter::take(std::string_view run) {
  if (fields_in_record_ >= bounds_.fields) return;
  if (keep_) {
    // The min keeps the subtraction from wrapping. With a bound of 5 and 3 bytes held, a run of 4
    // adds 2 and marks the field as cut.
    const std::size_t room = bounds_.field_bytes - std::min(bounds_.field_bytes, field_.size());
    if (run.size() > room) field_cut_ = true;
    field_.append(run.substr(0, room));
  }
  if (bounds_.field_chars != std::numeric_limits<std::size_t>::max() && !long_field_ &&
      records_ >= bounds_.watch_from) {
    // Only bytes that start a character count, so one split between two runs is counted once.
    // Reaching the bound is allowed; the first field to exceed it is recorded and ends the watch.
    field_chars_ += static_cast<std::size_t>(
        std::count_if(run.begin(), run.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
    if (field_chars_ > bounds_.field_chars) long_field_ = CsvFieldAt{records_, fields_in_record_};
  }
}

void CsvRecordSplitter::end_field() {
  if (keep_ && fields_in_record_ < bounds_.fields) {
    if (field_cut_) {
      csv_drop_cut_sequence(field_);
      cut_ = true;
    }
    record_.push_back(std::move(field_));
  }
  field_.clear();
  field_cut_ = false;
  field_chars_ = 0;
  ++fields_in_record_;
}

// end_field runs first, as no delimiter follows the last field. The count rises before the sink is
// called, so records() already includes the record the sink receives.
void CsvRecordSplitter::end_record(const Sink& done) {
  end_field();
  ++records_;
  fields_in_record_ = 0;
  if (keep_) done(std::move(record_));
  record_.clear();
  at_ = At::RecordStart;
}

// Each pass consumes input or only changes the state, and at_ survives between calls, so a piece
// may end anywhere, even between two doubled quotes. The text "a""b",c with CR LF is read as
// quoted a, one quote, quoted b, the delimiter and c; the CR then ends a record holding a"b and c.
void CsvRecordSplitter::feed(std::string_view text, const Sink& done) {
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const char c = text[i];
    switch (at_) {
      case At::RecordStart:
        if (c == '\n' || c == '\r') {  // blank line
          ++i;
          continue;
        }
        at_ = At::FieldStart;
        [[fallthrough]];
      case At::FieldStart:
        if (c == '"') {
          at_ = At::Quoted;
          ++i;
          continue;
        }
        at_ = At::Unquoted;
        [[fallthrough]];
      case At::Unquoted: {
        std::size_t stop = i;
        while (stop < n && text[stop] != delim_ && text[stop] != '\n' && text[stop] != '\r') ++stop;
        take(text.substr(i, stop - i));
        i = stop;
        if (i == n) continue;
        if (text[i] == delim_) {
          end_field();
          at_ = At::FieldStart;
        } else {
          // A CR LF leaves its LF to the next record's start, a blank line.
          end_record(done);
        }
        ++i;
        continue;
      }
      case At::Quoted: {
        const std::size_t q = text.find('"', i);
        const std::size_t stop = q == std::string_view::npos ? n : q;
        take(text.substr(i, stop - i));
        i = stop;
        if (q != std::string_view::npos) {
          at_ = At::QuoteSeen;
          ++i;
        }
        continue;
      }
      case At::QuoteSeen:
        if (c == '"') {  // a doubled quote stands for one
          take("\"");
          at_ = At::Quoted;
          ++i;
          continue;
        }
        // What follows the closing quote is read as unquoted content.
        at_ = At::Unquoted;
        // i stays put, so the Unquoted case sees this character itself and can end the field at a
        // delimiter or line end.
        continue;
    }
  }
}

// Without this call the text "a,b" with no line end would deliver no record; after a line end it
// does nothing.
void CsvRecordSplitter::finish(const Sink& done) {
  // A record under way ends with the text, a trailing delimiter giving it an
  // empty last field and an open quote ending its field.
  if (at_ != At::RecordStart) end_record(done);
}

std::vector<CsvRecord> read_csv_records(std::string_view text, CsvDelimiter delimiter) {
  std::vector<CsvRecord> records;
  CsvRecordSplitter splitter(delimiter);
  const CsvRecordSplitter::Sink keep = [&](CsvRecord&& r) { records.push_back(std::move(r)); };
  splitter.feed(text, keep);
  splitter.finish(keep);
  return records;
}

// One empty or numeric field is enough to say no: "Name", "2024" is not taken as a header, "Name",
// "Year" is.
bool guess_header_row(std::span<const std::string> first_record) {
  if (first_record.empty()) return false;
  for (const std::string& f : first_record) {
    const std::string_view t = unicode::trim(f);
    if (t.empty() || parse_decimal(t)) return false;
  }
  return true;
}

// Checks the whole text before rewriting it, so a rejected text comes back as it was. In European
// style "-1.234,5e3" splits into the mantissa "-1.234,5" and the exponent "e3" and gives
// "-1234.5e3".
std::string normalize_decimal_text(std::string_view text, CsvDialect style) {
  const char decimal = style == CsvDialect::English ? '.' : ',';
  const char group = style == CsvDialect::English ? ',' : '.';
  std::string_view mantissa = text;
  std::string_view exponent;
  if (const std::size_t e = text.find_last_of("eE"); e != std::string_view::npos) {
    std::string_view rest = text.substr(e + 1);
    if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) rest.remove_prefix(1);
    if (!rest.empty() && csv_all_digits(rest)) {
      mantissa = text.substr(0, e);
      exponent = text.substr(e);
    }
  }
  if (text.empty()) return std::string(text);
  if (unicode::trim(text).size() != text.size()) return std::string(text);

  std::string_view body = mantissa;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  const std::string_view int_part = body.substr(0, body.find(decimal));
  const std::string_view first_group = int_part.substr(0, int_part.find(group));
  // A zero counts as leading only when another digit follows it, so "007" is left alone while
  // "0,5" in European style becomes "0.5".
  if (first_group.size() >= 2 && first_group[0] == '0' && ascii_is_digit(first_group[1])) return std::string(text);

  // The integer part: plain digits, or 1-3 digits then groups of exactly 3.
  const auto integer_ok = [&](std::string_view s) {
    if (s.empty()) return false;
    if (csv_all_digits(s)) return true;
    std::size_t start = 0;
    bool first = true;
    for (;;) {
      const std::size_t sep = s.find(group, start);
      const std::string_view piece = s.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start);
      if (!csv_all_digits(piece)) return false;
      // Rejecting other group sizes keeps text of the wrong style unchanged: in European style
      // "12.34" fails on its last group of two digits.
      if (first ? (piece.empty() || piece.size() > 3) : piece.size() != 3) return false;
      first = false;
      if (sep == std::string_view::npos) return true;
      start = sep + 1;
    }
  };
  const std::size_t dot = body.find(decimal);
  if (!integer_ok(body.substr(0, dot))) return std::string(text);
  if (dot != std::string_view::npos) {
    const std::string_view frac = body.substr(dot + 1);
    // A decimal mark needs digits after it, so "5," in European style stays unchanged.
    if (frac.empty() || !csv_all_digits(frac)) return std::string(text);
  }

  std::string out;
  out.reserve(text.size());
  // The checks above leave group marks only in the integer part, and the sign is copied through.
  for (const char c : mantissa) {
    if (c == group) continue;
    out.push_back(c == decimal ? '.' : c);
  }
  out.append(exponent);
  return out;
}

}  // namespace qw::base::csv
