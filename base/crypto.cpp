/*
 * Hashes bytes with OpenSSL's EVP digests and builds UUID text on the same helpers. The text
 * overloads view their characters as bytes and call the byte versions, and the hex functions
 * encode the resulting digest. Random UUIDs start from random_bytes and name-based ones from
 * SHA-1; both end in uuid_to_string.
 */
#include "base/crypto.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace qw::base {

Sha256Digest sha256(std::span<const std::uint8_t> data) {
  Sha256Digest out{};
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

Sha256Digest sha256(std::string_view data) {
  return sha256(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

Sha1Digest sha1(std::span<const std::uint8_t> data) {
  Sha1Digest out{};
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha1(), nullptr);
  return out;
}

// The object owns the context. It is held as void*, which keeps OpenSSL types out of the header,
// hence the casts.
Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}
Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void Sha256::update(std::span<const std::uint8_t> data) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}
// Call it once, after the last update: finalising ends the digest, and nothing here initialises
// the context again.
Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int n = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &n);
  return out;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xf];
  }
  return out;
}

std::string sha256_hex(std::span<const std::uint8_t> data) { return to_hex(sha256(data)); }
std::string sha256_hex(std::string_view data) { return to_hex(sha256(data)); }

void random_bytes(std::span<std::uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    std::fputs("fatal: the system random generator failed\n", stderr);
    std::abort();
  }
}

// Cuts the 32 hex digits at 8, 12, 16 and 20, giving groups of 8, 4, 4, 4 and 12.
std::string uuid_to_string(const UuidBytes& u) {
  std::string hex = to_hex(u);
  return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' + hex.substr(16, 4) +
         '-' + hex.substr(20);
}

namespace {
std::string uuid_v4_from(UuidBytes u) {
  // The high half of byte 6 becomes version 4 and the top two bits of byte 8 become 10, so 0xff
  // turns into 0x4f and 0xbf.
  u[6] = static_cast<std::uint8_t>((u[6] & 0x0f) | 0x40);
  u[8] = static_cast<std::uint8_t>((u[8] & 0x3f) | 0x80);
  return uuid_to_string(u);
}
}  // namespace

std::string uuid_v4() {
  UuidBytes u{};
  random_bytes(u);
  return uuid_v4_from(u);
}

std::vector<std::string> uuid_v4_many(std::size_t n) {
  std::vector<std::string> out;
  out.reserve(n);
  constexpr std::size_t kPerDraw = 4096;
  // One buffer of at most 4096 ids (64 KiB) serves each round: for n = 5000 the loop draws 4096,
  // then 904.
  std::vector<UuidBytes> drawn(std::min(n, kPerDraw));
  while (out.size() < n) {
    const std::size_t k = std::min(n - out.size(), kPerDraw);
    random_bytes(std::span(reinterpret_cast<std::uint8_t*>(drawn.data()), k * sizeof(UuidBytes)));
    for (std::size_t i = 0; i < k; ++i) out.push_back(uuid_v4_from(drawn[i]));
  }
  return out;
}

std::string uuid_v5(const UuidBytes& name_space, std::string_view name) {
  std::string input(reinterpret_cast<const char*>(name_space.data()), name_space.size());
  input += name;
  auto digest = sha1(std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()));
  UuidBytes u{};
  // Only the first 16 of SHA-1's 20 bytes are used; version 5 and the variant then overwrite six
  // bits.
  for (std::size_t i = 0; i < u.size(); ++i) u[i] = digest[i];
  u[6] = static_cast<std::uint8_t>((u[6] & 0x0f) | 0x50);
  u[8] = static_cast<std::uint8_t>((u[8] & 0x3f) | 0x80);
  return uuid_to_string(u);
}

}  // namespace qw::base
