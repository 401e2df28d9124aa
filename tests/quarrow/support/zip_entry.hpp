// Test support: one entry of a zip archive (a workbook's parts) as text.
#pragma once

#include <zip.h>

#include <cstddef>
#include <string>

namespace qw::test_support {

// The entry's bytes, empty when the archive or the entry cannot be read.
inline std::string zip_entry_text(const std::string& archive, const std::string& entry) {
  int err = 0;
  zip_t* z = zip_open(archive.c_str(), ZIP_RDONLY, &err);
  if (z == nullptr) return {};
  std::string out;
  if (zip_file_t* f = zip_fopen(z, entry.c_str(), 0); f != nullptr) {
    char buf[8192];
    for (zip_int64_t n; (n = zip_fread(f, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    zip_fclose(f);
  }
  zip_close(z);
  return out;
}

}  // namespace qw::test_support
