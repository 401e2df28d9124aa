/*
 * Splits XML text into events by scanning for delimiters, handing out views into the input instead
 * of copies, so that input must outlive the reader and its events. PullReader::next handles text
 * runs itself and passes anything starting with '<' to read_markup, which moves the offset past
 * the construct and keeps a stack of open element names to match end tags. Failures go through
 * fail, which stores the error for later calls. Attribute text and references stay raw until the
 * caller runs parse_attributes and unescape_xml on them.
 */
#include "base/xml_pull.hpp"

#include <cstdint>

#include "base/unicode.hpp"

namespace qw::base::xml {
namespace {

bool xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Strips just the four XML space characters, so a no-break space at either end of a run survives.
std::string_view trim_xml_space(std::string_view s) {
  while (!s.empty() && xml_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && xml_space(s.back())) s.remove_suffix(1);
  return s;
}

// Writes out only on success. "x41" gives 4, then 4*16+1 = 65, the letter A. Only a lowercase x
// selects hexadecimal, and a body without digits is refused.
bool parse_char_ref(std::string_view body, char32_t& out) {
  // body is what stands between "&#" and ";".
  std::uint32_t v = 0;
  int base = 10;
  if (!body.empty() && body[0] == 'x') {
    base = 16;
    body.remove_prefix(1);
  }
  if (body.empty()) return false;
  for (const char c : body) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return false;
    }
    v = v * static_cast<std::uint32_t>(base) + static_cast<std::uint32_t>(d);
    // Checking after each digit keeps v small enough that the next multiplication cannot overflow
    // 32 bits, however many digits follow.
    if (v > 0x10FFFF) return false;
  }
  // Zero and the surrogate range are not characters, and append_utf8 would encode a surrogate
  // without complaint.
  if (v == 0 || (v >= 0xD800 && v <= 0xDFFF)) return false;
  out = v;
  return true;
}

}  // namespace

std::string_view local_name(std::string_view name) {
  const std::size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::expected<std::string, std::string> unescape_xml(std::string_view raw) {
  std::string out;
  // A reference is never shorter than the UTF-8 it stands for, so the raw size is enough.
  out.reserve(raw.size());
  std::size_t i = 0;
  while (i < raw.size()) {
    const std::size_t amp = raw.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(raw.substr(i));
      break;
    }
    out.append(raw.substr(i, amp - i));
    const std::size_t semi = raw.find(';', amp);
    if (semi == std::string_view::npos) return std::unexpected("unterminated reference");
    const std::string_view ref = raw.substr(amp + 1, semi - amp - 1);
    if (ref == "lt") {
      out.push_back('<');
    } else if (ref == "gt") {
      out.push_back('>');
    } else if (ref == "amp") {
      out.push_back('&');
    } else if (ref == "apos") {
      out.push_back('\'');
    } else if (ref == "quot") {
      out.push_back('"');
    } else if (!ref.empty() && ref[0] == '#') {
      char32_t c = 0;
      if (!parse_char_ref(ref.substr(1), c)) return std::unexpected("invalid character reference &" + std::string(ref) + ";");
      unicode::append_utf8(out, c);
    } else {
      return std::unexpected("unknown entity &" + std::string(ref) + ";");
    }
    // Scanning resumes after the semicolon, so output is never resolved twice: "&amp;lt;" becomes
    // the text "&lt;", not "<".
    i = semi + 1;
  }
  // Checked on the finished text, which covers both the copied bytes and those built from
  // references.
  if (!unicode::is_valid_utf8(out)) return std::unexpected("text is not valid UTF-8");
  return out;
}

// The views point into s, and repeated names are all kept. For a=1 b="2", the unquoted 1 is passed
// over as a word and only b is returned.
std::vector<RawAttribute> parse_attributes(std::string_view s) {
  std::vector<RawAttribute> out;
  std::size_t i = 0;
  const auto skip_space = [&] {
    while (i < s.size() && xml_space(s[i])) ++i;
  };
  while (true) {
    skip_space();
    if (i >= s.size()) break;
    const std::size_t name_start = i;
    while (i < s.size() && !xml_space(s[i]) && s[i] != '=') ++i;
    const std::string_view name = s.substr(name_start, i - name_start);
    skip_space();
    // An '=' can stand here in this branch only when the name is empty. It has to be stepped over,
    // or the loop would stay on it forever.
    if (i >= s.size() || s[i] != '=' || name.empty()) {
      // Not an attribute: pass over the word and go on.
      if (i < s.size() && s[i] == '=') ++i;
      continue;
    }
    ++i;
    skip_space();
    if (i >= s.size() || (s[i] != '"' && s[i] != '\'')) continue;
    const char q = s[i++];
    const std::size_t end = s.find(q, i);
    // Without a closing quote the rest cannot be split, so the walk ends with the attributes found
    // so far.
    if (end == std::string_view::npos) break;
    out.push_back({name, s.substr(i, end - i)});
    i = end + 1;
  }
  return out;
}

