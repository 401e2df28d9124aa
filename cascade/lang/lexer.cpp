/*
 * Splits formula text into a flat list of tokens in one pass from left to right, and can render a
 * token as text. The run first checks that the whole text is valid UTF-8, then looks at the byte
 * under the cursor and hands over to one step, which either emits tokens and moves the cursor past
 * what it read or returns an error that ends the run. Cell references, column ranges and bracketed
 * column names are recognised here, with rows and columns already turned into 0-based numbers.
 * Tokens go into a list that a caller may reuse between runs, so a count, not the list's size,
 * says how many are current.
 */
#include "cascade/lang/lexer.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "base/ascii.hpp"
#include "base/debug_text.hpp"
#include "base/decimal.hpp"
#include "base/try.hpp"
#include "base/unicode.hpp"
#include "cascade/lang/names.hpp"

namespace qw::cascade::lang {
namespace {

// Bytes of non-ASCII letters do not count, so such a letter ends a name and is then reported by
// operator_token as an unexpected character.
constexpr bool is_name_char(char c) { return base::ascii_is_alpha(c) || base::ascii_is_digit(c) || c == '_'; }

// The range from '\t' to '\r' takes in tab, line feed, vertical tab, form feed and carriage
// return.
constexpr bool is_ascii_white(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Removes Unicode White_Space at both ends; ASCII ends are handled here, the
// rest by the Unicode helper.
std::string_view trim_white(std::string_view s) {
  while (!s.empty() && is_ascii_white(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_white(s.back())) s.remove_suffix(1);
  // With ASCII white space gone from both ends, more can remain only behind a non-ASCII byte. A
  // no-break space followed by a plain space stops the first loop at once, and the Unicode helper
  // then removes both.
  if (!s.empty() && (static_cast<unsigned char>(s.front()) >= 0x80 || static_cast<unsigned char>(s.back()) >= 0x80)) {
    return base::unicode::trim(s);
  }
  return s;
}

// Lexical errors are name errors, except a column too large for 32 bits, which
// column_letters_to_index reports as a reference error.
FormulaError fail(std::string message) { return FormulaError::name(std::move(message)); }

// Positions in messages are 0-based byte offsets, not character counts: the '@' in "1+@" is
// reported at 2.
std::string at(std::string_view prefix, std::size_t pos) {
  std::string m(prefix);
  base::append_uint(m, pos);
  return m;
}

// Good for one run, since neither the cursor nor the count is ever reset.
class Lexer {
 public:
  // Writes the tokens over out[0..), reusing tokens already there (and the
  // capacity of their strings); `run` returns how many it wrote.
  Lexer(std::string_view text, TokenList& out) : t_(text), n_(text.size()), out_(out) {}

  // On failure the tokens emitted so far stay in the list, but no count is returned for them.
  [[nodiscard]] std::expected<std::size_t, FormulaError> run() {
    // Ill-formed bytes would pass into names and strings and make the stored
    // tree unreadable.
    if (const std::size_t bad = base::unicode::first_invalid_utf8(t_); bad != std::string_view::npos) {
      return std::unexpected(fail(at("invalid UTF-8 at position ", bad)));
    }
    // Each step must move p_ forward or return an error, otherwise this loop would not end.
    while (true) {
      if (p_ >= n_) {
        // A successful run always ends in Eof, so an empty text gives exactly one token.
        emit(TokenKind::Eof);
        return count_;
      }
      const char c = t_[p_];
      switch (c) {
        case '\t':
        case '\n':
        case '\f':
        case '\r':
        case ' ':
          ++p_;
          continue;
        // The '@' of a this-row reference is consumed by bracket() straight after its '[', so one
        // that gets here stands outside that place.
        case '@':
          return std::unexpected(fail(at("'@' outside structured ref at ", p_)));
        case '[':
          QW_TRY(bracket());
          continue;
        case '"':
          QW_TRY(string_literal());
          continue;
        case '\'':
          QW_TRY(quoted_name());
          continue;
        case '#':
          // Any other '#' is an unexpected character, below.
          if (gone_ref_at(p_)) {
            emit_gone_ref(std::nullopt, false);
            p_ += kGone.size();
            continue;
          }
          break;
        default:
          break;
      }
      // A dot begins a number only when a digit follows: ".5" is one Number, while any other dot
      // goes on to operator_token and becomes Dot.
      if (base::ascii_is_digit(c) || (c == '.' && p_ + 1 < n_ && base::ascii_is_digit(t_[p_ + 1]))) {
        QW_TRY(number());
        continue;
      }
      // '_' cannot start a name, but it is sent along so that name_or_ref can give its more
      // precise message.
      if (c == '$' || c == '_' || base::ascii_is_alpha(c)) {
        QW_TRY(name_or_ref());
        continue;
      }
      QW_TRY(operator_token());
    }
  }

 private:
  using Step = std::expected<void, FormulaError>;

  // Tokens are built in place in the list.
  Token& emit(TokenKind k) {
    // The returned reference holds only until the next emit, because growing the list may move its
    // tokens. Fill in one token before emitting another.
    if (count_ == out_.size()) {
      ++count_;
      Token& t = out_.emplace_back();
      t.kind = k;
      return t;
    }
    // A reused slot still holds the values of an earlier run, so every payload field is reset
    // here. A field added to Token needs a reset here too.
    Token& t = out_[count_++];
    t.kind = k;
    t.boolean = false;
    t.row_abs = false;
    t.col_abs = false;
    t.row_gone = false;
    t.col_gone = false;
    t.row = 0;
    t.col = 0;
    t.number = 0.0;
    // Clearing rather than replacing the strings keeps their capacity for the new text.
    t.text.clear();
    t.display.clear();
    return t;
  }
  // A name token: `display` as written, its written key as `text`.
  void emit_name(TokenKind k, std::string_view display) {
    Token& t = emit(k);
    assign_written_key(t.text, display);
    t.display.assign(display);
  }

  // The printer writes a reference whose row or column is gone as a "#REF!"
  // form (B#REF!, $B#REF!, #REF!, $#REF!, Prices!#REF!); read back, it is a
  // reference that names nothing, so the text computes #REF! as its tree did.
  static constexpr std::string_view kGone = "#REF!";
  // q may equal n_, where the substring is empty and the answer is false, but it must not be
  // greater.
  bool gone_ref_at(std::size_t q) const { return t_.substr(q).starts_with(kGone); }
  // `col`: the column letters' index when only the row is gone.
  void emit_gone_ref(std::optional<std::uint32_t> col, bool col_abs) {
    // "$B#REF!" gives col 1, col_abs true and only the row gone; "#REF!" gives both gone. The
    // numbers of a gone part stay 0 and mean nothing, so readers must test the flags first.
    Token& t = emit(TokenKind::Ref);
    t.row_gone = true;
    t.col_gone = !col.has_value();
    t.col = col.value_or(0);
    t.col_abs = col_abs;
  }

  // A leading sign is not part of the literal; it comes out as its own Plus or Minus token. Only
  // an exponent may carry a sign, as in "1.5e-3".
  [[nodiscard]] Step number() {
    const std::size_t s = p_;
    while (p_ < n_ && base::ascii_is_digit(t_[p_])) ++p_;
    if (p_ < n_ && t_[p_] == '.') {
      ++p_;
      while (p_ < n_ && base::ascii_is_digit(t_[p_])) ++p_;
    }
    if (p_ < n_ && (t_[p_] == 'e' || t_[p_] == 'E')) {
      std::size_t q = p_ + 1;
      if (q < n_ && (t_[q] == '+' || t_[q] == '-')) ++q;
      // An 'e' right after the digits commits to an exponent: "2e" is an error, not the number 2
      // followed by a name.
      if (q >= n_ || !base::ascii_is_digit(t_[q])) return std::unexpected(fail(at("malformed exponent at position ", s)));
      while (q < n_ && base::ascii_is_digit(t_[q])) ++q;
      p_ = q;
    }
    const std::string_view lit = t_.substr(s, p_ - s);
    const std::optional<double> v = base::parse_decimal(lit);
    if (!v) {
      std::string m = "bad number literal '";
      m.append(lit);
      m.append("' at ");
      base::append_uint(m, s);
      return std::unexpected(fail(std::move(m)));
    }
    emit(TokenKind::Number).number = *v;
    return {};
  }

  // Reads a literal delimited by `quote` starting at p_ (the opening quote);
  // a doubled quote stands for one. Returns false when unterminated.
  bool delimited(char quote, std::string& content) {
    // For "a""b" the first search finds the doubled quote, appends a and one quote, and resumes at
    // b; the next quote stands alone and closes the literal. Text is appended, so content must
    // start empty. p_ moves only on success.
    std::size_t q = p_ + 1;
    while (true) {
      const std::size_t e = t_.find(quote, q);
      if (e == std::string_view::npos) return false;
      content.append(t_.substr(q, e - q));
      if (e + 1 < n_ && t_[e + 1] == quote) {
        content.push_back(quote);
        q = e + 2;
        continue;
      }
      p_ = e + 1;
      return true;
    }
  }

  [[nodiscard]] Step string_literal() {
    std::string content;
    if (!delimited('"', content)) return std::unexpected(fail("unterminated string literal"));
    emit(TokenKind::Text).text = std::move(content);
    return {};
  }

  [[nodiscard]] Step quoted_name() {
    std::string display;
    if (!delimited('\'', display)) {
      return std::unexpected(fail("unterminated quoted sheet name (missing closing ')"));
    }
    if (display.empty()) return std::unexpected(fail("quoted sheet name is empty ('')"));
    Token& t = emit(TokenKind::QuotedName);
    assign_written_key(t.text, display);
    t.display = std::move(display);
    return {};
  }

  // The readings are tried in a fixed order: a gone reference, a cell, a pair of columns, then a
  // plain name or boolean. Each looks ahead with its own index and moves p_ only once it has
  // matched, so a failed attempt leaves the next one the same starting point.
  [[nodiscard]] Step name_or_ref() {
    const std::size_t s = p_;
    bool lead = false;
    if (t_[p_] == '$') {
      lead = true;
      ++p_;
    }
    const std::size_t ls = p_;
    while (p_ < n_ && base::ascii_is_alpha(t_[p_])) ++p_;
    const std::size_t le = p_;
    if (le == ls) {
      if (lead && gone_ref_at(le)) {
        emit_gone_ref(std::nullopt, true);
        p_ = le + kGone.size();
        return {};
      }
      if (lead) return std::unexpected(fail(at("unexpected '$' without column letters at ", s)));
      return std::unexpected(fail(at("unexpected '_' — names must start with a letter at ", s)));
    }
    const std::string_view letters = t_.substr(ls, le - ls);

    std::size_t q = le;
    bool rowdollar = false;
    if (q < n_ && t_[q] == '$') {
      rowdollar = true;
      ++q;
    }
    const std::size_t ds = q;
    while (q < n_ && base::ascii_is_digit(t_[q])) ++q;
    const std::size_t de = q;
    const bool has_digits = de > ds;

    // This has to come before the name reading, which would take the B of "B#REF!" as an
    // identifier and leave the rest behind.
    if (!has_digits && !rowdollar && gone_ref_at(le)) {
      QW_ASSIGN_OR_RETURN(auto col, column_letters_to_index(letters));
      emit_gone_ref(col, lead);
      p_ = le + kGone.size();
      return {};
    }

    // Letters and digits directly before '!' are a sheet name, so "Q1!A2" gives Ident, Bang, Ref.
    // A '$' before the letters or the digits rules out a name, and the text is then read as a cell
    // whatever follows.
    if (has_digits && (rowdollar || lead || de == n_ || t_[de] != '!')) {
      QW_ASSIGN_OR_RETURN(auto col, column_letters_to_index(letters));
      const std::string_view digits = t_.substr(ds, de - ds);
      std::uint64_t row = 0;
      bool overflow = false;
      for (char d : digits) {
        row = row * 10 + static_cast<std::uint64_t>(d - '0');
        // Testing after each digit keeps row within 32 bits before the next multiplication, so the
        // 64-bit value cannot wrap however many digits there are.
        if (row > std::numeric_limits<std::uint32_t>::max()) {
          overflow = true;
          break;
        }
      }
      if (overflow) {
        std::string m = "bad row number '";
        m.append(digits);
        m.append("' at ");
        base::append_uint(m, s);
        return std::unexpected(fail(std::move(m)));
      }
      if (row == 0) {
        std::string m = "row index must be >= 1 (got 0) at ";
        base::append_uint(m, s);
        return std::unexpected(fail(std::move(m)));
      }
      Token& t = emit(TokenKind::Ref);
      // Written rows count from 1 and tokens from 0: "C5" becomes row 4, col 2. Row 0 was refused
      // above, so the subtraction cannot wrap.
      t.row = static_cast<std::uint32_t>(row - 1);
      t.col = col;
      t.row_abs = rowdollar;
      t.col_abs = lead;
      p_ = de;
      return {};
    }

    // "A:C" is emitted whole as ColRef, Colon, ColRef, since letters alone would otherwise read as
    // names. A digit after the second letters means a cell, so "A:C5" is left to the code below
    // and gives Ident, Colon, Ref.
    if (!has_digits && le < n_ && t_[le] == ':') {
      std::size_t r = le + 1;
      bool second_abs = false;
      if (r < n_ && t_[r] == '$') {
        second_abs = true;
        ++r;
      }
      const std::size_t l2 = r;
      while (r < n_ && base::ascii_is_alpha(t_[r])) ++r;
      if (r > l2 && !(r < n_ && base::ascii_is_digit(t_[r]))) {
        QW_ASSIGN_OR_RETURN(auto c1, column_letters_to_index(letters));
        QW_ASSIGN_OR_RETURN(auto c2, column_letters_to_index(t_.substr(l2, r - l2)));
        Token& first = emit(TokenKind::ColRef);
        first.col = c1;
        first.col_abs = lead;
        emit(TokenKind::Colon);
        Token& second = emit(TokenKind::ColRef);
        second.col = c2;
        second.col_abs = second_abs;
        p_ = r;
        return {};
      }
    }

    // A '$' is accepted only on a cell, a column pair or a gone reference, so "$Total" ends here.
    if (lead) return std::unexpected(fail(at("'$' prefix used on an identifier at ", s)));
    // Scanning resumes after the letters and now takes digits and underscores too, which picks up
    // the digits of a sheet name such as Q1.
    p_ = le;
    while (p_ < n_ && is_name_char(t_[p_])) ++p_;
    const std::string_view name = t_.substr(ls, p_ - ls);
    // The whole name is compared, ignoring case: "true" is a Bool, "TRUE_1" an Ident.
    if (base::ascii_iequals(name, "TRUE")) {
      emit(TokenKind::Bool).boolean = true;
    } else if (base::ascii_iequals(name, "FALSE")) {
      emit(TokenKind::Bool).boolean = false;
    } else {
      emit_name(TokenKind::Ident, name);
    }
    return {};
  }

  // Reads up to the closing bracket in one step, because a column name may hold spaces and
  // operator characters that the main loop would split. "[@ Unit price ]" gives LBracket, At,
  // ColName "Unit price", RBracket.
  [[nodiscard]] Step bracket() {
    static constexpr std::string_view kUnterminated = "unterminated structured ref (missing ']')";
    std::size_t q = p_ + 1;
    while (q < n_ && t_[q] == ' ') ++q;
    emit(TokenKind::LBracket);
    p_ = q;
    // A string literal after '[' is the bracket access to another sheet's
    // column; the parser reads the rest as ordinary tokens.
    if (q < n_ && t_[q] == '"') return {};
    if (p_ >= n_) return std::unexpected(fail(std::string(kUnterminated)));
    if (t_[p_] == ':' || t_[p_] == '@') {
      emit(t_[p_] == ':' ? TokenKind::Colon : TokenKind::At);
      ++p_;
      while (p_ < n_ && t_[p_] == ' ') ++p_;
      if (p_ >= n_) return std::unexpected(fail(std::string(kUnterminated)));
    }
    const std::size_t ns = p_;
    while (p_ < n_ && t_[p_] != ']') {
      if (t_[p_] == '[') return std::unexpected(fail(at("nested '[' inside structured ref at ", p_)));
      ++p_;
    }
    if (p_ >= n_) return std::unexpected(fail(std::string(kUnterminated)));
    const std::string_view name = trim_white(t_.substr(ns, p_ - ns));
    // Reached for "[ ]" and "[:]", where nothing is left between the marks after trimming.
    if (name.empty()) return std::unexpected(fail("structured ref has empty column name"));
    emit_name(TokenKind::ColName, name);
    emit(TokenKind::RBracket);
    ++p_;
    return {};
  }

  [[nodiscard]] Step operator_token() {
    const char c = t_[p_];
    // At the end of the text '\0' stands in for the next byte; it matches no second operator
    // character, so a final '<' is simply Lt.
    const char next = p_ + 1 < n_ ? t_[p_ + 1] : '\0';
    TokenKind k;
    std::size_t len = 1;
    switch (c) {
      case '<':
        if (next == '=') {
          k = TokenKind::Lte;
          len = 2;
        } else if (next == '>') {
          k = TokenKind::Neq;
          len = 2;
        } else {
          k = TokenKind::Lt;
        }
        break;
      case '>':
        if (next == '=') {
          k = TokenKind::Gte;
          len = 2;
        } else {
          k = TokenKind::Gt;
        }
        break;
      case '!': k = TokenKind::Bang; break;
      case '%': k = TokenKind::Percent; break;
      case '&': k = TokenKind::Amp; break;
      case '(': k = TokenKind::LParen; break;
      case ')': k = TokenKind::RParen; break;
      case '*': k = TokenKind::Star; break;
      case '+': k = TokenKind::Plus; break;
      case ',': k = TokenKind::Comma; break;
      case '-': k = TokenKind::Minus; break;
      case '.': k = TokenKind::Dot; break;
      case '/': k = TokenKind::Slash; break;
      case ':': k = TokenKind::Colon; break;
      case '=': k = TokenKind::Eq; break;
      // bracket() consumes its own closing bracket; this one ends the form that begins with a
      // string literal, or stands alone.
      case ']': k = TokenKind::RBracket; break;
      case '^': k = TokenKind::Caret; break;
      default: {
        // The whole code point is decoded, so the message never holds part of a UTF-8 sequence. q
        // is a copy, which leaves p_ at the character's start for the position.
        std::size_t q = p_;
        const char32_t cp = base::unicode::next_code_point(t_, q);
        std::string m = "unexpected character '";
        base::unicode::append_utf8(m, cp);
        m.append("' at position ");
        base::append_uint(m, p_);
        return std::unexpected(fail(std::move(m)));
      }
    }
    emit(k);
    p_ += len;
    return {};
  }

  // Not owned: the text must outlive the run.
  std::string_view t_;
  std::size_t n_;
  std::size_t p_ = 0;
  TokenList& out_;
  // Tokens written by this run. The list may be longer, with leftovers of an earlier run past this
  // point.
  std::size_t count_ = 0;
};

void append_field_string(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  base::append_debug_quoted(out, value);
}

}  // namespace

std::expected<TokenList, FormulaError> tokenize(std::string_view text) {
  TokenList out;
  // An estimate of one token for two bytes, plus two; emit grows the list if it falls short.
  // "A1+B2" reserves 5 / 2 + 2 = 4 and uses all four: Ref, Plus, Ref, Eof.
  out.reserve(text.size() / 2 + 2);
  auto n = Lexer(text, out).run();
  // Only success matters here: the list started empty, so its size is already the count.
  QW_TRY(n);
  return out;
}

// The span points into buffer and is valid until buffer is next changed or destroyed. Use the
// span's length, not buffer.size(), which may count old tokens.
std::expected<std::span<const Token>, FormulaError> tokenize_into(std::string_view text, TokenList& buffer) {
  if (buffer.capacity() < text.size() / 2 + 2) buffer.reserve(text.size() / 2 + 2);
  QW_ASSIGN_OR_RETURN(auto n, Lexer(text, buffer).run());
  return std::span<const Token>(buffer.data(), n);
}

// Reads the letters as base 26 digits running from A = 1 to Z = 26, then subtracts one: "A" is 0,
// "Z" is 25, and "AB" is 1 * 26 + 2 - 1 = 27. Case does not matter.
std::expected<std::uint32_t, FormulaError> column_letters_to_index(std::string_view letters) {
  if (letters.empty()) return std::unexpected(FormulaError::name("empty column letters"));
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < letters.size(); ++i) {
    const char c = letters[i];
    if (!base::ascii_is_alpha(c)) {
      std::size_t q = i;
      const char32_t cp = base::unicode::next_code_point(letters, q);
      std::string m = "non-letter '";
      base::unicode::append_utf8(m, cp);
      m.append("' in column reference");
      return std::unexpected(FormulaError::name(std::move(m)));
    }
    v = v * 26 + static_cast<std::uint64_t>(base::ascii_upper(c) - 'A' + 1);
    // Checked for each letter, so v is within 32 bits before every multiplication and cannot wrap.
    if (v > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(FormulaError::ref());
  }
  // At least one letter was read, so v is 1 or more and the subtraction cannot go below zero.
  return static_cast<std::uint32_t>(v - 1);
}

std::string_view token_kind_name(TokenKind kind) noexcept {
  // Looked up by position, so the order must match TokenKind. A surplus name fails to compile, but
  // a missing one leaves an empty string at the end.
  static constexpr std::string_view kNames[kTokenKindCount] = {
      "Number", "Text",   "Bool",    "Ident",    "ColName",  "QuotedName", "Ref",   "ColRef",
      "LParen", "RParen", "LBracket", "RBracket", "At",       "Comma",      "Colon", "Dot",
      "Bang",   "Plus",   "Minus",   "Star",     "Slash",    "Caret",      "Percent", "Eq",
      "Neq",    "Lt",     "Gt",      "Lte",      "Gte",      "Amp",        "Eof"};
  const auto i = static_cast<std::size_t>(kind);
  return i < std::size(kNames) ? kNames[i] : std::string_view("Unknown");
}

std::string render_token_number(double value) {
  std::string out;
  base::append_shortest(out, value, base::kDebugNumberLayout);
  return out;
}

// Kinds without a payload print just their name. Rows and columns appear 0-based, as stored: "C5"
// prints as Ref { row: 4, col: 2, row_abs: false, col_abs: false }.
std::string render_token(const Token& tok) {
  std::string out(token_kind_name(tok.kind));
  switch (tok.kind) {
    case TokenKind::Number:
      out.push_back('(');
      out.append(render_token_number(tok.number));
      out.push_back(')');
      break;
    case TokenKind::Text:
      out.push_back('(');
      base::append_debug_quoted(out, tok.text);
      out.push_back(')');
      break;
    case TokenKind::Bool:
      out.append(tok.boolean ? "(true)" : "(false)");
      break;
    case TokenKind::Ident:
    case TokenKind::ColName:
    case TokenKind::QuotedName:
      out.append(" { ");
      append_field_string(out, "canonical", tok.text);
      out.append(", ");
      append_field_string(out, "display", tok.display);
      out.append(" }");
      break;
    case TokenKind::Ref:
      out.append(" { row: ");
      // A gone row is stored as 0 and would otherwise print like the first row.
      if (tok.row_gone) {
        out.append("#REF!");
      } else {
        base::append_uint(out, tok.row);
      }
      out.append(", col: ");
      if (tok.col_gone) {
        out.append("#REF!");
      } else {
        base::append_uint(out, tok.col);
      }
      out.append(tok.row_abs ? ", row_abs: true" : ", row_abs: false");
      out.append(tok.col_abs ? ", col_abs: true }" : ", col_abs: false }");
      break;
    case TokenKind::ColRef:
      out.append(" { col: ");
      base::append_uint(out, tok.col);
      out.append(tok.col_abs ? ", col_abs: true }" : ", col_abs: false }");
      break;
    default:
      break;
  }
  return out;
}

}  // namespace qw::cascade::lang
