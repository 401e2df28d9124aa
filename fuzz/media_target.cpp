// clang-format off: jpeglib.h needs stdio's FILE first.
#include <cstdio>
#include <jpeglib.h>
// clang-format on
#include <png.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/targets.hpp"
#include "quarrow/db/documents/media_check.hpp"
#include "quarrow/db/documents/mime.hpp"
#include "shell/qwfile_scheme.hpp"
#include "tests/support/image_encode.hpp"

namespace qw::fuzz {

namespace db = app::db;

namespace {

// Exactly 64 hex digits in lower case; an upper-case digit is refused.
bool is_hash(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Checks that an accepted URI yields nothing but a content hash and that an accepted Origin header
// is one of the allowed origins. A URI that is refused passes.
Failure check_qwfile(std::string_view text) {
  // The input as a whole URI, and its first line as the target of both forms.
  const std::string_view line = text.substr(0, text.find('\n'));
  for (const std::string& uri : {std::string(text), "qwfile://localhost/" + std::string(line),
                                 "http://qwfile.localhost/" + std::string(line)}) {
    const std::optional<std::string> target = shell::parse_qwfile_target(uri);
    if (!target) continue;
    if (!is_hash(*target)) return "accepted target is not a content hash: " + excerpt(uri);
    // An accepted target must come back unchanged from both URI forms, whichever form it was first
    // read from.
    for (const std::string& again : {"qwfile://localhost/" + *target, "http://qwfile.localhost/" + *target}) {
      if (shell::parse_qwfile_target(again) != target) return "target does not parse back: " + excerpt(again);
    }
  }
  // The input's lines as an Origin header: an accepted one is on the list.
  shell::SchemeRequest request;
  // The URI names no target, since only the Origin header matters to this check.
  request.uri = "qwfile://localhost/";
  request.headers.emplace_back("Origin", std::string(line));
  const shell::QwfileOrigin origin = shell::check_qwfile_origin(request);
  if (origin.origin) {
    if (!origin.allowed) return "an origin found on the list is refused";
    if (std::find(shell::kQwfileAllowedOrigins.begin(), shell::kQwfileAllowedOrigins.end(), *origin.origin) ==
        shell::kQwfileAllowedOrigins.end()) {
      return "an origin not on the list is taken: " + excerpt(*origin.origin);
    }
  }
  return std::nullopt;
}

// Tests the media checks on the raw input. Each kind is tried whatever the sniffed kind is, so the
// size readers and refusals also meet bytes that belong to another format.
Failure check_media(std::span<const std::uint8_t> data) {
  const std::optional<db::MediaKind> kind = db::sniff_media_kind(data);
  // Only the window decides the kind.
  const std::span<const std::uint8_t> window = data.first(std::min(data.size(), db::kSniffWindow));
  if (db::sniff_media_kind(window) != kind) return "the kind depends on bytes past the window";
  for (const db::MediaKind k : {db::MediaKind::Pdf, db::MediaKind::Png, db::MediaKind::Jpeg, db::MediaKind::Webp,
                                db::MediaKind::Svg}) {
    const std::optional<db::ImageSize> size = db::raster_image_size(data, k);
    if (k == db::MediaKind::Pdf && size) return "a pdf has a pixel size";
    // An SVG has to report a size of 0 by 0. No size at all fails too, because an empty optional
    // differs from every value, while a PDF must report none.
    if (k == db::MediaKind::Svg && size != db::ImageSize{0, 0}) return "an svg has a pixel size";
    if (k == db::MediaKind::Pdf || k == db::MediaKind::Svg) continue;
    const std::optional<std::string> refusal = db::image_refusal(data, k);
    // What the head refuses, the whole refuses alike.
    if (const auto early = db::image_size_refusal(data, k, data.size()); early && refusal != early) {
      return "the head's refusal differs from the whole's: " + *early;
    }
    // An image the import takes has a size a page can hold, and no more
    // bytes than that size needs.
    if (!refusal) {
      if (!size || size->width == 0 || size->height == 0) return "an image without a pixel size is taken";
      if (size->width > db::kMaxImageSide || size->height > db::kMaxImageSide) {
        return "an image beyond the limits is taken";
      }
      // Width and height are known to be within the limits by now, so the bound is worked out from
      // sizes already checked.
      if (data.size() > db::image_file_bound(size->width, size->height)) {
        return "an image larger than its size needs is taken";
      }
    }
  }
  return std::nullopt;
}

// ------------------------------------------------ images made and set beside the decoders

using Bytes = std::vector<std::uint8_t>;

// Hands out the input byte by byte and gives zeros once it has run out, so callers need no length
// check and the same input makes the same image.
struct Reader {
  std::span<const std::uint8_t> in;
  std::size_t at = 0;
  std::uint8_t byte() { return at < in.size() ? in[at++] : 0; }
};

// Fills four bytes per pixel, enough for each colour type the encoders use; those with fewer
// channels read only the front part.
Bytes make_pixels(int w, int h, Reader& r) {
  Bytes px(static_cast<std::size_t>(w) * h * 4);
  const std::uint8_t a = r.byte(), b = r.byte();
  // The b | 1 keeps the divisor from being zero, and the cast wraps the sum at 256. With a = 3 and
  // b = 4, byte 7 is 21 + 7 / 5 = 22, and byte 100 is 300 + 20 = 320, kept as 64.
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>(a * i + (i / (b | 1)));
  return px;
}

// libpng calls this for each piece of output; the io pointer is the vector that encode_png
// registered.
void png_collect(png_structp png, png_bytep data, std::size_t n) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + n);
}

Bytes encode_png(int w, int h, int colour, bool interlaced, const Bytes& px) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // A libpng error jumps back to here. The empty result is what the caller reports as an encoder
  // that made nothing.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(png, &out, png_collect, nullptr);
  const int type = colour == 0 ? PNG_COLOR_TYPE_GRAY : colour == 1 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGBA;
  const int channels = colour == 0 ? 1 : colour == 1 ? 3 : 4;
  png_set_IHDR(png, info, static_cast<png_uint_32>(w), static_cast<png_uint_32>(h), 8, type,
               interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // Adam7 gives 7 passes and a plain image 1. Every pass is handed all full rows, and libpng picks
  // out the pixels that belong to it.
  const int passes = png_set_interlace_handling(png);
  for (int p = 0; p < passes; ++p) {
    for (int y = 0; y < h; ++y) {
      // Rows are packed without padding: at width 10 in RGB, row 2 starts at byte 60.
      png_write_row(png, px.data() + static_cast<std::size_t>(y) * w * channels);
    }
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// The libraries' own verdicts: each image decoded whole at full size, the
// way a viewer would, a JPEG's warnings counted as failures.
void ref_png_fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
// A PNG warning does not count against the image, unlike a JPEG one, and decoding goes on.
void ref_png_warn(png_structp, png_const_charp) {}
// Belongs to the caller of the function that calls setjmp, so a jump out of libpng leaves the
// buffers to be freed in the normal way.
struct RefPngRead {
  std::span<const std::uint8_t> d;
  std::size_t at = 0;
  Bytes pixels;
  std::vector<png_bytep> rows;
};
void ref_png_read(png_structp png, png_bytep out, std::size_t n) {
  auto* r = static_cast<RefPngRead*>(png_get_io_ptr(png));
  // The offset never passes the end, so the subtraction cannot wrap. png_error does not return, so
  // the copy below runs only when all n bytes are there.
  if (r->d.size() - r->at < n) png_error(png, "short");
  std::memcpy(out, r->d.data() + r->at, n);
  r->at += n;
}
// The jump target is valid only while this function is running, so each libpng call that reads the
// image is made inside it.
bool ref_png_rows(png_structp png, png_infop info, RefPngRead& r) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, &r, ref_png_read);
  png_read_info(png, info);
  png_set_expand(png);
  png_set_strip_16(png);
  png_set_interlace_handling(png);
  // Must follow the transformations and come before the row size is asked for, so that the buffer
  // fits the expanded 8-bit rows and not the rows as stored.
  png_read_update_info(png, info);
  const std::size_t row = png_get_rowbytes(png, info), height = png_get_image_height(png, info);
  r.pixels.resize(row * height);
  r.rows.resize(height);
  for (std::size_t y = 0; y < height; ++y) r.rows[y] = r.pixels.data() + y * row;
  png_read_image(png, r.rows.data());
  // Reads on to the end of the file, so damage after the last pixel row also counts as a failure.
  png_read_end(png, nullptr);
  return true;
}
bool ref_png(std::span<const std::uint8_t> d) {
  RefPngRead r{d};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, ref_png_fail, ref_png_warn);
  png_infop info = png_create_info_struct(png);
  const bool ok = ref_png_rows(png, info, r);
  // Reached after success and after a jump alike, so the structs are freed on both paths.
  png_destroy_read_struct(&png, &info, nullptr);
  return ok;
}

