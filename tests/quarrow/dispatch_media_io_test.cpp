// Media, stamps and signatures, export files, and the CSV, .bpx and XLSX
// commands through the invoke handler: keys reach the bodies, answers have
// their wire shape, refusals that need no project come before the project is
// asked for, and the asynchronous rows answer from their task.
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <zlib.h>
#include <png.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/crypto.hpp"
#include "base/sqlite.hpp"
#include "base/try.hpp"
#include "quarrow/commands/bpx.hpp"
#include "quarrow/commands/media.hpp"
#include "quarrow/db/documents/media_check.hpp"
#include "quarrow/state/app_state.hpp"
#include "tests/quarrow/support/dispatch_harness.hpp"
#include "tests/support/image_encode.hpp"

namespace qw::app::dispatch_media_io_test {
namespace {

namespace fs = std::filesystem;
using test_support::command_error_json;
using test_support::DispatchAnswer;
using Bytes = std::vector<std::uint8_t>;

Bytes media_bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A PNG chunk: length, type, data and the CRC of type and data.
void media_chunk(Bytes& b, std::string_view type, const Bytes& data) {
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(data.size() >> shift));
  const std::size_t typed_at = b.size();
  b.insert(b.end(), type.begin(), type.end());
  b.insert(b.end(), data.begin(), data.end());
  const uLong crc = crc32(0, b.data() + typed_at, static_cast<uInt>(b.size() - typed_at));
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(crc >> shift));
}

// The signature and header chunk of a PNG of width x height (no image data),
// 1-bit grey unless told.
Bytes media_png_header(std::uint32_t width, std::uint32_t height, bool interlaced = false, std::uint8_t depth = 1,
                       std::uint8_t colour = 0) {
  Bytes b = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  Bytes ihdr;
  for (std::uint32_t v : {width, height}) {
    for (int shift = 24; shift >= 0; shift -= 8) ihdr.push_back(static_cast<std::uint8_t>(v >> shift));
  }
  ihdr.insert(ihdr.end(), {depth, colour, 0, 0, static_cast<std::uint8_t>(interlaced ? 1 : 0)});  // and methods
  media_chunk(b, "IHDR", ihdr);
  return b;
}

Bytes media_zlib(const Bytes& raw) {
  uLongf n = compressBound(static_cast<uLong>(raw.size()));
  Bytes out(n);
  EXPECT_EQ(compress2(out.data(), &n, raw.data(), static_cast<uLong>(raw.size()), 9), Z_OK);
  out.resize(n);
  return out;
}

// A 1-bit grey PNG with the given filtered rows as its compressed data.
Bytes media_png_of_rows(std::uint32_t width, std::uint32_t height, const Bytes& rows, bool interlaced = false) {
  Bytes b = media_png_header(width, height, interlaced);
  media_chunk(b, "IDAT", media_zlib(rows));
  media_chunk(b, "IEND", {});
  return b;
}

// The filtered rows of a blank 1-bit grey image: a filter byte, then a bit a pixel.
Bytes media_blank_rows(std::uint32_t width, std::uint32_t height) {
  return Bytes(std::size_t{height} * (1 + (std::size_t{width} + 7) / 8), 0);
}

// A PNG whose header chunk gives width x height, with its image data and end;
// `tail` makes the bytes unique. Past the size limits, where the data is never
// looked at, it holds one byte.
Bytes media_png(std::uint32_t width, std::uint32_t height, std::uint8_t tail = 0) {
  if (width > 65535 || height > 65535) {
    Bytes b = media_png_header(width, height);
    media_chunk(b, "IDAT", {tail});
    media_chunk(b, "IEND", {});
    return b;
  }
  Bytes rows = media_blank_rows(width, height);
  if (rows.size() > 1) rows[1] = tail;
  return media_png_of_rows(width, height, rows);
}

// A one-component baseline JPEG of width x height: a quantisation table,
// Huffman tables of one code each (DC difference 0, end of block), so that
// each block is two 0 bits; `scan` replaces the coded data when given, and
// without `with_scan` the file ends after its tables.
Bytes media_jpeg(std::uint32_t width, std::uint32_t height, bool with_scan = true,
                 std::optional<Bytes> scan = std::nullopt) {
  Bytes b = {0xFF, 0xD8, 0xFF, 0xDB, 0, 67, 0};
  b.insert(b.end(), 64, 1);
  b.insert(b.end(), {0xFF, 0xC0, 0, 11, 8});
  for (std::uint32_t v : {height, width}) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
  }
  b.insert(b.end(), {1, 1, 0x11, 0});
  b.insert(b.end(), {0xFF, 0xC4, 0, 38, 0x00, 1});
  b.insert(b.end(), 15, 0);
  b.insert(b.end(), {0x00, 0x10, 1});
  b.insert(b.end(), 15, 0);
  b.push_back(0x00);
  if (!with_scan) return b;
  b.insert(b.end(), {0xFF, 0xDA, 0, 8, 1, 1, 0x00, 0, 0x3F, 0});
  if (!scan) {
    const std::size_t blocks = ((width + 7) / 8) * std::size_t{(height + 7) / 8};
    scan = Bytes((2 * blocks + 7) / 8, 0);
    if (const std::size_t used = (2 * blocks) % 8; used != 0) scan->back() = static_cast<std::uint8_t>(0xFF >> used);
  }
  b.insert(b.end(), scan->begin(), scan->end());
  b.insert(b.end(), {0xFF, 0xD9});
  return b;
}

// A w x h RGB image of a seeded pattern, as each encoder writes it.
Bytes media_pixels(int w, int h) {
  Bytes px(static_cast<std::size_t>(w) * h * 3);
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>((i * 7) ^ (i / 97));
  return px;
}

Bytes media_encoded_jpeg(int w, int h, bool progressive) {
  return test_support::encode_jpeg(w, h, media_pixels(w, h), progressive);
}

Bytes media_encoded_webp(int w, int h, bool lossless) {
  return test_support::encode_webp(w, h, media_pixels(w, h), lossless, false, 80);
}

