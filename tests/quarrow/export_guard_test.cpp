// The guard in front of opening an exported file: the name decides first,
// then the entry itself, never what a link points to.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "quarrow/commands/export.hpp"
#include "tests/support/temp_dir.hpp"

namespace qw::app::commands {
namespace {

namespace fs = std::filesystem;

TEST(ExportGuard, NamesDecideBeforeTheFileSystem) {
  test_support::TempDir dir;
  // None of these exist: a refusal by name must come before the lookup.
  struct Case {
    const char* name;
    bool export_type;
  } cases[] = {
      {"plan.Pdf", true},         {"Takeoff.XLSX", true},   {"a.csv", true},        {"b.png", true},
      {"c.gif", true},            {"x.xlsx.bak", false},    {"archive.tar.gz", false}, {"notes.txt", false},
      {".csv", false},            {"name.", false},         {"noext", false},       {"pdf", false},
      {"d.csv.", false},          {"e.pdff", false},        {"f.jpg", false},       {"zip.zip", false},
      {"dotted.dir/nofile", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (dir.path() / c.name).string();
    auto r = validate_export_path(path);
    ASSERT_FALSE(r);
    if (c.export_type) {
      EXPECT_EQ(r.error().message(), "IO error: export file no longer exists: " + path);
    } else {
      EXPECT_EQ(r.error().message(), "Invalid argument: refusing to open non-export file type: " + path);
    }
  }
}

TEST(ExportGuard, OnlyARegularFileGoesThrough) {
  test_support::TempDir dir;
  const fs::path file = dir.path() / "plan.Pdf";
  std::ofstream(file) << "%PDF";
  const fs::path folder = dir.path() / "a.csv";
  fs::create_directory(folder);
  const fs::path link = dir.path() / "l.pdf";
  fs::create_symlink(file, link);
  const fs::path dangling = dir.path() / "gone.png";
  fs::create_symlink(dir.path() / "nowhere.png", dangling);
  const fs::path fifo = dir.path() / "pipe.csv";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  EXPECT_TRUE(validate_export_path(file.string()));
  struct Case {
    fs::path path;
    const char* message;
  } cases[] = {
      {folder, "IO error: export path is not a regular file: "},
      {link, "Invalid argument: refusing to open a symlink: "},
      {dangling, "Invalid argument: refusing to open a symlink: "},
      {fifo, "IO error: export path is not a regular file: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto r = validate_export_path(c.path.string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message + c.path.string());
  }
}

TEST(ExportGuard, TextsShowAPathThatIsNotUtf8InItsDisplayForm) {
  auto r = validate_export_path("/nowhere/\xff.txt");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Invalid argument: refusing to open non-export file type: /nowhere/\xEF\xBF\xBD.txt");
}

}  // namespace
}  // namespace qw::app::commands
