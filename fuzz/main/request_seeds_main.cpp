// Writes the request target's seeds, one file per command of the desktop
// table, into the folder given (normally fuzz/corpus/request). A seed already
// there is rewritten; other files are left alone. The corpus replay test
// fails while a command has no seed there.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "fuzz/request_seeds.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder of the request target>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir(argv[1]);
  if (!std::filesystem::is_directory(dir)) {
    std::fprintf(stderr, "%s: not a folder\n", argv[1]);
    return 1;
  }
  int written = 0;
  for (const qw::fuzz::RequestSeed& seed : qw::fuzz::request_seeds()) {
    std::ofstream out(dir / seed.file, std::ios::binary | std::ios::trunc);
    out << seed.line;
    if (!out) {
      std::fprintf(stderr, "%s: cannot write\n", (dir / seed.file).c_str());
      return 1;
    }
    ++written;
  }
  std::printf("%d seeds written to %s\n", written, argv[1]);
  return 0;
}
