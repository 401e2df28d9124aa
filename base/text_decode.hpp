// Byte-to-text decoders for files that come from outside: UTF-8 with
// replacement, UTF-16 in either byte order, and Windows-1252 by the WHATWG
// table (the five bytes the code page leaves undefined map to the C1 controls
// of the same value).
//
// Every decoder is total: it never fails, and its output is always valid
// UTF-8. Malformed input (an ill-formed UTF-8 sequence, an unpaired
// surrogate, an odd last byte of UTF-16) becomes U+FFFD. Pure functions, safe
// from any thread.
#pragma once

#include <string>
#include <string_view>

namespace qw::base::text {

// The bytes as UTF-8, each ill-formed sequence replaced by U+FFFD. A leading
// byte-order mark is kept (it decodes to U+FEFF).
std::string decode_utf8_lossy(std::string_view bytes);

enum class Utf16Order : unsigned char { Little, Big };

// UTF-16 in the given byte order. A leading mark of that order (FF FE for
// little-endian, FE FF for big-endian) is removed; the whole input is decoded.
std::string decode_utf16(std::string_view bytes, Utf16Order order);

// One character per byte by the Windows-1252 table.
std::string decode_windows1252(std::string_view bytes);

// Windows-1252 after the byte-order-mark sniffing that a browser's decoder
// does first: EF BB BF means the rest is UTF-8, FF FE the rest is UTF-16
// little-endian, FE FF the rest is UTF-16 big-endian; without a mark every
// byte goes through the Windows-1252 table.
std::string decode_windows1252_bom_sniffed(std::string_view bytes);

}  // namespace qw::base::text
