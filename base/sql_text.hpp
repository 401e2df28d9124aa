// The one reading rule of a text column: TEXT holding valid UTF-8. NULL or
// another storage class fails as the wrapper's typed read fails; text that is
// not valid UTF-8 fails the same way (kColumnType), naming the column. Every
// record layer reads its text columns through these, so a damaged text is
// refused wherever it is read rather than passed on by some readers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/sqlite.hpp"

namespace qw::base::sql::checked {

[[nodiscard]] Result<std::string> text(const Statement& s, int i);
// As `text`; NULL is absent.
[[nodiscard]] Result<std::optional<std::string>> optional_text(const Statement& s, int i);

// `text` and `optional_text` without the copy: the view lasts until the
// statement's next step. The errors are the copying reads' own.
[[nodiscard]] Result<std::string_view> text_view(const Statement& s, int i);
[[nodiscard]] Result<std::optional<std::string_view>> optional_text_view(const Statement& s, int i);

}  // namespace qw::base::sql::checked