// The manager has to stay the first member: libjpeg keeps a pointer to it, and ref_jpeg_fail casts
// that pointer back to the whole struct to find the jump buffer.
struct RefJpegErr {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};
[[noreturn]] void ref_jpeg_fail(j_common_ptr c) { std::longjmp(reinterpret_cast<RefJpegErr*>(c->err)->jump, 1); }
void ref_jpeg_message(j_common_ptr c, int level) {
  // libjpeg gives warnings level -1 and trace messages 0 or more, so only warnings end the
  // decoding.
  if (level < 0) ref_jpeg_fail(c);
}
bool ref_jpeg_rows(jpeg_decompress_struct& c, RefJpegErr& err, std::span<const std::uint8_t> d, Bytes& px) {
  if (setjmp(err.jump)) return false;
  jpeg_mem_src(&c, d.data(), static_cast<unsigned long>(d.size()));
  jpeg_read_header(&c, TRUE);
  jpeg_start_decompress(&c);
  // The output dimensions are set by jpeg_start_decompress, so the buffer cannot be sized before
  // it.
  px.resize(std::size_t{c.output_width} * static_cast<std::size_t>(c.output_components) * c.output_height);
  while (c.output_scanline < c.output_height) {
    JSAMPROW row =
        px.data() + std::size_t{c.output_scanline} * c.output_width * static_cast<std::size_t>(c.output_components);
    jpeg_read_scanlines(&c, &row, 1);
  }
  jpeg_finish_decompress(&c);
  return true;
}
bool ref_jpeg(std::span<const std::uint8_t> d) {
  jpeg_decompress_struct c{};
  RefJpegErr err{};
  Bytes px;
  // jpeg_std_error fills in the whole manager, so the two handlers are replaced after it. All of
  // this precedes jpeg_create_decompress, which can already report an error.
  c.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = ref_jpeg_fail;
  err.mgr.emit_message = ref_jpeg_message;
  jpeg_create_decompress(&c);
  const bool ok = ref_jpeg_rows(c, err, d, px);
  jpeg_destroy_decompress(&c);
  return ok;
}

