// The one error type of the JSON layer. Its text is the whole message a caller
// shows or wraps ("missing field `path`", "trailing characters at line 1
// column 5"); the application turns it into its own serialization error with
// that text unchanged.
#pragma once

#include <string>

namespace qw::base::json {

struct Error {
  std::string message;

  friend bool operator==(const Error&, const Error&) = default;
};

}  // namespace qw::base::json