std::expected<Event, XmlError> PullReader::fail(std::string message, std::size_t at) {
  error_ = XmlError{std::move(message), at};
  pos_ = at;
  return std::unexpected(*error_);
}

std::expected<Event, XmlError> PullReader::next() {
  // The stored error is tested before any reading, so the reader cannot resume in the middle of
  // broken markup.
  if (error_) return std::unexpected(*error_);
  while (pos_ < text_.size()) {
    if (text_[pos_] == '<') return read_markup();
    const std::size_t lt = text_.find('<', pos_);
    const std::size_t end = lt == std::string_view::npos ? text_.size() : lt;
    const std::string_view run = trim_xml_space(text_.substr(pos_, end - pos_));
    // Moved on before the test, so a run of nothing but space is consumed and the loop goes on to
    // the markup behind it.
    pos_ = end;
    if (!run.empty()) return Event{EventKind::Text, {}, {}, run};
  }
  return Event{};
}

std::expected<Event, XmlError> PullReader::read_markup() {
  const std::size_t start = pos_;
  const std::string_view rest = text_.substr(pos_);
  const auto until = [&](std::string_view close, std::size_t skip, EventKind kind,
                         std::string_view what) -> std::expected<Event, XmlError> {
    // The search starts behind the opening delimiter, so "<!-->" does not close itself with its
    // own dashes.
    const std::size_t end = text_.find(close, start + skip);
    if (end == std::string_view::npos) return fail("unexpected end of input inside " + std::string(what), text_.size());
    pos_ = end + close.size();
    return Event{kind, {}, {}, text_.substr(start + skip, end - start - skip)};
  };
  if (rest.starts_with("<!--")) return until("-->", 4, EventKind::Comment, "a comment");
  if (rest.starts_with("<![CDATA[")) return until("]]>", 9, EventKind::CData, "a CDATA section");
  if (rest.starts_with("<?")) {
    auto ev = until("?>", 2, EventKind::PI, "a processing instruction");
    // The space matters: a target such as xml-stylesheet remains a PI.
    if (ev && (ev->text.starts_with("xml ") || ev->text == "xml")) ev->kind = EventKind::Decl;
    return ev;
  }
  if (rest.starts_with("<!DOCTYPE")) {
    // Skipped whole: quoted literals and the bracketed internal subset may hold '>'.
    std::size_t i = start + 9;
    int brackets = 0;
    char quote = 0;
    for (; i < text_.size(); ++i) {
      const char c = text_[i];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '[') {
        ++brackets;
      } else if (c == ']') {
        // In <!DOCTYPE a [<!ENTITY b ">">]> the first '>' is quoted and the second stands at depth
        // 1, so only the last one ends the declaration.
        --brackets;
      } else if (c == '>' && brackets <= 0) {
        break;
      }
    }
    if (i >= text_.size()) return fail("unexpected end of input inside a document type declaration", text_.size());
    pos_ = i + 1;
    return Event{EventKind::DocType, {}, {}, text_.substr(start + 9, i - start - 9)};
  }
  // Must follow the comment, CDATA and DOCTYPE tests, since those openings also begin with "<!".
  if (rest.starts_with("<!")) return fail("unsupported markup declaration", start);

  if (rest.starts_with("</")) {
    const std::size_t gt = text_.find('>', start);
    if (gt == std::string_view::npos) return fail("unexpected end of input inside an end tag", text_.size());
    // Trimming lets "</a >" close a. The comparison below uses the full name, prefix included.
    const std::string_view name = trim_xml_space(text_.substr(start + 2, gt - start - 2));
    if (open_.empty()) return fail("end tag </" + std::string(name) + "> without an open element", start);
    if (open_.back() != name) {
      return fail("mismatched end tag: expected </" + std::string(open_.back()) + ">, found </" + std::string(name) +
                      ">",
                  start);
    }
    open_.pop_back();
    pos_ = gt + 1;
    return Event{EventKind::End, name, {}, {}};
  }

  // A start or self-closing tag; '>' inside a quoted value does not end it.
  std::size_t i = start + 1;
  char quote = 0;
  for (; i < text_.size(); ++i) {
    const char c = text_[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      break;
    }
  }
  if (i >= text_.size()) return fail("unexpected end of input inside a tag", text_.size());
  std::string_view inner = text_.substr(start + 1, i - start - 1);
  // The slash counts only as the last character before '>', so <a b="/"> is a start tag: its inner
  // text ends in a quote.
  const bool empty = !inner.empty() && inner.back() == '/';
  if (empty) inner.remove_suffix(1);
  std::size_t name_end = 0;
  while (name_end < inner.size() && !xml_space(inner[name_end])) ++name_end;
  const std::string_view name = inner.substr(0, name_end);
  if (name.empty()) return fail("tag without a name", start);
  pos_ = i + 1;
  if (empty) return Event{EventKind::Empty, name, inner.substr(name_end), {}};
  // Only start tags are pushed. A self-closing tag has returned already, as no end tag will come
  // to pop it.
  open_.push_back(name);
  return Event{EventKind::Start, name, inner.substr(name_end), {}};
}

}  // namespace qw::base::xml