bool ref_webp(std::span<const std::uint8_t> d) {
  int w = 0, h = 0;
  std::uint8_t* px = WebPDecodeRGBA(d.data(), d.size(), &w, &h);
  WebPFree(px);
  return px != nullptr;
}

// An image of a size and kind the input picks, encoded by its library, then
// damaged as the input says (bytes flipped, a range of noise, the end cut):
// the check takes it exactly when its decoder decodes it whole.
Failure check_made_image(std::span<const std::uint8_t> input) {
  // Five bytes describe the image and each edit needs at least three more, so 6 or 7 bytes test an
  // undamaged image and 8 allow the first edit.
  if (input.size() < 6) return std::nullopt;
  Reader r{input};
  const std::uint8_t what = r.byte();
  // Sides run from 1 to 48, never 0: a byte of 50 gives 1 + 50 % 48 = 3.
  const int w = 1 + r.byte() % 48, h = 1 + r.byte() % 48;
  const Bytes px = make_pixels(w, h, r);
  Bytes image;
  db::MediaKind kind = db::MediaKind::Png;
  // The same byte picks the format and its options. For 0x21, 33 % 3 = 0 means PNG, (33 >> 2) % 3
  // = 2 means RGBA, and the set bit 0x20 means interlaced.
  switch (what % 3) {
    case 0: image = encode_png(w, h, (what >> 2) % 3, (what & 0x20) != 0, px); break;
    case 1:
      kind = db::MediaKind::Jpeg;
      image = test_support::encode_jpeg(w, h, px, (what & 0x04) != 0, (what & 0x08) != 0);
      break;
    default:
      kind = db::MediaKind::Webp;
      image = test_support::encode_webp(w, h, px, (what & 0x04) != 0, (what & 0x08) != 0);
      break;
  }
  if (image.empty()) return "the encoder made nothing";
  // The image is tested before any damage, so a refusal at this point cannot be blamed on the
  // edits.
  if (db::image_refusal(image, kind)) return "an image its encoder made is refused: " + *db::image_refusal(image, kind);
  // The damage: up to four edits, each an offset and an operation.
  for (int edit = 0; edit < 4 && r.at + 3 <= input.size(); ++edit) {
    // Two bytes form a 16-bit number, and the remainder brings it inside the image as it is now,
    // after earlier cuts.
    const std::size_t at = ((std::size_t{r.byte()} << 8) | r.byte()) % image.size();
    const std::uint8_t op = r.byte();
    if (op < 0x80) {
      // The low bit is forced on so that the byte really changes, even for op 0; op 0x40 flips
      // with 0x41.
      image[at] ^= static_cast<std::uint8_t>(op | 1);
    } else if (op < 0xC0) {
      // Overwrites 1 to 64 bytes, stopping at the image's end: op 0x85 gives 5 + 1 = 6. When the
      // input runs out, the rest of the range becomes zeros.
      for (std::size_t i = at; i < std::min(image.size(), at + (op & 0x3F) + 1); ++i) image[i] = r.byte();
    } else {
      // Cuts the image at the offset but keeps one byte, as the next edit divides by the size.
      image.resize(std::max<std::size_t>(at, 1));
    }
  }
  // Only a kind the bytes still sniff as is looked at; the head's bound is
  // no decoder's concern.
  if (db::sniff_media_kind(image) != kind || db::image_size_refusal(image, kind, image.size())) return std::nullopt;
  const bool taken = !db::image_refusal(image, kind);
  // Decoded a step at a time, a WebP comes to what one call comes to.
  if (kind == db::MediaKind::Webp) {
    Bytes in_steps, at_once;
    // The two ways must agree on the refusal as well as the pixels, so an image that both refuse
    // also has to be refused with the same result.
    if (db::webp_refusal(image, db::WebpDecode::InSteps, &in_steps) !=
            db::webp_refusal(image, db::WebpDecode::AtOnce, &at_once) ||
        in_steps != at_once) {
      return "a webp decoded in steps comes to another verdict or other pixels than one call";
    }
  }
  const bool decodes = kind == db::MediaKind::Png    ? ref_png(image)
                       : kind == db::MediaKind::Jpeg ? ref_jpeg(image)
                                                     : ref_webp(image);
  // A mismatch in either direction is a failure: taking an image that does not decode, or refusing
  // one that does.
  if (taken != decodes) {
    return std::string(taken ? "taken though its decoder refuses it: " : "refused though its decoder reads it: ") +
           std::string(db::mime_type(kind));
  }
  return std::nullopt;
}

}  // namespace

Failure media_target(std::span<const std::uint8_t> input) {
  const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
  // Each check reads the same input from its first byte, as text, as a recipe for an image and as
  // a media file, and the first failure is the one reported.
  if (auto f = check_qwfile(text)) return f;
  if (auto f = check_made_image(input)) return f;
  return check_media(input);
}

}  // namespace qw::fuzz
