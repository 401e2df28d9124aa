#include "base/paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/temp_dir.hpp"

namespace qw::base::paths {
namespace {

TEST(Paths, SlashAndFullPathForms) {
  struct Case {
    std::string in;
    std::string slash;
    std::string full;
  };
  const Case cases[] = {
      {"C:\\Jobs\\Tower\\", "C:/Jobs/Tower/", "C:/Jobs/Tower"},
      {"C:\\Jobs\\\\x.pdf", "C:/Jobs//x.pdf", "C:/Jobs//x.pdf"},
      {"/jobs/a/", "/jobs/a/", "/jobs/a"},
      {"\\\\server\\share", "//server/share", "//server/share"},
      {"/jobs/./../A", "/jobs/./../A", "/jobs/./../A"},
      {"///", "///", ""},
      {"a\\/\\", "a///", "a"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(slash_form(c.in), c.slash) << c.in;
    EXPECT_EQ(full_path_form(c.in), c.full) << c.in;
  }
}

// A NUL byte ends the text the system sees, so "<file>\0junk" must not count
// as the file.
TEST(Paths, ExistsSeesFilesAndFoldersButNotAPathCutShortByNul) {
  test_support::TempDir dir;
  const std::string file = (dir.path() / "p.qw").string();
  std::ofstream(file) << "x";
  EXPECT_TRUE(path_exists(file));
  EXPECT_TRUE(path_exists(dir.path().string()));
  EXPECT_FALSE(path_exists((dir.path() / "missing.qw").string()));
  EXPECT_FALSE(path_exists(file + std::string(1, '\0') + "junk"));
  EXPECT_FALSE(path_exists(std::string_view("\0", 1)));
}

}  // namespace
}  // namespace qw::base::paths
