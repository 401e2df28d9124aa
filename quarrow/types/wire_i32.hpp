// WireI32: a 64-bit value kept in memory (database row ids, Unix seconds)
// that crosses the bridge as a signed 32-bit integer. The interface's numbers
// lose precision beyond 2^53, so the wire carries only the low 32 bits, read
// as signed; an auto-increment id stays far below 2^31, and Unix seconds
// reach it in 2038. The typed bindings see it as i32.
#pragma once

#include <cstdint>
#include <string>

#include "base/bindings/model.hpp"
#include "base/json/declare.hpp"

namespace qw::app {

struct WireI32 {
  std::int64_t value = 0;

  constexpr WireI32() = default;
  constexpr WireI32(std::int64_t v) : value(v) {}  // NOLINT: stands in for the stored integer
  // Compares, orders and converts as the stored integer.
  constexpr operator std::int64_t() const { return value; }
  // The value as the wire carries it.
  constexpr std::int32_t wire() const { return static_cast<std::int32_t>(static_cast<std::uint32_t>(value)); }
};

void write_json(std::string& out, WireI32 v);
inline base::bindings::TypeDesc bindings_type(base::json::tag_t<WireI32>, base::bindings::TypeCollection&) {
  return base::bindings::TypeDesc::of(base::bindings::Primitive::I32);
}

}  // namespace qw::app
