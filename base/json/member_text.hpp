// One member of a JSON object as its text is written, not as it reads.
#pragma once

#include <optional>
#include <string_view>

namespace qw::base::json {

// The text of member `key` of the object that `text` holds, exactly as it is
// written there (the last one when the key is given twice, the one the
// generic reader keeps); none when the member is absent or the text does not
// read as an object up to it. A reader that must write a value back as it
// came (a request id) takes it from here rather than from the parsed number.
std::optional<std::string_view> member_text(std::string_view text, std::string_view key);

}  // namespace qw::base::json
