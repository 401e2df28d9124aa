// Resolving a content hash for the web view's file scheme: stored blobs win,
// then the first present path that opens as a regular file.
#include "quarrow/state/ops_qwfile.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/crypto.hpp"
#include "base/json/declare.hpp"
#include "quarrow/db/documents/media.hpp"
#include "quarrow/state/app_state.hpp"
#include "tests/quarrow/support/written.hpp"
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

  // Files are served only under the hash of their bytes.
  const std::string second = base::sha256_hex(std::string_view("%PDF-1.7 body"));
  const std::string odd_hash = base::sha256_hex(std::string_view("no signature here"));
  const std::string svg_hash = base::sha256_hex(std::string_view("<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>"));
  add_version("blob", "doc", 1, list({pdf}));
  const std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  ASSERT_TRUE(test_support::written(
      conn(), [&](app::db::WriteTx& tx) { return db::store_media_blob(tx, "blob", db::MediaKind::Png, png, 1, 1); }));
  add_version(second, "doc", 2, list({gone, folder, fifo, pdf}));
  add_version(odd_hash, "doc", 3, list({odd}));
  add_version(svg_hash, "doc", 4, list({svg}));
  add_version("missing", "doc", 5, list({pdf}), "missing");
  add_version("none", "doc", 6, list({gone, fifo}));
  add_version("garbled", "doc", 7, "not json");

  struct Case {
    std::string hash;
    bool in_memory;
    std::string path;  // on disk
    db::MediaKind kind;
    const char* error;  // nullptr: resolves
  } cases[] = {
      {"blob", true, "", db::MediaKind::Png, nullptr},
      {second, false, pdf, db::MediaKind::Pdf, nullptr},
      {odd_hash, false, odd, db::MediaKind::Pdf, nullptr},
      {svg_hash, false, svg, db::MediaKind::Svg, nullptr},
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

// A drawing overwritten in place holds the next version's bytes: the old
// version's hash must not serve them. It falls through to another present
// path that still holds its bytes, or is not found; the new bytes are served
// under their own hash even from a path the old version still lists.
TEST_F(QwfileResolve, AFileOverwrittenInPlaceIsNotServedUnderItsOldHash) {
  const std::string v1 = "%PDF-1.7 first issue";
  const std::string v2 = "%PDF-1.7 second issue";
  const std::string old_hash = base::sha256_hex(std::string_view(v1));
  const std::string new_hash = base::sha256_hex(std::string_view(v2));
  const std::string plan = write_file("plan.pdf", v1).string();
  const std::string copy = write_file("copy/plan.pdf", v1).string();
  add_version(old_hash, "doc", 1, list({plan, copy}));
  add_version(new_hash, "doc", 2, list({plan}));

  auto before = resolve_qwfile_hash(state_, old_hash);
  ASSERT_TRUE(before) << before.error().message();
  EXPECT_EQ(std::get<MediaOnDisk>(*before).path, plan);

  write_file("plan.pdf", v2);  // overwritten in place, nothing rescanned
  struct Case {
    const char* name;
    std::string hash;
    std::string paths;     // the hash's stored list
    std::string served;    // path served; "" when not found
  } cases[] = {
      {"old, copy left", old_hash, list({plan, copy}), copy},
      {"old, no copy", old_hash, list({plan}), ""},
      {"new", new_hash, list({plan}), plan},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(conn().execute("UPDATE file_paths SET paths = ?1 WHERE content_hash = ?2", c.paths, c.hash));
    auto r = resolve_qwfile_hash(state_, c.hash);
    if (c.served.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "Content hash not available on disk: no available path on disk for hash " + c.hash);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    const auto& disk = std::get<MediaOnDisk>(*r);
    EXPECT_EQ(disk.path, c.served);
    std::string body(64, '\0');
    body.resize(static_cast<std::size_t>(std::max<ssize_t>(0, ::read(disk.file.fd(), body.data(), body.size()))));
    EXPECT_EQ(body, c.hash == old_hash ? v1 : v2);  // read from the start, the content the hash names
  }
}

}  // namespace
}  // namespace qw::app::state
