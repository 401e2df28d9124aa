// Fatal errors: a broken internal invariant, a state that cannot be trusted
// any more. They unwind as exceptions carrying the place that raised them;
// one that nothing catches ends the process through the panic report.
#pragma once

#include <source_location>
#include <stdexcept>
#include <string>

namespace qw::base {

class FatalError : public std::logic_error {
 public:
  explicit FatalError(const std::string& message, std::source_location where = std::source_location::current())
      : std::logic_error(message), where_(where) {}
  const std::source_location& where() const { return where_; }

 private:
  std::source_location where_;
};

// Throws FatalError with `message` and the caller's place.
[[noreturn]] void fatal(std::string message, std::source_location where = std::source_location::current());

}  // namespace qw::base
