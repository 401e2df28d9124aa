// Resolving a content hash for the web view's file scheme: stored blobs win,
// then the first present path that opens as a regular file.
#include "quarrow/state/ops_qwfile.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/json/codec.hpp"
#include "quarrow/db/documents/media.hpp"
#include "quarrow/state/app_state.hpp"
#include "tests/quarrow/support/project_db.hpp"

namespace qw::app::state {
namespace {

class QwfileResolve : public test_support::ProjectDbTest {
 protected:
  void SetUp() override {
    ProjectDbTest::SetUp();
    state_.set_db(test_support::open_connection(dir() / "project.qw"));
    add_document("doc", "d");
  }
  static std::string list(std::vector<std::string> items) { return base::json::to_string(items); }
  AppState state_;
};

TEST_F(QwfileResolve, ServesBlobsThenTheFirstOpenablePath) {
  const std::string pdf = write_file("a.pdf", "%PDF-1.7 body").string();
  const std::string odd = write_file("odd.bin", "no signature here").string();
  const std::string svg = write_file("x.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>").string();
  const std::string fifo = (dir() / "pipe.pdf").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string gone = (dir() / "gone.pdf").string();
  const std::string folder = dir().string();

  add_version("blob", "doc", 1, list({pdf}));
  const std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  ASSERT_TRUE(db::store_media_blob(conn(), "blob", db::MediaKind::Png, png, 1, 1));
  add_version("second", "doc", 2, list({gone, folder, fifo, pdf}));
  add_version("odd", "doc", 3, list({odd}));
  add_version("svg", "doc", 4, list({svg}));
  add_version("missing", "doc", 5, list({pdf}), "missing");
  add_version("none", "doc", 6, list({gone, fifo}));
  add_version("garbled", "doc", 7, "not json");

  struct Case {
    const char* hash;
    bool in_memory;
    std::string path;  // on disk
    db::MediaKind kind;
    const char* error;  // nullptr: resolves
  } cases[] = {
      {"blob", true, "", db::MediaKind::Png, nullptr},
      {"second", false, pdf, db::MediaKind::Pdf, nullptr},
      {"odd", false, odd, db::MediaKind::Pdf, nullptr},
      {"svg", false, svg, db::MediaKind::Svg, nullptr},
      {"missing", false, "", db::MediaKind::Pdf, "Content hash not available on disk: hash not registered: missing"},
      {"unknown", false, "", db::MediaKind::Pdf, "Content hash not available on disk: hash not registered: unknown"},
      {"none", false, "", db::MediaKind::Pdf, "Content hash not available on disk: no available path on disk for hash none"},
      {"garbled", false, "", db::MediaKind::Pdf,
       "Content hash not available on disk: no available path on disk for hash garbled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hash);
    auto r = resolve_qwfile_hash(state_, c.hash);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    if (c.in_memory) {
      ASSERT_TRUE(std::holds_alternative<MediaInMemory>(*r));
      EXPECT_EQ(std::get<MediaInMemory>(*r).bytes, png);
      EXPECT_EQ(std::get<MediaInMemory>(*r).kind, c.kind);
    } else {
      ASSERT_TRUE(std::holds_alternative<MediaOnDisk>(*r));
      const auto& disk = std::get<MediaOnDisk>(*r);
      EXPECT_EQ(disk.path, c.path);
      EXPECT_EQ(disk.kind, c.kind);
      char first = 0;
      EXPECT_EQ(::read(disk.file.fd(), &first, 1), 1);  // the handle reads from the start
    }
  }
}

}  // namespace
}  // namespace qw::app::state
