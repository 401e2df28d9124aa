// A small forward-only XML pull reader: one event per call, no tree, no
// recursion, so any nesting depth reads in constant stack.
//
// What it gives and checks:
// - start tags (with their raw attribute text), end tags, self-closing tags
//   as one event of their own (never expanded), text, CDATA sections,
//   comments (content not validated), declarations and processing
//   instructions, document-type declarations (skipped whole, internal subset
//   included; no entity they declare is ever expanded), end of input;
// - text runs lose space, tab, LF and CR at both ends; a run that is then
//   empty gives no event. Text is handed out raw: unescape_xml resolves it;
// - an end tag must close the innermost open element; one with no open
//   element, or a different name, is an error;
// - the end of input inside an element is no error (the open elements are
//   simply left open); the end of input inside a tag, comment, CDATA section
//   or declaration is one.
// Errors carry a message and the byte offset into the text where the reader
// stood. After an error every later call repeats it.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qw::base::xml {

struct XmlError {
  std::string message;
  std::size_t position = 0;
  bool operator==(const XmlError&) const = default;
};

enum class EventKind : unsigned char {
  Start,    // <name attrs>
  End,      // </name>
  Empty,    // <name attrs/>
  Text,     // raw text (entities unresolved), trimmed
  CData,    // <![CDATA[...]]> content, verbatim
  Comment,  // <!--...-->
  Decl,     // <?xml ...?>
  PI,       // <?target ...?>
  DocType,  // <!DOCTYPE ...>
  Eof,
};

struct Event {
  EventKind kind = EventKind::Eof;
  std::string_view name;   // Start, End, Empty: the full name (prefix included)
  std::string_view attrs;  // Start, Empty: the raw attribute text
  std::string_view text;   // Text, CData, Comment, Decl, PI, DocType: the content
};

// The part of a name after its last ':'.
std::string_view local_name(std::string_view name);

// Resolves &lt; &gt; &amp; &apos; &quot; and &#NNN; &#xHH; references and
// checks that the result is UTF-8. Anything else is an error message.
[[nodiscard]] std::expected<std::string, std::string> unescape_xml(std::string_view raw);

// One attribute of a tag, its value raw (entities unresolved).
struct RawAttribute {
  std::string_view name;
  std::string_view value;
};

// The attributes of a tag in written order. An attribute that does not parse
// (no '=', no quoted value) is passed over and the walk goes on.
std::vector<RawAttribute> parse_attributes(std::string_view attrs);

class PullReader {
 public:
  explicit PullReader(std::string_view text) : text_(text) {}

  // The next event; Eof at the end of input (and after it, again).
  [[nodiscard]] std::expected<Event, XmlError> next();
  // The byte offset the reader stands at.
  std::size_t position() const { return pos_; }

 private:
  std::expected<Event, XmlError> fail(std::string message, std::size_t at);
  std::expected<Event, XmlError> read_markup();

  std::string_view text_;
  std::size_t pos_ = 0;
  std::vector<std::string_view> open_;
  std::optional<XmlError> error_;
};

}  // namespace qw::base::xml
