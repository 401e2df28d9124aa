// Writes the front end's bindings module from the program's catalogue.
//
//   gen_bindings <bindings.ts>          write the module
//   gen_bindings --check <bindings.ts>  fail unless the file holds exactly
//                                       what would be written
//   gen_bindings --samples <dir>        write bindings.ts, the sample table's
//                                       module, a module of every sampled
//                                       type and the writer conformance
//                                       module into <dir> (for the checks)
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>

#include "base/bindings/typescript.hpp"
#include "quarrow/bindings/catalogue.hpp"
#include "quarrow/bindings/writer_samples.hpp"
#include "tools/gen_bindings/sample_table.hpp"

namespace {

namespace bb = qw::base::bindings;

// Truncates and rewrites the whole file, in binary mode so that line endings reach the disk as the
// writer made them; check reads in binary too, which keeps the two comparable byte for byte.
bool write_file(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  f.close();
  // Tested after the close, because buffered text may reach the file only then; this one test
  // covers a failed open, write or flush.
  if (!f) {
    std::fprintf(stderr, "gen_bindings: cannot write %s\n", path.c_str());
    return false;
  }
  return true;
}

// Sets out only on success; on an error it prints the writer's text and leaves out as it was.
bool module_of(const bb::Catalogue& c, std::string& out) {
  auto text = bb::write_typescript(c);
  if (!text) {
    std::fprintf(stderr, "gen_bindings: %s\n", text.error().c_str());
    return false;
  }
  out = std::move(*text);
  return true;
}

int check(const std::string& path) {
  std::string fresh;
  if (!module_of(qw::app::bindings::build_catalogue(), fresh)) return 1;
  // A file that cannot be opened reads as empty text, so a missing module is reported as
  // differing, with status 1.
  std::ifstream f(path, std::ios::binary);
  const std::string held((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (held == fresh) return 0;
  std::fprintf(stderr,
               "gen_bindings: %s differs from the catalogue; refresh it with\n"
               "  cmake --build <build dir> --target refresh_bindings\n",
               path.c_str());
  return 1;
}

// Renders the catalogue modules before the first write, so one that fails to render leaves dir
// untouched.
int samples(const std::string& dir) {
  std::string main_module;
  std::string sample_module;
  if (!module_of(qw::app::bindings::build_catalogue(), main_module)) return 1;
  if (!module_of(qw::app::bindings::sample::sample_catalogue(), sample_module)) return 1;
  std::string all_module;
  if (!module_of(qw::app::bindings::sampled_types_catalogue(), all_module)) return 1;
  // The path given here has to match the all_types.ts written below into the same folder.
  const auto conformance =
      qw::app::bindings::conformance_module(qw::app::bindings::writer_samples(), "./all_types");
  // The chain stops at the first failed write: files already written stay, later ones are not
  // attempted.
  return write_file(dir + "/bindings.ts", main_module) && write_file(dir + "/sample_bindings.ts", sample_module) &&
                 write_file(dir + "/all_types.ts", all_module) && write_file(dir + "/conformance.ts", conformance)
             ? 0
             : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--check") return check(argv[2]);
  if (argc == 3 && std::string_view(argv[1]) == "--samples") return samples(argv[2]);
  // A lone argument with a leading dash, such as --check without its path, ends at the usage text
  // and status 2 instead of becoming a file name.
  if (argc == 2 && argv[1][0] != '-') {
    std::string text;
    if (!module_of(qw::app::bindings::build_catalogue(), text)) return 1;
    return write_file(argv[1], text) ? 0 : 1;
  }
  std::fprintf(stderr, "usage: gen_bindings <bindings.ts> | --check <bindings.ts> | --samples <dir>\n");
  return 2;
}
