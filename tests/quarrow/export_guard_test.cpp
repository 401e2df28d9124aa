// The guard in front of opening an exported file: the name decides first,
// then the entry itself, never what a link points to.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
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

// A write never replaces what is not a regular file (links followed): a pipe,
// a device behind a link, a link loop and a folder are refused before any
// temporary file is made; a file, a link to one, a dangling link and nothing
// at all are replaced. A path holding NUL is refused before the system sees
// its shorter form.
TEST(ExportGuard, AWriteReplacesOnlyARegularFileOrNothing) {
  test_support::TempDir tmp;
  const fs::path dir = tmp.path();
  fs::create_directories(dir / "folder.csv");
  ASSERT_EQ(::mkfifo((dir / "pipe.csv").c_str(), 0600), 0);
  fs::create_symlink("/dev/null", dir / "null.csv");
  fs::create_symlink(dir / "loop_b.csv", dir / "loop_a.csv");
  fs::create_symlink(dir / "loop_a.csv", dir / "loop_b.csv");
  std::ofstream(dir / "old.csv") << "old";
  fs::create_symlink(dir / "old.csv", dir / "to_old.csv");
  fs::create_symlink(dir / "gone.csv", dir / "dangling.csv");
  for (const char* bad : {"pipe.csv", "null.csv", "loop_a.csv", "folder.csv"}) {
    const std::string path = (dir / bad).string();
    auto written = write_export_atomic(path, "new");
    ASSERT_FALSE(written) << bad;
    EXPECT_EQ(written.error().message(), "IO error: export path is not a regular file: " + path) << bad;
    EXPECT_FALSE(export_temp_path(path)) << bad;  // the workbook's road
  }
  EXPECT_TRUE(fs::is_fifo(dir / "pipe.csv"));
  EXPECT_TRUE(fs::is_symlink(dir / "null.csv"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 8) << "a temporary file was left";
  const auto read = [](const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // A link is written through: its target gets the content, the link stays.
  const struct {
    const char* path;
    const char* holds;
    bool link;
  } goods[] = {{"new.csv", "new.csv", false}, {"to_old.csv", "old.csv", true}, {"dangling.csv", "gone.csv", true}};
  for (const auto& good : goods) {
    auto written = write_export_atomic((dir / good.path).string(), good.path);
    EXPECT_TRUE(written) << good.path << ": " << (written ? "" : written.error().message());
    EXPECT_EQ(fs::is_symlink(dir / good.path), good.link) << good.path;
    EXPECT_EQ(read(dir / good.holds), good.path) << good.path;
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 10) << "a temporary file was left";

  const std::string nul = (dir / "out.csv").string() + std::string("\0zzz", 4);
  auto temp = export_temp_path(nul);
  const QwResult<void> refusals[] = {write_export_atomic(nul, "x"), validate_export_path(nul),
                                     temp ? QwResult<void>{} : std::unexpected(temp.error())};
  for (const auto& refused : refusals) {
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), "INVALID_ARGUMENT");
    EXPECT_NE(refused.error().message().find("path holds a NUL byte"), std::string::npos) << refused.error().message();
  }
  EXPECT_FALSE(fs::exists(dir / "out.csv"));
}

// A path as a user types it: a bare name lies in the current folder.
TEST(ExportGuard, AWriteTakesABareNameADotPathAndADotDotPath) {
  test_support::TempDir tmp;
  fs::create_directories(tmp.path() / "sub");
  const fs::path before = fs::current_path();
  fs::current_path(tmp.path());
  for (const char* path : {"bare.csv", "./dot.csv", "sub/../up.csv"}) {
    auto written = write_export_atomic(path, "x");
    EXPECT_TRUE(written) << path << ": " << (written ? "" : written.error().message());
    EXPECT_TRUE(export_temp_path(path)) << path;
  }
  fs::current_path(before);
  for (const char* name : {"bare.csv", "dot.csv", "up.csv"}) EXPECT_TRUE(fs::is_regular_file(tmp.path() / name)) << name;
}

}  // namespace
}  // namespace qw::app::commands
