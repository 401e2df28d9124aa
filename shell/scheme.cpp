/*
 * Finds headers by name and supplies the memory of response bodies. Small bodies come from the
 * heap, large ones from an anonymous mapping aligned for huge pages. Nothing records which was
 * used: freeing works it out again from the byte count, so it must be given the count that was
 * allocated.
 */
#include "shell/scheme.hpp"

#include <sys/mman.h>

#include <cstdint>

#include "base/ascii.hpp"

namespace qw::shell {

const std::string* find_scheme_header(const std::vector<SchemeHeader>& headers, std::string_view name) {
  for (const SchemeHeader& h : headers) {
    if (base::ascii_iequals(h.first, name)) return &h.second;
  }
  return nullptr;
}

namespace {

constexpr std::size_t kSchemeHugePage = std::size_t{2} << 20;
// Below this a body comes from the ordinary heap.
constexpr std::size_t kSchemeMappedBody = std::size_t{4} << 20;

// Rounds up to whole 2 MiB pages: 5 MiB becomes 6 MiB, and 6 MiB stays as it is.
std::size_t scheme_mapped_size(std::size_t bytes) { return (bytes + kSchemeHugePage - 1) / kSchemeHugePage * kSchemeHugePage; }

}  // namespace

void* scheme_body_allocate(std::size_t bytes) {
  if (bytes < kSchemeMappedBody) return ::operator new(bytes);
  const std::size_t size = scheme_mapped_size(bytes);
  // Over-map by one huge page and trim, so the body starts on a 2 MiB boundary.
  void* raw = ::mmap(nullptr, size + kSchemeHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (start + kSchemeHugePage - 1) / kSchemeHugePage * kSchemeHugePage;
  if (aligned > start) ::munmap(raw, aligned - start);
  // The spare 2 MiB is split between both ends: a mapping that starts 0.5 MiB past a boundary
  // loses 1.5 MiB in front and 0.5 MiB behind.
  const std::size_t tail = (start + size + kSchemeHugePage) - (aligned + size);
  if (tail > 0) ::munmap(reinterpret_cast<void*>(aligned + size), tail);
  (void)::madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

void scheme_body_free(void* p, std::size_t bytes) noexcept {
  if (bytes < kSchemeMappedBody) {
    ::operator delete(p);
    return;
  }
  ::munmap(p, scheme_mapped_size(bytes));
}

SchemeBody scheme_body(std::string_view text) { return {text.begin(), text.end()}; }

}  // namespace qw::shell
