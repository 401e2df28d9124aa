// Hashing and identifiers over libcrypto: SHA-256 (content hashes), SHA-1 (for
// UUID v5), random bytes from the CSPRNG, and UUIDs in their lower-case
// hyphenated text form.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qw::base {

using Sha256Digest = std::array<std::uint8_t, 32>;
using Sha1Digest = std::array<std::uint8_t, 20>;
using UuidBytes = std::array<std::uint8_t, 16>;

Sha256Digest sha256(std::span<const std::uint8_t> data);
Sha256Digest sha256(std::string_view data);
Sha1Digest sha1(std::span<const std::uint8_t> data);

// Incremental SHA-256 for files read in chunks.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::span<const std::uint8_t> data);
  Sha256Digest finish();

 private:
  void* ctx_;
};

// Lower-case hexadecimal.
std::string to_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::span<const std::uint8_t> data);
std::string sha256_hex(std::string_view data);

// Fills `out` from the CSPRNG; aborts the process if the generator fails,
// since no identifier or token may come from a weak source.
void random_bytes(std::span<std::uint8_t> out);

// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx", lower case.
std::string uuid_v4();
// `n` of them from one draw of the generator: a whole sheet's new row ids
// without one generator call (and its lock) per id.
std::vector<std::string> uuid_v4_many(std::size_t n);
// Name-based UUID (SHA-1) in a namespace given as 16 bytes.
std::string uuid_v5(const UuidBytes& name_space, std::string_view name);
std::string uuid_to_string(const UuidBytes& u);

}  // namespace qw::base
