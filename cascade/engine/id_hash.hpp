// A fast non-cryptographic hash of id texts (row, column and sheet ids) for the
// engine's in-memory maps. Nothing hashed here is persisted or compared across
// processes, so the function may change freely.
#pragma once

#include <cstdint>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace qw::cascade::engine {

namespace detail {
inline std::uint64_t read8(const char* p) noexcept {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline std::uint64_t read4(const char* p) noexcept {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
// 64x64 -> 128-bit multiply folded to 64 bits: one multiply mixes 16 bytes.
inline std::uint64_t mum(std::uint64_t a, std::uint64_t b) noexcept {
  const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
}
}  // namespace detail

// Multiply-fold hash in the style of wyhash: short ids cost two multiplies,
// a 36-character UUID three 16-byte rounds.
inline std::uint64_t hash_id(std::string_view s) noexcept {
  using detail::mum;
  using detail::read4;
  using detail::read8;
  constexpr std::uint64_t k0 = 0xa0761d6478bd642full, k1 = 0xe7037ed1a0b428dbull, k2 = 0x8ebc6af09c88c6e3ull;
  const char* p = s.data();
  const std::size_t n = s.size();
  std::uint64_t seed = k0 ^ (n * k2);
  std::uint64_t a, b;
  if (n <= 16) {
    if (n >= 4) {
      a = (read4(p) << 32) | read4(p + ((n >> 3) << 2));
      b = (read4(p + n - 4) << 32) | read4(p + n - 4 - ((n >> 3) << 2));
    } else if (n > 0) {
      a = (static_cast<std::uint64_t>(static_cast<unsigned char>(p[0])) << 16) |
          (static_cast<std::uint64_t>(static_cast<unsigned char>(p[n >> 1])) << 8) |
          static_cast<unsigned char>(p[n - 1]);
      b = 0;
    } else {
      a = b = 0;
    }
  } else {
    std::size_t i = n;
    while (i > 16) {
      seed = mum(read8(p) ^ k1, read8(p + 8) ^ seed);
      p += 16;
      i -= 16;
    }
    a = read8(p + i - 16);
    b = read8(p + i - 8);
  }
  return mum(k1 ^ n, mum(a ^ k1, b ^ seed));
}

// Byte equality of two ids, inline and word-wise: ids are short, and a call to
// memcmp costs more than comparing them. Ids that share storage are equal
// without a look at the bytes.
inline bool ids_equal(std::string_view a, std::string_view b) noexcept {
  using detail::read4;
  using detail::read8;
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  const char* p = a.data();
  const char* q = b.data();
  if (p == q) return true;
  if (n >= 8) {
    // Whole words, the last one overlapping the one before.
    for (std::size_t i = 0; i + 8 < n; i += 8) {
      if (read8(p + i) != read8(q + i)) return false;
    }
    return read8(p + n - 8) == read8(q + n - 8);
  }
  if (n >= 4) return read4(p) == read4(q) && read4(p + n - 4) == read4(q + n - 4);
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] != q[i]) return false;
  }
  return true;
}

// Transparent hasher: maps keyed by std::string can be probed with a string_view.
struct IdHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return static_cast<std::size_t>(hash_id(s)); }
  std::size_t operator()(const std::string& s) const noexcept { return operator()(std::string_view(s)); }
  std::size_t operator()(const char* s) const noexcept { return operator()(std::string_view(s)); }
};

}  // namespace qw::cascade::engine