Bytes media_fixture(std::string_view name) {
  std::ifstream in(fs::path(QW_TEST_FIXTURES) / "images" / name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Bytes a seeded generator makes up: the same on every run.
Bytes media_noise(std::size_t n, std::uint32_t seed) {
  Bytes out;
  for (std::size_t i = 0; i < n; ++i) {
    seed = seed * 1664525u + 1013904223u;
    out.push_back(static_cast<std::uint8_t>(seed >> 24));
  }
  return out;
}

// `b` with its bytes from `from` on, but for the last `tail_kept`, replaced
// by seeded noise.
Bytes media_noised(Bytes b, std::size_t from, std::size_t tail_kept, std::uint32_t seed) {
  const Bytes noise = media_noise(b.size() - tail_kept - from, seed);
  std::copy(noise.begin(), noise.end(), b.begin() + static_cast<std::ptrdiff_t>(from));
  return b;
}

// The offset just past the first JPEG marker `marker`'s segment.
std::size_t media_jpeg_after(const Bytes& b, std::uint8_t marker) {
  for (std::size_t i = 2; i + 3 < b.size(); ++i) {
    if (b[i] == 0xFF && b[i + 1] == marker) return i + 2 + ((std::size_t{b[i + 2]} << 8) | b[i + 3]);
  }
  return 0;
}

// `b` with the size in its start-of-frame `marker` made w x h.
Bytes media_jpeg_sized(Bytes b, std::uint8_t marker, std::uint16_t w, std::uint16_t h) {
  for (std::size_t i = 2; i + 8 < b.size(); ++i) {
    if (b[i] == 0xFF && b[i + 1] == marker) {
      b[i + 5] = static_cast<std::uint8_t>(h >> 8);
      b[i + 6] = static_cast<std::uint8_t>(h);
      b[i + 7] = static_cast<std::uint8_t>(w >> 8);
      b[i + 8] = static_cast<std::uint8_t>(w);
      return b;
    }
  }
  ADD_FAILURE() << "no frame marker";
  return b;
}

std::string media_json_array(const Bytes& bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) out += (i ? "," : "") + std::to_string(bytes[i]);
  return out + "]";
}

std::string media_answer(const Bytes& bytes, std::uint32_t w, std::uint32_t h, std::string_view mime) {
  return fmt::format(R"({{"contentHash":"{}","width":{},"height":{},"mimeType":"{}"}})", base::sha256_hex(bytes), w, h,
                     mime);
}

std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void put_file(const fs::path& p, std::string_view content) {
  std::ofstream out(p, std::ios::binary);
  out << content;
}

class DispatchMediaIo : public ::testing::Test {
 protected:
  fs::path path(std::string_view name) { return h.dir.path() / name; }

  std::int64_t count(const std::string& sql) {
    auto n = h.state.with_db([&](base::sql::Connection& c) -> QwResult<std::int64_t> {
      QW_ASSIGN_OR_RETURN(const std::int64_t v, c.query_scalar<std::int64_t>(sql));
      return v;
    });
    EXPECT_TRUE(n) << sql;
    return n ? *n : -1;
  }

  std::string id_of(const DispatchAnswer& a) {
    auto v = base::json::parse(a.json);
    if (!v || v->find("id") == nullptr) return "<no id in " + a.json + ">";
    return v->find("id")->as_string();
  }

  test_support::DispatchHarness h;
};

TEST_F(DispatchMediaIo, ImportsAnswerByTheKindOfTheBytes) {
  ASSERT_TRUE(h.open_project());
  const Bytes jpeg = media_jpeg(4, 3);
  const Bytes png = media_png(3, 2);
  const Bytes headless_png = Bytes(png.begin(), png.begin() + 12);
  const Bytes svg = media_bytes_of("<?xml version='1.0'?><svg width='4'>%PDF-1.4</svg>");
  // 16-bit RGBA: 8 bytes a pixel to inflate, though the file is tiny.
  Bytes png_too_dear = media_png_header(40000, 40000, false, 16, 6);
  media_chunk(png_too_dear, "IDAT", {0});
  media_chunk(png_too_dear, "IEND", {});
  // A plan scanned at 600 dpi in 1 bit: 72 MB of rows, a small file.
  const Bytes scan = media_png(20000, 28800);
  const std::string unrecognized =
      command_error_json("IMAGE_READ_ERROR", "Image read error: unrecognized image format");
  const std::string no_size =
      command_error_json("IMAGE_READ_ERROR", "Image read error: not a readable image: no pixel size in its header");
  const std::string no_data =
      command_error_json("IMAGE_READ_ERROR", "Image read error: not a readable image: its image data is missing");
  const auto too_large = [](std::string_view size) {
    return command_error_json("IMAGE_READ_ERROR", fmt::format("Image read error: image too large: {} px", size));
  };
  struct Case {
    const char* what;
    Bytes bytes;
    bool resolved;
    std::string want;
  };
  const Case cases[] = {
      {"empty", {}, false, unrecognized},
      {"two bytes", media_bytes_of("ab"), false, unrecognized},
      {"svg tag past the window", media_bytes_of(std::string(1100, ' ') + "<svg/>"), false, unrecognized},
      {"pdf", media_bytes_of("%PDF-1.7\n"), false,
       command_error_json("IMAGE_READ_ERROR", "Image read error: not an image (detected application/pdf)")},
      {"jpeg marker alone", {0xFF, 0xD8, 0xFF}, false, no_size},
      {"png signature alone", Bytes(png.begin(), png.begin() + 8), false, no_size},
      {"png without header chunk", headless_png, false, no_size},
      {"png of no width", media_png(0, 5), false, no_size},
      {"png header without image data", media_png_header(3, 2), false, no_data},
      {"png cut inside its data", Bytes(png.begin(), png.end() - 14), false, no_data},
      {"jpeg frame without a scan", media_jpeg(4, 3, false), false, no_data},
      {"png header claiming the largest size", media_png_header(2147483647, 2147483647), false,
       too_large("2147483647 x 2147483647")},
      {"png wider than a page", media_png(65536, 1), false, too_large("65536 x 1")},
      {"png taller than a page", media_png(1, 65536), false, too_large("1 x 65536")},
      {"png whose decode is too dear", png_too_dear, false,
       command_error_json("IMAGE_READ_ERROR",
                          "Image read error: image too large to check: 40000 x 40000 px would "
                          "decode to 12208 MiB (at most 1024 MiB)")},
      {"png scanned at 600 dpi", scan, true, media_answer(scan, 20000, 28800, "image/png")},
      {"jpeg", jpeg, true, media_answer(jpeg, 4, 3, "image/jpeg")},
      {"png", png, true, media_answer(png, 3, 2, "image/png")},
      {"png at the limits", media_png(65535, 4096), true,
       media_answer(media_png(65535, 4096), 65535, 4096, "image/png")},
      {"svg before pdf", svg, true, media_answer(svg, 0, 0, "image/svg+xml")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const DispatchAnswer got =
        h.call("media_import_bytes", fmt::format(R"({{"bytes":{}}})", media_json_array(c.bytes)));
    EXPECT_EQ(got.resolved, c.resolved);
    EXPECT_EQ(got.json, c.want);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_blobs"), 5);

  // The path's import refuses alike, naming the file.
  const Bytes huge = media_png_header(2147483647, 2147483647);
  ASSERT_EQ(huge.size(), 33u);
  put_file(path("huge.png"), std::string_view(reinterpret_cast<const char*>(huge.data()), huge.size()));
  EXPECT_EQ(h.call("image_import", fmt::format(R"({{"path":"{}"}})", path("huge.png").string())).json,
            command_error_json("IMAGE_READ_ERROR", "Image read error: " + path("huge.png").string() +
                                                       ": image too large: 2147483647 x 2147483647 px"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_blobs"), 5);

  // The first stored copy stays: same answer, one row, its time untouched.
  const std::string hash = base::sha256_hex(png);
  ASSERT_EQ(count(fmt::format("SELECT COUNT(*) FROM media_blobs WHERE content_hash = '{}'", hash)), 1);
  ASSERT_TRUE(h.state.with_db([](base::sql::Connection& c) -> QwResult<void> {
    const base::sql::Connection::AutocommitWriteLift arranging(c);
    QW_TRY(c.execute("UPDATE media_blobs SET created_at = '2000-01-01 00:00:00'"));
    return {};
  }));
  put_file(path("picked.png"), std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
  const DispatchAnswer again = h.call("image_import", fmt::format(R"({{"path":"{}"}})", path("picked.png").string()));
  EXPECT_EQ(again.json, media_answer(png, 3, 2, "image/png"));
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM media_blobs WHERE content_hash = '{}' AND created_at LIKE '2000%'",
                              hash)),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_blobs"), 5);
}

// Reading and sniffing come first, so a bad file fails alike with or
// without a project; only the store needs one.
TEST_F(DispatchMediaIo, ImportRefusalsComeBeforeTheProject) {
  put_file(path("doc.pdf"), "%PDF-1.4 body");
  put_file(path("notes.txt"), "plain words");
  const Bytes png = media_png(5, 7);
  put_file(path("ok.png"), std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
  const std::string missing = path("missing.png").string();
  struct Case {
    std::string command;
    std::string args;
    std::string want;
  };
  const Case cases[] = {
      {"image_import", fmt::format(R"({{"path":"{}"}})", missing),
       command_error_json("IO_ERROR",
                          "IO error: read failed: " + missing + ": No such file or directory (os error 2)")},
      {"image_import", fmt::format(R"({{"path":"{}"}})", path("doc.pdf").string()),
       command_error_json("IMAGE_READ_ERROR", "Image read error: " + path("doc.pdf").string() +
                                                  ": not an image (detected application/pdf)")},
      {"image_import", fmt::format(R"({{"path":"{}"}})", path("notes.txt").string()),
       command_error_json("IMAGE_READ_ERROR",
                          "Image read error: unrecognized image format: " + path("notes.txt").string())},
      {"media_import_bytes", R"({"bytes":[]})",
       command_error_json("IMAGE_READ_ERROR", "Image read error: unrecognized image format")},
      {"image_import", fmt::format(R"({{"path":"{}"}})", path("ok.png").string()),
       command_error_json("NO_PROJECT_OPEN", "No project is open")},
      {"media_import_bytes", fmt::format(R"({{"bytes":{}}})", media_json_array(png)),
       command_error_json("NO_PROJECT_OPEN", "No project is open")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args);
    const DispatchAnswer got = h.call(c.command, c.args);
    EXPECT_FALSE(got.resolved);
    EXPECT_EQ(got.json, c.want);
  }
  ASSERT_TRUE(h.open_project());
  EXPECT_EQ(h.call("image_import", fmt::format(R"({{"path":"{}"}})", path("ok.png").string())).json,
            media_answer(png, 5, 7, "image/png"));
}

TEST_F(DispatchMediaIo, StampsAndSignaturesKeepOneRowPerIdNewestFirst) {
  ASSERT_TRUE(h.open_project());
  const Bytes jpeg = media_jpeg(2, 2);
  ASSERT_TRUE(h.call("media_import_bytes", fmt::format(R"({{"bytes":{}}})", media_json_array(jpeg))).resolved);
  const std::string hash = base::sha256_hex(jpeg);

  struct Family {
    const char* save;
    const char* list;
    const char* remove;
    const char* record_key;
    const char* id_key;
    bool has_config;
  };
  const Family families[] = {
      {"stamps_save", "stamps_list", "stamps_delete", "stamp", "stampId", true},
      {"signatures_save", "signatures_list", "signatures_delete", "signature", "signatureId", false},
  };
  for (const Family& f : families) {
    SCOPED_TRACE(f.save);
    const auto record = [&](std::string_view id, std::string_view content_hash, std::string_view label,
                            std::string_view created) {
      return fmt::format(R"({{"id":"{}","contentHash":"{}","label":"{}",{}"createdAt":"{}"}})", id, content_hash, label,
                         f.has_config ? R"("config":"{\"c\":1}",)" : "", created);
    };
    const auto save = [&](const std::string& rec) {
      return h.call(f.save, fmt::format(R"({{"{}":{}}})", f.record_key, rec));
    };

    const DispatchAnswer orphan = save(record("x", "never-imported", "L", "2024-01-01"));
    EXPECT_FALSE(orphan.resolved);
    EXPECT_TRUE(orphan.json.starts_with(R"({"code":"DATABASE_ERROR","message":"Database error: )")) << orphan.json;
    const DispatchAnswer partial = h.call(f.save, fmt::format(R"({{"{}":{{"id":"x"}}}})", f.record_key));
    EXPECT_TRUE(partial.json.starts_with(fmt::format("\"invalid args `{}` for command `{}`: ", f.record_key, f.save)))
        << partial.json;
    EXPECT_EQ(h.call(f.list, "{}").json, "[]");

    EXPECT_EQ(save(record("s1", hash, "first", "2024-01-01")).json, "null");
    EXPECT_EQ(save(record("s2", hash, "middle", "2024-01-02")).json, "null");
    EXPECT_EQ(save(record("s1", hash, "second", "2024-01-03")).json, "null");
    EXPECT_EQ(h.call(f.list, "{}").json, "[" + record("s1", hash, "second", "2024-01-03") + "," +
                                             record("s2", hash, "middle", "2024-01-02") + "]");

    EXPECT_EQ(h.call(f.remove, fmt::format(R"({{"{}":"nope"}})", f.id_key)).json, "null");
    EXPECT_EQ(h.call(f.remove, fmt::format(R"({{"{}":"s1"}})", f.id_key)).json, "null");
    EXPECT_EQ(h.call(f.remove, fmt::format(R"({{"{}":"s2"}})", f.id_key)).json, "null");
    EXPECT_EQ(h.call(f.list, "{}").json, "[]");
    EXPECT_EQ(count("SELECT COUNT(*) FROM media_blobs"), 1);
  }
}

TEST_F(DispatchMediaIo, ExportOpenPathGuardsThenOpens) {
  put_file(path("sheet.XLSX"), "x");
  put_file(path("notes.txt"), "x");
  fs::create_directory(path("folder.csv"));
  fs::create_symlink(path("sheet.XLSX"), path("link.png"));
  const auto args = [&](std::string_view name) { return fmt::format(R"({{"path":"{}"}})", path(name).string()); };
  struct Case {
    const char* name;
    std::string want;
  };
  const Case cases[] = {
      {"sheet.XLSX", "null"},
      {"notes.txt", command_error_json("INVALID_ARGUMENT", "Invalid argument: refusing to open non-export file type: " +
                                                               path("notes.txt").string())},
      {"gone.pdf",
       command_error_json("IO_ERROR", "IO error: export file no longer exists: " + path("gone.pdf").string())},
      {"link.png", command_error_json("INVALID_ARGUMENT",
                                      "Invalid argument: refusing to open a symlink: " + path("link.png").string())},
      {"folder.csv",
       command_error_json("IO_ERROR", "IO error: export path is not a regular file: " + path("folder.csv").string())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(h.call("export_open_path", args(c.name)).json, c.want);
  }
  EXPECT_EQ(h.handle.opener_.opened, std::vector<std::string>{path("sheet.XLSX").string()});

  h.handle.opener_.failure = "no handler for this type";
  EXPECT_EQ(h.call("export_open_path", args("sheet.XLSX")).json,
            command_error_json(
                "IO_ERROR", "IO error: failed to open " + path("sheet.XLSX").string() + ": no handler for this type"));
}

// An asynchronous row: nothing is answered until its task runs; a bytes
// argument that does not decode writes nothing.
TEST_F(DispatchMediaIo, ExportWriteFileAnswersFromItsTask) {
  const auto responder =
      h.start("export_write_file", fmt::format(R"({{"path":"{}","bytes":[65,66]}})", path("out.pdf").string()));
  EXPECT_TRUE(responder->answers.empty());
  ASSERT_EQ(h.spawner.tasks.size(), 1u);
  h.run_tasks();
  ASSERT_EQ(responder->answers.size(), 1u);
  EXPECT_EQ(responder->answers[0].json, "null");
  EXPECT_EQ(file_text(path("out.pdf")), "AB");

  struct Case {
    const char* name;
    const char* bytes;
    std::string want;  // a rejection's beginning
  };
  const Case refused[] = {
      {"big.pdf", "[1,256]", "\"invalid args `bytes` for command `export_write_file`: "},
      {"neg.pdf", "[-1]", "\"invalid args `bytes` for command `export_write_file`: "},
      {"text.pdf", "[\"a\"]", "\"invalid args `bytes` for command `export_write_file`: "},
      {"no-such-folder/x.pdf", "[1]",
       command_error_json("INVALID_ARGUMENT",
                          "Invalid argument: parent directory does not exist: " + path("no-such-folder").string())},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    const DispatchAnswer got =
        h.call("export_write_file", fmt::format(R"({{"path":"{}","bytes":{}}})", path(c.name).string(), c.bytes));
    EXPECT_FALSE(got.resolved);
    EXPECT_TRUE(got.json.starts_with(c.want)) << got.json;
    EXPECT_FALSE(fs::exists(path(c.name)));
  }
  EXPECT_EQ(h.call("export_write_file", fmt::format(R"({{"path":"{}","bytes":[]}})", path("empty.png").string())).json,
            "null");
  EXPECT_TRUE(fs::exists(path("empty.png")));
  EXPECT_EQ(fs::file_size(path("empty.png")), 0u);
}

TEST_F(DispatchMediaIo, CsvImportThenTwoExportsStartedTogether) {
  put_file(path("parts.csv"), "Name,Qty\nBolt,3\n");
  const std::string csv_path = path("parts.csv").string();
  const std::string english = path("english.csv").string();
  const std::string european = path("european.csv").string();
  const auto export_args = [&](const std::string& sheet, const std::string& dest, std::string_view dialect, bool bom) {
    return fmt::format(R"({{"worksheetId":"{}","path":"{}","options":{{"dialect":"{}","writeBom":{}}}}})", sheet, dest,
                       dialect, bom);
  };

  // Without a project: the preview works, the exports answer from their body.
  const DispatchAnswer preview = h.call("csv_import_preview", fmt::format(R"({{"path":"{}"}})", csv_path));
  EXPECT_TRUE(preview.resolved);
  EXPECT_TRUE(
      preview.json.starts_with(fmt::format(R"({{"path":"{}","encoding":"utf8","delimiter":"comma",)", csv_path)))
      << preview.json;
  EXPECT_NE(preview.json.find(R"("hasHeaderGuess":true)"), std::string::npos) << preview.json;
  EXPECT_EQ(h.call("csv_export", export_args("1", english, "english", false)).json,
            command_error_json("NO_PROJECT_OPEN", "No project is open"));

  ASSERT_TRUE(h.open_project());
  const std::string options = R"({"name":"  Parts ","encoding":"utf8","delimiter":"comma","hasHeader":true,"columns":[)"
                              R"({"header":"Name","colType":"string","decimalStyle":null,"dateFormat":null},)"
                              R"({"header":"Qty","colType":"number","decimalStyle":"english","dateFormat":null}]})";
  const DispatchAnswer sheet =
      h.call("csv_import_commit", fmt::format(R"({{"path":"{}","options":{}}})", csv_path, options));
  ASSERT_TRUE(sheet.resolved) << sheet.json;
  EXPECT_NE(sheet.json.find(R"("name":"Parts","kind":"custom")"), std::string::npos) << sheet.json;
  const DispatchAnswer again =
      h.call("csv_import_commit", fmt::format(R"({{"path":"{}","options":{}}})", csv_path, options));
  EXPECT_EQ(again.json, command_error_json("SHEET_NAME_COLLISION", "Sheet name already in use: Parts"));

  const std::string id = id_of(sheet);
  const auto first = h.start("csv_export", export_args(id, english, "english", false));
  const auto second = h.start("csv_export", export_args(id, european, "european", true));
  EXPECT_EQ(h.spawner.tasks.size(), 2u);
  h.run_tasks();
  ASSERT_EQ(first->answers.size(), 1u);
  ASSERT_EQ(second->answers.size(), 1u);
  EXPECT_EQ(first->answers[0].json, "null");
  EXPECT_EQ(second->answers[0].json, "null");
  EXPECT_EQ(file_text(english), "Name,Qty\nBolt,3\n");
  EXPECT_EQ(file_text(european), "\xEF\xBB\xBFName;Qty\nBolt;3\n");
}

// A CSV preview and import read and build off the caller's loop: each call
// only queues its task, and answers once the task has run.
TEST_F(DispatchMediaIo, CsvPreviewAndImportAnswerFromTheirTasks) {
  put_file(path("parts.csv"), "Name,Qty\nBolt,3\nNut,4\n");
  const std::string csv_path = path("parts.csv").string();
  ASSERT_TRUE(h.open_project());
  const std::string options = R"({"name":"Parts","encoding":"utf8","delimiter":"comma","hasHeader":true,"columns":[)"
                              R"({"header":"Name","colType":"string"},{"header":"Qty","colType":"number"}]})";
  const auto preview = h.start("csv_import_preview", fmt::format(R"({{"path":"{}"}})", csv_path));
  const auto commit = h.start("csv_import_commit", fmt::format(R"({{"path":"{}","options":{}}})", csv_path, options));
  EXPECT_TRUE(preview->answers.empty());
  EXPECT_TRUE(commit->answers.empty());
  EXPECT_EQ(h.spawner.tasks.size(), 2u);
  h.run_tasks();
  ASSERT_EQ(preview->answers.size(), 1u);
  ASSERT_EQ(commit->answers.size(), 1u);
  EXPECT_NE(preview->answers[0].json.find(R"("totalRows":3,)"), std::string::npos) << preview->answers[0].json;
  ASSERT_TRUE(commit->answers[0].resolved) << commit->answers[0].json;
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM worksheet_rows WHERE worksheet_id = '{}'", id_of(commit->answers[0]))),
            2);
}

TEST_F(DispatchMediaIo, XlsxExportChecksTheRequestThenWrites) {
  ASSERT_TRUE(h.open_project());
  ASSERT_TRUE(h.state.with_db([](base::sql::Connection& c) -> QwResult<void> {
    const base::sql::Connection::AutocommitWriteLift arranging(c);
    QW_TRY(c.execute("INSERT INTO worksheets (id, name, kind, created_at, updated_at) "
                           "VALUES ('7', 'Takeoff', 'custom', 'now', 'now')"));
    return {};
  }));
  const std::string dest = path("book.xlsx").string();
  const auto request = [&](std::string_view ids) {
    return fmt::format(R"({{"request":{{"worksheetIds":{},"path":"{}"}}}})", ids, dest);
  };
  EXPECT_EQ(
      h.call("worksheets_export_xlsx", request("[]")).json,
      command_error_json("INVALID_ARGUMENT", "Invalid argument: Export request must include at least one worksheet"));
  EXPECT_EQ(
      h.call("worksheets_export_xlsx", request(R"(["7","7"])")).json,
      command_error_json("INVALID_ARGUMENT", "Invalid argument: Export request contains duplicate worksheet id: 7"));
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_EQ(h.call("worksheets_export_xlsx", request(R"(["7"])")).json, "null");
  EXPECT_EQ(file_text(dest).substr(0, 2), "PK");
}

TEST_F(DispatchMediaIo, BpxPreviewThenCommitOfChosenColumns) {
  const fs::path profile = path("takeoff.bpx");
  fs::copy_file(fs::path(QW_TEST_FIXTURES) / "takeoff_columns.bpx", profile);
  const DispatchAnswer preview = h.call("bpx_import_preview", fmt::format(R"({{"path":"{}"}})", profile.string()));
  EXPECT_TRUE(preview.resolved);
  EXPECT_TRUE(
      preview.json.starts_with(fmt::format(R"({{"path":"{}","defaultWorksheetName":"takeoff",)", profile.string())))
      << preview.json;

  const auto commit = [&](std::string_view columns) {
    return h.call("bpx_import_commit", fmt::format(R"({{"path":"{}","options":{{"name":" Takeoff ","columns":{}}}}})",
                                                   profile.string(), columns));
  };
  const std::string qty = R"([{"name":"Qty","colType":"formula","precision":2,"expression":"A+B"}])";
  EXPECT_EQ(commit(qty).json, command_error_json("NO_PROJECT_OPEN", "No project is open"));
  ASSERT_TRUE(h.open_project());
  EXPECT_EQ(commit("[]").json,
            command_error_json("INVALID_ARGUMENT", "Invalid argument: .bpx import: at least one column required"));
  const DispatchAnswer preset = commit(qty);
  ASSERT_TRUE(preset.resolved) << preset.json;
  EXPECT_NE(preset.json.find(R"("name":"Takeoff")"), std::string::npos) << preset.json;
  EXPECT_NE(preset.json.find(R"(\"default_formula\":\"=A+B\")"), std::string::npos) << preset.json;

  fs::remove(profile);
  const DispatchAnswer gone = commit(qty);
  EXPECT_TRUE(
      gone.json.starts_with(command_error_json("IO_ERROR", "IO error: read " + profile.string() + ": ").substr(0, 40)))
      << gone.json;
  EXPECT_NE(gone.json.find("read " + profile.string() + ": "), std::string::npos) << gone.json;
}

// Image data that would not decode is refused, whatever its header says:
// a PNG whose data does not inflate to its rows, a JPEG whose scan does not
// decode with its tables, a WebP without its image or with a bitstream too
// short for one. Real files of each kind are taken.
TEST_F(DispatchMediaIo, ImageDataThatDoesNotDecodeIsRefused) {
  ASSERT_TRUE(h.open_project());
  const std::string no_data =
      command_error_json("IMAGE_READ_ERROR", "Image read error: not a readable image: its image data is missing");
  const std::string undecodable =
      command_error_json("IMAGE_READ_ERROR", "Image read error: not a readable image: its image data does not decode");
  const auto png_with_idat = [](const Bytes& idat) {
    Bytes b = media_png_header(3, 2);
    media_chunk(b, "IDAT", idat);
    media_chunk(b, "IEND", {});
    return b;
  };
  Bytes bad_filter = media_blank_rows(3, 2);
  bad_filter[2] = 5;
  Bytes trailing = media_zlib(media_blank_rows(3, 2));
  trailing.push_back(0);
  // An interlaced 8 x 8 1-bit image: seven passes of 1, 1, 1, 2, 2, 4 and 4
  // rows of one byte, each after its filter byte.
  const Bytes interlaced_rows(2 * 15, 0);
  const Bytes interlaced_short(2 * 14, 0);
  const Bytes jpeg = media_fixture("python.jpg");
  const Bytes webp = media_fixture("python.webp");
  ASSERT_GT(jpeg.size(), 300u);
  ASSERT_GT(webp.size(), 30u);
  // The real JPEG with its coded data (from after the scan header up to the
  // end marker) replaced by noise of the same length.
  Bytes noisy_jpeg = jpeg;
  std::size_t scan_at = 0;
  for (std::size_t i = 0; i + 1 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) {
      scan_at = i + 2 + ((std::size_t{jpeg[i + 2]} << 8) | jpeg[i + 3]);
      break;
    }
  }
  ASSERT_GT(scan_at, 0u);
  const Bytes noise = media_noise(jpeg.size() - 2 - scan_at, 7);
  std::copy(noise.begin(), noise.end(), noisy_jpeg.begin() + static_cast<std::ptrdiff_t>(scan_at));
  // RIFF, WEBP, then chunks; sizes little-endian.
  const auto riff = [](const Bytes& chunks) {
    Bytes b = {'R', 'I', 'F', 'F'};
    const std::uint32_t size = static_cast<std::uint32_t>(chunks.size() + 4);
    for (int shift = 0; shift < 32; shift += 8) b.push_back(static_cast<std::uint8_t>(size >> shift));
    b.insert(b.end(), {'W', 'E', 'B', 'P'});
    b.insert(b.end(), chunks.begin(), chunks.end());
    return b;
  };
  const Bytes vp8x_alone = riff({'V', 'P', '8', 'X', 10, 0, 0, 0, 0, 0, 0, 0, 99, 0, 0, 99, 0, 0});
  const Bytes vp8x_with_exif =
      riff({'V', 'P', '8', 'X', 10, 0, 0, 0, 8, 0, 0, 0, 99, 0, 0, 99, 0, 0, 'E', 'X', 'I', 'F', 2, 0, 0, 0, 1, 2});
  // 16 x 16: 14-bit sides less one, then alpha and version bits.
  const Bytes vp8l_one_byte = riff({'V', 'P', '8', 'L', 6, 0, 0, 0, 0x2F, 0x0F, 0xC0, 0x03, 0x00, 0x00});
  Bytes webp_cut(webp.begin(), webp.end() - 10);
  const Bytes small_jpeg = media_jpeg(4, 3);
  // The chunk after the signature is IHDR (8 + 25 bytes); IDAT follows it.
  const Bytes good_png = media_png(3, 2);
  Bytes bad_ihdr_crc = good_png, bad_idat_crc = good_png;
  bad_ihdr_crc[8 + 21] ^= 1;
  bad_idat_crc[good_png.size() - 12 - 1] ^= 1;
  const Bytes progressive = media_encoded_jpeg(64, 48, true);
  const std::size_t first_scan = media_jpeg_after(progressive, 0xDA);
  ASSERT_GT(first_scan, 0u);
  const Bytes lossless = media_encoded_webp(64, 48, true);
  const Bytes lossy = media_encoded_webp(64, 48, false);
  struct Case {
    const char* what;
    Bytes bytes;
    std::string want;  // empty: taken
  } cases[] = {
      {"png whose data is not zlib", png_with_idat(Bytes(64, 0)), undecodable},
      {"png a row short", media_png_of_rows(3, 2, media_blank_rows(3, 1)), undecodable},
      // What follows the image's rows in its stream the decoder passes
      // over, as a viewer does.
      {"png a row long", media_png_of_rows(3, 2, media_blank_rows(3, 3)), ""},
      {"png of an unknown filter", media_png_of_rows(3, 2, bad_filter), undecodable},
      {"png with bytes after its stream", png_with_idat(trailing), ""},
      {"png whose image data's CRC is wrong", bad_idat_crc, undecodable},
      {"png whose header's CRC is wrong", bad_ihdr_crc, undecodable},
      {"png interlaced", media_png_of_rows(8, 8, interlaced_rows, true), ""},
      {"png interlaced a row short", media_png_of_rows(8, 8, interlaced_short, true), undecodable},
      {"real png", media_fixture("python.png"), ""},
      {"jpeg of 64 blocks", media_jpeg(64, 64), ""},
      {"jpeg whose scan is noise", media_jpeg(64, 64, true, media_noise(64, 1)), undecodable},
      {"jpeg a block short", media_jpeg(64, 64, true, Bytes(15, 0)), undecodable},
      {"jpeg without its end", Bytes(small_jpeg.begin(), small_jpeg.end() - 2), no_data},
      {"progressive jpeg", progressive, ""},
      {"progressive jpeg whose first scan is noise", media_noised(progressive, first_scan, 2, 3), undecodable},
      {"progressive jpeg cut short", Bytes(progressive.begin(), progressive.begin() + progressive.size() / 2), no_data},
      // A progressive decoder keeps every coefficient, 2 bytes a sample; a
      // baseline one a row of blocks, so the same size is no cost to it.
      {"progressive jpeg whose coefficients are too many to hold", media_jpeg_sized(progressive, 0xC2, 20000, 20000),
       command_error_json("IMAGE_READ_ERROR",
                          "Image read error: image too large to check: 20000 x 20000 px would "
                          "hold 1145 MiB while decoding (at most 512 MiB)")},
      {"baseline jpeg of the same size", media_jpeg_sized(media_encoded_jpeg(64, 48, false), 0xC0, 20000, 20000),
       undecodable},
      {"real jpeg", jpeg, ""},
      {"real jpeg whose scan is noise", noisy_jpeg, undecodable},
      {"webp extended header alone", vp8x_alone, no_data},
      {"webp extended header and metadata", vp8x_with_exif, no_data},
      {"webp lossless header and one byte", vp8l_one_byte, undecodable},
      {"real webp", webp, ""},
      {"real webp cut", webp_cut, no_data},
      {"lossless webp", lossless, ""},
      {"lossless webp of a noise bitstream", media_noised(lossless, 25, 0, 5), undecodable},
      {"lossy webp", lossy, ""},
      {"lossy webp of a noise bitstream", media_noised(lossy, 30, 0, 9), undecodable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const DispatchAnswer got = h.call("media_import_bytes", fmt::format(R"({{"bytes":{}}})", media_json_array(c.bytes)));
    if (c.want.empty()) {
      EXPECT_TRUE(got.resolved) << got.json;
    } else {
      EXPECT_EQ(got.json, c.want);
    }
  }
  for (const char* name : {"python.png", "python.jpg", "python.webp"}) {
    SCOPED_TRACE(name);
    const Bytes b = media_fixture(name);
    EXPECT_EQ(h.call("media_import_bytes", fmt::format(R"({{"bytes":{}}})", media_json_array(b))).json,
              media_answer(b, 16, 16, name[7] == 'p' ? "image/png" : name[7] == 'j' ? "image/jpeg" : "image/webp"));
  }
}

// A 16 x 16 grey progressive JPEG of `scans` scans (64 to 127): the DC scan,
// a first scan of each AC coefficient but its last bit, then the last bits
// of the first coefficients, one scan each.
Bytes media_jpeg_of_scans(int scans) {
  constexpr int kSide = 16;
  std::vector<jpeg_scan_info> script;
  script.push_back({1, {0, 0, 0, 0}, 0, 0, 0, 0});
  for (int k = 1; k < DCTSIZE2; ++k) script.push_back({1, {0, 0, 0, 0}, k, k, 0, 1});
  for (int k = 1; static_cast<int>(script.size()) < scans; ++k) script.push_back({1, {0, 0, 0, 0}, k, k, 1, 0});
  EXPECT_EQ(static_cast<int>(script.size()), scans);
  Bytes px(kSide * kSide);
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>(i * 37);
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &mem, &size);
  c.image_width = kSide;
  c.image_height = kSide;
  c.input_components = 1;
  c.in_color_space = JCS_GRAYSCALE;
  jpeg_set_defaults(&c);
  c.scan_info = script.data();
  c.num_scans = static_cast<int>(script.size());
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = px.data() + std::size_t{c.next_scanline} * kSide;
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  Bytes out(mem, mem + size);
  jpeg_destroy_compress(&c);
  std::free(mem);
  return out;
}

void media_le(Bytes& b, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void media_riff_chunk(Bytes& b, std::string_view fourcc, const Bytes& data) {
  b.insert(b.end(), fourcc.begin(), fourcc.end());
  media_le(b, static_cast<std::uint32_t>(data.size()), 4);
  b.insert(b.end(), data.begin(), data.end());
  if (data.size() % 2 != 0) b.push_back(0);
}

// An animated WebP of `frames` frames of 1 x 1 px, each a lossless still.
// `frame_ends`, when given, receives the offset just past each frame.
Bytes media_webp_animation(std::size_t frames, std::vector<std::size_t>* frame_ends = nullptr) {
  const Bytes still = test_support::encode_webp(1, 1, {200, 100, 50}, true);
  EXPECT_TRUE(still.size() > 20 && std::equal(still.begin() + 12, still.begin() + 16, "VP8L"));
  const Bytes image(still.begin() + 12, still.end());  // its VP8L chunk
  Bytes body = {'W', 'E', 'B', 'P'};
  Bytes vp8x = {0x02, 0, 0, 0};  // an animation
  media_le(vp8x, 0, 3);          // canvas width - 1
  media_le(vp8x, 0, 3);          // canvas height - 1
  media_riff_chunk(body, "VP8X", vp8x);
  media_riff_chunk(body, "ANIM", {0, 0, 0, 0, 0, 0});
  Bytes frame;
  for (int field = 0; field < 4; ++field) media_le(frame, 0, 3);  // at 0, 0; 1 x 1 px
  media_le(frame, 100, 3);                                        // duration
  frame.push_back(0);
  frame.insert(frame.end(), image.begin(), image.end());
  for (std::size_t i = 0; i < frames; ++i) {
    media_riff_chunk(body, "ANMF", frame);
    if (frame_ends != nullptr) frame_ends->push_back(8 + body.size());
  }
  Bytes b = {'R', 'I', 'F', 'F'};
  media_le(b, static_cast<std::uint32_t>(body.size()), 4);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// Each scan of a progressive JPEG passes over the whole image again, each
// frame of an animation is an image of its own: both are counted, up to their
// bounds. An animation cut short, even between frames, is missing its data.
TEST_F(DispatchMediaIo, ScansAndFramesAreCountedUpToTheirBounds) {
  const std::string missing = "not a readable image: its image data is missing";
  const auto scans = [](int n) {
    return fmt::format("image too large to check: 16 x 16 px has more than {} scans", n);
  };
  std::vector<std::size_t> ends;
  const Bytes three = media_webp_animation(3, &ends);
  ASSERT_EQ(ends.size(), 3u);
  ASSERT_EQ(ends.back(), three.size());
  struct Case {
    const char* what;
    Bytes bytes;
    db::MediaKind kind;
    std::optional<std::string> want;
  } cases[] = {
      {"jpeg of 64 scans", media_jpeg_of_scans(64), db::MediaKind::Jpeg, std::nullopt},
      {"jpeg of the most scans", media_jpeg_of_scans(db::kMaxJpegScans), db::MediaKind::Jpeg, std::nullopt},
      {"jpeg of a scan more", media_jpeg_of_scans(db::kMaxJpegScans + 1), db::MediaKind::Jpeg,
       scans(db::kMaxJpegScans)},
      {"jpeg of 127 scans", media_jpeg_of_scans(127), db::MediaKind::Jpeg, scans(db::kMaxJpegScans)},
      {"animation", three, db::MediaKind::Webp, std::nullopt},
      {"animation cut after a frame", Bytes(three.begin(), three.begin() + ends[1]), db::MediaKind::Webp, missing},
      {"animation cut inside a frame", Bytes(three.begin(), three.end() - 3), db::MediaKind::Webp, missing},
      {"animation of the most frames", media_webp_animation(db::kMaxWebpFrames), db::MediaKind::Webp, std::nullopt},
      {"animation of a frame more", media_webp_animation(db::kMaxWebpFrames + 1), db::MediaKind::Webp,
       fmt::format("image too large to check: 1 x 1 px has more than {} frames", db::kMaxWebpFrames)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(db::image_refusal(c.bytes, c.kind), c.want);
  }
}

// An animation of the stills (files of one VP8 or VP8L chunk each, all of
// w x h px), each a frame at 0, 0 on a canvas of their size.
Bytes media_webp_frames(const std::vector<Bytes>& stills, int w, int h) {
  Bytes body = {'W', 'E', 'B', 'P'};
  Bytes vp8x = {0x02, 0, 0, 0};  // an animation
  media_le(vp8x, static_cast<std::uint32_t>(w - 1), 3);
  media_le(vp8x, static_cast<std::uint32_t>(h - 1), 3);
  media_riff_chunk(body, "VP8X", vp8x);
  media_riff_chunk(body, "ANIM", {0, 0, 0, 0, 0, 0});
  for (const Bytes& still : stills) {
    Bytes frame;
    media_le(frame, 0, 3);
    media_le(frame, 0, 3);
    media_le(frame, static_cast<std::uint32_t>(w - 1), 3);
    media_le(frame, static_cast<std::uint32_t>(h - 1), 3);
    media_le(frame, 100, 3);  // duration
    frame.push_back(0);
    frame.insert(frame.end(), still.begin() + 12, still.end());
    media_riff_chunk(body, "ANMF", frame);
  }
  Bytes b = {'R', 'I', 'F', 'F'};
  media_le(b, static_cast<std::uint32_t>(body.size()), 4);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// A WebP decoded a step of its data at a time comes to what one call of
// its decoder comes to, on files made whole and damaged (bytes
// flipped, a run of noise, the end cut; stills of each kind and animations
// of them): the same refusal, word for word, and the same pixels.
TEST(WebpDecodeInSteps, ComesToWhatOneCallComesTo) {
  std::uint32_t seed = 20240611;
  const auto next = [&] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  const auto pixels = [&](int w, int h, int channels) {
    Bytes px(static_cast<std::size_t>(w) * h * channels);
    // A gradient, or noise that no encoder makes small: files of many steps.
    const bool noisy = next() % 3 == 0;
    const std::uint32_t a = next() % 256, period = 1 + next() % 200;
    for (std::size_t i = 0; i < px.size(); ++i) {
      px[i] = static_cast<std::uint8_t>(noisy ? next() : a * i + i / period);
    }
    return px;
  };
  const auto damaged = [&](Bytes b) {
    for (std::uint32_t edits = next() % 4; edits > 0 && !b.empty(); --edits) {
      const std::size_t at = next() % b.size();
      switch (next() % 3) {
        case 0: b[at] ^= static_cast<std::uint8_t>(next() | 1); break;
        case 1:
          for (std::size_t i = at; i < std::min(b.size(), at + 1 + next() % 64); ++i) {
            b[i] = static_cast<std::uint8_t>(next());
          }
          break;
        default: b.resize(std::max<std::size_t>(at, 1));
      }
    }
    return b;
  };
  // A damaged lossy file whose stream the steps find broken where the one
  // call finds its data missing.
  const Bytes damaged_lossy = media_fixture("damaged_lossy.webp");
  ASSERT_EQ(damaged_lossy.size(), 412u);
  EXPECT_EQ(db::image_refusal(damaged_lossy, db::MediaKind::Webp), "not a readable image: its image data is missing");
  std::vector<Bytes> corpus = {damaged_lossy};
  const Bytes real = media_fixture("python.webp");
  ASSERT_GT(real.size(), 30u);
  for (std::size_t cut = 1; cut <= real.size(); cut += 7) corpus.emplace_back(real.begin(), real.begin() + cut);
  for (int i = 0; i < 600; ++i) {
    const int w = 1 + static_cast<int>(next() % 256), h = 1 + static_cast<int>(next() % 256);
    const bool lossless = (next() & 1) != 0, alpha = (next() & 1) != 0;
    const float quality = static_cast<float>(10 + next() % 90);
    corpus.push_back(damaged(test_support::encode_webp(w, h, pixels(w, h, alpha ? 4 : 3), lossless, alpha, quality)));
  }
  for (int i = 0; i < 60; ++i) {
    const int w = 1 + static_cast<int>(next() % 90), h = 1 + static_cast<int>(next() % 90);
    std::vector<Bytes> stills;
    for (int frame = 0; frame < 3; ++frame) {
      stills.push_back(test_support::encode_webp(w, h, pixels(w, h, 3), (next() & 1) != 0));
    }
    corpus.push_back(damaged(media_webp_frames(stills, w, h)));
  }
  std::map<std::string, int> verdicts;
  int taken_in_steps = 0;
  for (std::size_t i = 0; i < corpus.size(); ++i) {
    SCOPED_TRACE(fmt::format("file {} of {} bytes", i, corpus[i].size()));
    Bytes at_once, in_steps;
    const std::optional<std::string> want = db::webp_refusal(corpus[i], db::WebpDecode::AtOnce, &at_once);
    const std::optional<std::string> got = db::webp_refusal(corpus[i], db::WebpDecode::InSteps, &in_steps);
    ASSERT_EQ(got, want);
    ASSERT_EQ(in_steps, at_once);
    EXPECT_EQ(db::image_refusal(corpus[i], db::MediaKind::Webp), got);
    ++verdicts[want.value_or("taken")];
    if (!want && corpus[i].size() > (std::size_t{64} << 10)) ++taken_in_steps;
  }
  // Every outcome is among them, and images of more than one step.
  EXPECT_GE(verdicts["taken"], 200);
  EXPECT_GE(verdicts["not a readable image: its image data is missing"], 50);
  EXPECT_GE(verdicts["not a readable image: its image data does not decode"], 50);
  EXPECT_GE(verdicts["not a readable image: no pixel size in its header"], 10);
  EXPECT_GE(taken_in_steps, 10);
}

// A picked file larger than any image of its pixel size needs is refused
// from its head, before the rest is read; up to that size it is read whole.
TEST_F(DispatchMediaIo, APickedImageIsNoLargerThanItsPixelSizeNeeds) {
  ASSERT_TRUE(h.open_project());
  const Bytes png = media_png(100, 100);
  const std::uint64_t bound = db::image_file_bound(100, 100);
  EXPECT_EQ(bound, 100u * 100u * 16u + (16u << 20));
  const auto picked = [&](std::string_view name, std::uint64_t size) {
    put_file(path(name), std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
    fs::resize_file(path(name), size);  // zeros after the end chunk, sparse
    return h.call("image_import", fmt::format(R"({{"path":"{}"}})", path(name).string()));
  };
  EXPECT_EQ(picked("over.png", bound + 1).json,
            command_error_json("IMAGE_READ_ERROR", fmt::format("Image read error: {}: file too large for a 100 x 100 px "
                                                               "image: {} bytes",
                                                               path("over.png").string(), bound + 1)));
  EXPECT_EQ(picked("far-over.png", 900u << 20).json,
            command_error_json("IMAGE_READ_ERROR", fmt::format("Image read error: {}: file too large for a 100 x 100 px "
                                                               "image: {} bytes",
                                                               path("far-over.png").string(), 900u << 20)));
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_blobs"), 0);
  const DispatchAnswer at = picked("at.png", bound);
  EXPECT_TRUE(at.resolved) << at.json;
  EXPECT_EQ(count(fmt::format("SELECT length(bytes) FROM media_blobs")), static_cast<std::int64_t>(bound));
  // Bytes handed over are held to the same bound.
  Bytes over = png;
  over.resize(bound + 1);
  EXPECT_EQ(db::image_refusal(over, db::MediaKind::Png),
            fmt::format("file too large for a 100 x 100 px image: {} bytes", bound + 1));
  over.resize(bound);
  EXPECT_EQ(db::image_refusal(over, db::MediaKind::Png), std::nullopt);
}

// The bytes this process has read through the system so far, or nothing
// where the system does not tell.
std::optional<std::uint64_t> media_bytes_read() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return std::nullopt;
}

// A picked file far over its kind's bound is refused by the file's size,
// from its head: the rest is never read.
TEST_F(DispatchMediaIo, AFileOverItsBoundIsRefusedBeforeItIsRead) {
  ASSERT_TRUE(h.open_project());
  if (!media_bytes_read()) GTEST_SKIP() << "the system does not count the bytes read";
  const Bytes png = media_png(100, 100);
  const std::string svg = "<svg xmlns='http://www.w3.org/2000/svg'>";
  struct Case {
    std::string name;
    std::string head;
    std::string refusal;
  };
  const std::uint64_t size = std::uint64_t{900} << 20;
  const Case cases[] = {
      {"far-over.png", std::string(png.begin(), png.end()),
       fmt::format("file too large for a 100 x 100 px image: {} bytes", size)},
      {"far-over.svg", svg, fmt::format("SVG too large: {} bytes (at most {})", size, db::kMaxSvgBytes)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put_file(path(c.name), c.head);
    fs::resize_file(path(c.name), size);  // sparse
    const std::uint64_t before = *media_bytes_read();
    EXPECT_EQ(h.call("image_import", fmt::format(R"({{"path":"{}"}})", path(c.name).string())).json,
              command_error_json("IMAGE_READ_ERROR", "Image read error: " + path(c.name).string() + ": " + c.refusal));
    EXPECT_LT(*media_bytes_read() - before, std::uint64_t{64} << 20);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_blobs"), 0);
}

// An SVG is stored only as a well-formed XML document whose root is svg, and
// no larger than its bound; a text that merely starts "<svg" is not one.
TEST_F(DispatchMediaIo, AnSvgIsWellFormedXmlWithAnSvgRoot) {
  ASSERT_TRUE(h.open_project());
  const std::string ns = " xmlns='http://www.w3.org/2000/svg'";
  struct Case {
    std::string what;
    std::string text;
    std::string refusal;  // the start of the text after "not a readable SVG: "; empty: taken
  } cases[] = {
      {"drawing",
       "<?xml version='1.0'?>\n<!-- plan -->\n<svg" + ns + " width='4'><g><rect x=\"1\"/></g>&amp;&#x41;</svg>\n", ""},
      {"prefixed root", "<svg:svg xmlns:svg='http://www.w3.org/2000/svg'><svg:rect/></svg:svg>", ""},
      {"a doctype naming its definitions elsewhere",
       "<!DOCTYPE svg PUBLIC '-//W3C//DTD SVG 1.1//EN' 'svg11.dtd'><svg" + ns + ">&nbsp;</svg>", ""},
      {"an entity its doctype declares",
       "<!DOCTYPE svg [<!ENTITY ns 'http://www.w3.org/2000/svg'>]><svg xmlns='&ns;'/>",
       "not well-formed XML: an entity declaration"},
      {"entities declared in a chain",
       "<!DOCTYPE svg [<!ENTITY a 'lol'><!ENTITY b '&a;&a;&a;&a;'><!ENTITY c '&b;&b;&b;&b;'>]><svg" + ns + ">&c;</svg>",
       "not well-formed XML: an entity declaration"},
      {"an entity declaration only quoted", "<!DOCTYPE svg SYSTEM '<!ENTITY.dtd'><svg" + ns + "/>", ""},
      {"byte-order mark", "\xEF\xBB\xBF<svg" + ns + "/>", ""},
      {"csv whose first line starts <svg", "<svg?,qty,rate\n1,2,3\n", "not well-formed XML"},
      {"unclosed root", "<svg" + ns + "><rect/>", "not well-formed XML"},
      {"mismatched end", "<svg" + ns + "><g></svg>", "not well-formed XML"},
      {"other root", "<html><svg" + ns + "/></html>", "its root element is <html>, not <svg>"},
      {"root in upper case", "<SVG/>", "its root element is <SVG>, not <svg>"},
      {"two roots", "<svg/><svg/>", "not well-formed XML"},
      {"text after the root", "<svg/>tail", "not well-formed XML"},
      {"attribute twice", "<svg a='1' a='2'/>", "not well-formed XML"},
      {"unquoted attribute", "<svg a=1/>", "not well-formed XML"},
      {"unknown entity", "<svg>&nbsp;</svg>", "not well-formed XML"},
      {"character XML cannot carry", "<svg>\xEF\xBF\xBE</svg>", "it holds a character XML cannot carry"},
      {"ill-formed UTF-8", "<svg>\xFF</svg>", "it holds a character XML cannot carry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes b = media_bytes_of(c.text);
    const DispatchAnswer got = h.call("media_import_bytes", fmt::format(R"({{"bytes":{}}})", media_json_array(b)));
    if (c.refusal.empty()) {
      EXPECT_EQ(got.json, media_answer(b, 0, 0, "image/svg+xml"));
    } else {
      EXPECT_NE(got.json.find("Image read error: not a readable SVG: " + c.refusal), std::string::npos) << got.json;
    }
  }
  // The bound: one byte over is refused by its size; at the bound the file
  // is read and checked (here its padding is not XML).
  const std::string head = "<svg" + ns + ">";
  for (const std::uint64_t size : {db::kMaxSvgBytes, db::kMaxSvgBytes + 1}) {
    put_file(path("big.svg"), head);
    fs::resize_file(path("big.svg"), size);
    const std::string got = h.call("image_import", fmt::format(R"({{"path":"{}"}})", path("big.svg").string())).json;
    const std::string want = size > db::kMaxSvgBytes
                                 ? fmt::format("SVG too large: {} bytes (at most {})", size, db::kMaxSvgBytes)
                                 : std::string("not a readable SVG: it holds a character XML cannot carry");
    EXPECT_NE(got.find(want), std::string::npos) << got;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_blobs"), 5);
}

// The check of an SVG reads each attribute once, however many one element
// carries: a list of the names met would make this take minutes.
TEST(SvgCheck, AnElementOfAHundredThousandAttributesIsCheckedInOnePass) {
  constexpr int kAttributes = 100000;
  std::string text = "<svg xmlns='http://www.w3.org/2000/svg'";
  for (int i = 0; i < kAttributes; ++i) text += fmt::format(" a{}='{}'", i, i);
  const auto check = [&] { return db::svg_refusal({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}); };
  text += "/>";
  EXPECT_EQ(check(), std::nullopt);
  text.insert(text.size() - 2, " a99999='again'");
  EXPECT_NE(check().value_or("").find("the attribute a99999 twice"), std::string::npos) << check().value_or("");
}

// The picked-file and image commands read and check off the caller's loop:
// each call only queues its task, and answers once the task has run.
TEST_F(DispatchMediaIo, PickedFilesAndImagesAreReadInTheirTasks) {
  ASSERT_TRUE(h.open_project());
  const Bytes png = media_png(5, 7);
  put_file(path("ok.png"), std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
  const fs::path profile = path("takeoff.bpx");
  fs::copy_file(fs::path(QW_TEST_FIXTURES) / "takeoff_columns.bpx", profile);
  const std::string at = fmt::format(R"({{"path":"{}"}})", path("ok.png").string());
  const std::string bpx_at = fmt::format(R"({{"path":"{}"}})", profile.string());
  const std::vector<std::shared_ptr<test_support::RecordingResponder>> started = {
      h.start("image_import", at),
      h.start("media_import_bytes", fmt::format(R"({{"bytes":{}}})", media_json_array(media_png(5, 8)))),
      h.start("bpx_import_preview", bpx_at),
      h.start("bpx_import_commit",
              fmt::format(R"({{"path":"{}","options":{{"name":"T","columns":[{{"name":"Q","colType":"text"}}]}}}})",
                          profile.string())),
  };
  for (const auto& r : started) EXPECT_TRUE(r->answers.empty());
  EXPECT_EQ(h.spawner.tasks.size(), started.size());
  h.run_tasks();
  for (const auto& r : started) {
    ASSERT_EQ(r->answers.size(), 1u);
    EXPECT_TRUE(r->answers[0].resolved) << r->answers[0].json;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_blobs"), 2);
}

// A pipe, a device or a folder picked by mistake is refused at once: nothing
// waits for a writer, nothing reads an endless device. The watchdog turns a
// regression into a failure instead of a test run that never ends.
TEST_F(DispatchMediaIo, PickedFilesMustBeRegularFiles) {
  ASSERT_TRUE(h.open_project());
  const std::string fifo = path("picked.fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(path("folder.csv"));
  const std::string folder = path("folder.csv").string();
  const std::string zero = "/dev/zero";
  fs::create_symlink(zero, path("zero-link.csv"));
  const std::string zero_link = path("zero-link.csv").string();
  const std::string commit_options =
      R"({"name":"S","encoding":"utf8","delimiter":"comma","hasHeader":false,"columns":[)"
      R"({"header":"A","colType":"string","decimalStyle":null,"dateFormat":null}]})";
  const auto commands = [&](const std::string& p) {
    const std::string args = fmt::format(R"({{"path":"{}"}})", p);
    return std::vector<std::pair<std::string, std::string>>{
        {"csv_import_preview", args},
        {"csv_import_commit", fmt::format(R"({{"path":"{}","options":{}}})", p, commit_options)},
        {"bpx_import_preview", args},
        {"image_import", args},
    };
  };
  const auto prefix = [](const std::string& command, const std::string& p) {
    return command == "image_import" ? "IO error: read failed: " + p + ": " : "IO error: read " + p + ": ";
  };
  struct Case {
    std::string path;
    std::string detail;
  };
  const Case cases[] = {
      {fifo, "not a regular file"},
      {zero, "not a regular file"},
      {zero_link, "not a regular file"},
      {folder, "Is a directory (os error 21)"},
  };
  for (const Case& c : cases) {
    for (const auto& [command, args] : commands(c.path)) {
      SCOPED_TRACE(command + " " + c.path);
      auto answer = std::async(std::launch::async, [&, command = command, args = args] { return h.call(command, args); });
      if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        std::fprintf(stderr, "%s on %s did not answer\n", command.c_str(), c.path.c_str());
        std::_Exit(1);
      }
      EXPECT_EQ(answer.get().json, command_error_json("IO_ERROR", prefix(command, c.path) + c.detail));
    }
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_blobs"), 0);
}

// Once the program is ending, every check of a picked file stops where it is
// reading (between an SVG's tags, among one element's attributes, between a
// PNG's or a JPEG's rows, between steps of a WebP's data or its frames,
// between a profile's elements) and answers so, storing nothing. Each input
// is first taken by a program that is not ending.
TEST_F(DispatchMediaIo, PickedFileChecksStopWithTheProgram) {
  std::string attributes = "<svg xmlns='http://www.w3.org/2000/svg'";
  for (int i = 0; i < 100000; ++i) attributes += fmt::format(" a{}='{}'", i, i);
  attributes += "/>";
  std::string elements = "<svg xmlns='http://www.w3.org/2000/svg'>";
  for (int i = 0; i < 5000; ++i) elements += "<g/>";
  elements += "</svg>";
  std::string profile = "<RevuProfile><BSIColumnItem Subtype=\"Choice\"><Items><Item>";
  for (int i = 0; i < 100000; ++i) profile += fmt::format("<u{}/>", i);
  profile += "</Item></Items></BSIColumnItem></RevuProfile>";
  const auto text_bytes = [](std::string_view t) { return Bytes(t.begin(), t.end()); };
  struct Case {
    std::string_view label, command;
    Bytes content;
    bool by_path;
  };
  const Case cases[] = {
      {"svg attributes", "image_import", text_bytes(attributes), true},
      {"svg elements", "media_import_bytes", text_bytes(elements), false},
      {"png rows", "image_import", media_png(8, 4096), true},
      {"jpeg rows", "media_import_bytes", media_jpeg(16, 64), false},
      {"webp data", "image_import", media_encoded_webp(300, 200, true), true},
      {"webp frames", "media_import_bytes", media_webp_animation(40), false},
      {"profile", "bpx_import_preview", text_bytes(profile), true},
  };
  test_support::DispatchHarness ending;
  ASSERT_TRUE(h.open_project());
  ASSERT_TRUE(ending.open_project());
  ending.state.stop_long_work();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto args_in = [&](test_support::DispatchHarness& at) {
      if (!c.by_path) return fmt::format(R"({{"bytes":{}}})", media_json_array(c.content));
      const fs::path file = at.dir.path() / fmt::format("picked-{}", c.label);
      put_file(file, std::string_view(reinterpret_cast<const char*>(c.content.data()), c.content.size()));
      return fmt::format(R"({{"path":"{}"}})", file.string());
    };
    const DispatchAnswer taken = h.call(c.command, args_in(h));
    EXPECT_TRUE(taken.resolved) << taken.json.substr(0, 300);
    const DispatchAnswer stopped = ending.call(c.command, args_in(ending));
    const std::string_view what = c.command == "bpx_import_preview" ? ".bpx preview" : "image check";
    EXPECT_EQ(stopped.json,
              command_error_json("WORK_STOPPED", fmt::format("The {} stopped: the program is closing.", what)));
  }
  auto stored = ending.state.with_db([](base::sql::Connection& c) -> QwResult<std::int64_t> {
    QW_ASSIGN_OR_RETURN(const std::int64_t v, c.query_scalar<std::int64_t>("SELECT COUNT(*) FROM media_blobs"));
    return v;
  });
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, 0);
}

// The checks of picked files run on a share of threads of their own: with
// every thread of the blocking pool held they still answer, and with their
// own share held the blocking pool's work (a CSV preview) still answers
// while the next check waits its turn.
TEST_F(DispatchMediaIo, PickedFileChecksAndTheBlockingPoolKeepEachOtherFree) {
  ASSERT_TRUE(h.open_project());
  EXPECT_EQ(commands::AppRuntime::picked_file_check_threads(commands::AppRuntime::kDefaultBlocking), 4u);
  EXPECT_EQ(commands::AppRuntime::picked_file_check_threads(1), 1u);
  const Bytes png = media_png(5, 7);
  put_file(path("ok.png"), std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
  put_file(path("parts.csv"), "Name,Qty\nBolt,3\n");
  const fs::path profile = path("takeoff.bpx");
  fs::copy_file(fs::path(QW_TEST_FIXTURES) / "takeoff_columns.bpx", profile);
  const std::string image_at = fmt::format(R"({{"path":"{}"}})", path("ok.png").string());
  commands::AppRuntime& runtime = h.handle.runtime_;

  {
    std::promise<void> release;
    ASSERT_TRUE(runtime.blocking().submit([held = release.get_future().share()] { held.wait(); }));
    const auto image = h.start("image_import", image_at);
    const auto preview = h.start("bpx_import_preview", fmt::format(R"({{"path":"{}"}})", profile.string()));
    h.spawner.run_all();
    runtime.picked_file_checks().wait_idle();
    ASSERT_EQ(image->answers.size(), 1u);
    ASSERT_EQ(preview->answers.size(), 1u);
    EXPECT_TRUE(image->answers[0].resolved) << image->answers[0].json;
    EXPECT_TRUE(preview->answers[0].resolved) << preview->answers[0].json;
    release.set_value();
    h.run_tasks();
  }
  {
    std::promise<void> release;
    ASSERT_TRUE(runtime.picked_file_checks().submit([held = release.get_future().share()] { held.wait(); }));
    const auto image = h.start("image_import", image_at);
    const auto csv = h.start("csv_import_preview", fmt::format(R"({{"path":"{}"}})", path("parts.csv").string()));
    h.spawner.run_all();
    runtime.blocking().wait_idle();
    ASSERT_EQ(csv->answers.size(), 1u);
    EXPECT_TRUE(csv->answers[0].resolved) << csv->answers[0].json;
    EXPECT_TRUE(image->answers.empty());
    release.set_value();
    runtime.picked_file_checks().wait_idle();
    ASSERT_EQ(image->answers.size(), 1u);
    EXPECT_TRUE(image->answers[0].resolved) << image->answers[0].json;
  }
}

}  // namespace
}  // namespace qw::app::dispatch_media_io_test
