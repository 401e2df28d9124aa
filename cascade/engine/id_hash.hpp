// A fast non-cryptographic hash of id texts (row, column and sheet ids) for the
// engine's in-memory maps. Nothing hashed here is persisted or compared across
// processes, so the function may change freely.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace qw::cascade::engine {

inline std::uint64_t hash_id(std::string_view s) noexcept {
  constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15ull;
  std::uint64_t h = 0x243F6A8885A308D3ull ^ (s.size() * kMul);
  const char* p = s.data();
  std::size_t n = s.size();
  while (n >= 8) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    h = (h ^ v) * kMul;
    h ^= h >> 29;
    p += 8;
    n -= 8;
  }
  if (n > 0) {
    std::uint64_t v = 0;
    std::memcpy(&v, p, n);
    h = (h ^ v) * kMul;
  }
  // splitmix64 finaliser: every input bit reaches the high half, which the
  // position index uses as its slot and tag.
  h ^= h >> 30;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 27;
  h *= 0x94D049BB133111EBull;
  h ^= h >> 31;
  return h;
}

// Transparent hasher: maps keyed by std::string can be probed with a string_view.
struct IdHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return static_cast<std::size_t>(hash_id(s)); }
  std::size_t operator()(const std::string& s) const noexcept { return operator()(std::string_view(s)); }
  std::size_t operator()(const char* s) const noexcept { return operator()(std::string_view(s)); }
};

}  // namespace qw::cascade::engine
