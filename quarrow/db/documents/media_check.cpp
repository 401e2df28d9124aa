#include "quarrow/db/documents/media_check.hpp"

#include <fmt/format.h>
// clang-format off: jpeglib.h needs stdio's FILE first.
#include <cstdio>
#include <jpeglib.h>
#include <jerror.h>
// clang-format on
#include <png.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/limits.hpp"
#include "base/xml_char.hpp"
#include "base/xml_pull.hpp"
#include "quarrow/db/documents/mime.hpp"

namespace qw::app::db {

namespace {

using Bytes = std::span<const std::uint8_t>;

bool stopped(CheckStop stop) { return stop != nullptr && stop->load(std::memory_order_relaxed); }

// What a decode of the whole image came to.
struct Decoded {
  enum class Kind : std::uint8_t { Decodes, Missing, Undecodable, TooCostly, Stopped } kind = Kind::Decodes;
  std::string why;  // TooCostly's text
};

constexpr std::uint64_t mib_up(std::uint64_t bytes) { return (bytes + (std::uint64_t{1} << 20) - 1) >> 20; }

// Why a decode that passes `passed` bytes of image data and holds `held`
// bytes at once is not run, or nothing.
std::optional<std::string> decode_cost_refusal(std::uint64_t width, std::uint64_t height, std::uint64_t passed,
                                               std::uint64_t held) {
  if (passed > kMaxImageDecodeBytes) {
    return fmt::format("image too large to check: {} x {} px would decode to {} MiB (at most {} MiB)", width, height,
                       mib_up(passed), kMaxImageDecodeBytes >> 20);
  }
  if (held > kMaxImageDecodeHeld) {
    return fmt::format("image too large to check: {} x {} px would hold {} MiB while decoding (at most {} MiB)", width,
                       height, mib_up(held), kMaxImageDecodeHeld >> 20);
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------- png

struct PngRead {
  Bytes data;
  std::size_t at = 0;
  CheckStop stop = nullptr;
  bool ran_out = false;
  bool stopped = false;
  std::optional<std::string> too_costly;
  std::vector<png_byte> row;  // here, not on the decoding frame, which a longjmp leaves
};

void png_read_bytes(png_structp png, png_bytep out, std::size_t n) {
  auto* r = static_cast<PngRead*>(png_get_io_ptr(png));
  if (r->data.size() - r->at < n) {
    r->ran_out = true;
    png_error(png, "image data ends early");
  }
  std::memcpy(out, r->data.data() + r->at, n);
  r->at += n;
}

[[noreturn]] void png_fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void png_warn(png_structp, png_const_charp) {}

// Every row of every pass through one row buffer, then the chunks up to the
// end: libpng checks each critical chunk's CRC and the image data's stream.
// Nothing with a destructor lives on this frame.
bool png_read_all_rows(png_structp png, png_infop info, PngRead& r) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, &r, png_read_bytes);
  png_set_user_limits(png, kMaxImageSide, kMaxImageSide);
  png_read_info(png, info);
  const std::uint64_t width = png_get_image_width(png, info), height = png_get_image_height(png, info);
  // The rows at the image's own depth are what inflating and unfiltering
  // pass through; libpng keeps two of them.
  const std::uint64_t row_bytes = png_get_rowbytes(png, info);
  if ((r.too_costly = decode_cost_refusal(width, height, row_bytes * height, 0))) return false;
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  r.row.resize(png_get_rowbytes(png, info));
  for (int pass = 0; pass < passes; ++pass) {
    for (std::uint64_t y = 0; y < height; ++y) {
      if ((r.stopped = stopped(r.stop))) return false;
      png_read_row(png, r.row.data(), nullptr);
    }
  }
  png_read_end(png, nullptr);
  return true;
}

Decoded png_decode(Bytes data, CheckStop stop) {
  PngRead r{data};
  r.stop = stop;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &r, png_fail, png_warn);
  if (png == nullptr) return {Decoded::Kind::Undecodable, {}};
  png_infop info = png_create_info_struct(png);
  const bool read = info != nullptr && png_read_all_rows(png, info, r);
  png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
  if (read) return {};
  if (r.stopped) return {Decoded::Kind::Stopped, {}};
  if (r.too_costly) return {Decoded::Kind::TooCostly, std::move(*r.too_costly)};
  return {r.ran_out ? Decoded::Kind::Missing : Decoded::Kind::Undecodable, {}};
}

// --------------------------------------------------------------------- jpeg

struct JpegErrors {
  jpeg_error_mgr mgr;  // first, so the library's pointer to it is one to this
  std::jmp_buf jump;
  bool ran_out = false;
  std::optional<std::string> too_costly;
};

JpegErrors& jpeg_errors(j_common_ptr c) { return *reinterpret_cast<JpegErrors*>(c->err); }

[[noreturn]] void jpeg_fail(j_common_ptr c) { std::longjmp(jpeg_errors(c).jump, 1); }

// A warning is data the decoder had to patch over (a bad Huffman code, a
// scan cut short, bytes where a marker belongs): the image shows broken, so
// it fails the check as an error does.
void jpeg_message(j_common_ptr c, int level) {
  if (level >= 0) return;
  if (c->err->msg_code == JWRN_JPEG_EOF) jpeg_errors(c).ran_out = true;
  std::longjmp(jpeg_errors(c).jump, 1);
}

struct JpegProgress {
  jpeg_progress_mgr mgr;  // first, as for the errors
  std::uint64_t width = 0, height = 0;
  CheckStop stop = nullptr;
  bool stopped = false;
};

// Every scan passes over the whole image again.
// Also where a long decode looks at the program's stop: the library calls it
// every few rows of blocks.
void jpeg_scan_count(j_common_ptr c) {
  auto* p = reinterpret_cast<JpegProgress*>(c->progress);
  if ((p->stopped = stopped(p->stop))) std::longjmp(jpeg_errors(c).jump, 1);
  const auto* d = reinterpret_cast<j_decompress_ptr>(c);
  if (d->input_scan_number <= kMaxJpegScans) return;
  jpeg_errors(c).too_costly =
      fmt::format("image too large to check: {} x {} px has more than {} scans", p->width, p->height, kMaxJpegScans);
  std::longjmp(jpeg_errors(c).jump, 1);
}

// The scanlines at an eighth of the size, one at a time: the decoder still
// reads every coefficient but transforms only each block's first. Nothing
// with a destructor lives on this frame.
bool jpeg_read_all_rows(jpeg_decompress_struct& cinfo, JpegErrors& errors, JpegProgress& progress, Bytes data,
                        std::vector<JSAMPLE>& row) {
  if (setjmp(errors.jump)) return false;
  jpeg_mem_src(&cinfo, data.data(), static_cast<unsigned long>(data.size()));
  // Past this, the coefficients of a many-scan image would need a backing
  // store, which this build lacks: the decoder fails instead of growing.
  cinfo.mem->max_memory_to_use = static_cast<long>(kMaxImageDecodeHeld + (std::uint64_t{64} << 20));
  jpeg_read_header(&cinfo, TRUE);
  std::uint64_t blocks = 0;
  for (int i = 0; i < cinfo.num_components; ++i) {
    blocks += std::uint64_t{cinfo.comp_info[i].width_in_blocks} * cinfo.comp_info[i].height_in_blocks;
  }
  // A sample a coefficient; a progressive or many-scan image keeps them all.
  const std::uint64_t held = jpeg_has_multiple_scans(&cinfo) ? blocks * DCTSIZE2 * sizeof(JCOEF) : 0;
  progress.width = cinfo.image_width;
  progress.height = cinfo.image_height;
  if ((errors.too_costly = decode_cost_refusal(cinfo.image_width, cinfo.image_height, blocks * DCTSIZE2, held))) {
    return false;
  }
  cinfo.scale_num = 1;
  cinfo.scale_denom = 8;
  cinfo.dct_method = JDCT_IFAST;
  cinfo.do_fancy_upsampling = FALSE;
  jpeg_start_decompress(&cinfo);
  row.resize(std::size_t{cinfo.output_width} * static_cast<std::size_t>(cinfo.output_components));
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW at = row.data();
    jpeg_read_scanlines(&cinfo, &at, 1);
  }
  jpeg_finish_decompress(&cinfo);
  return true;
}

Decoded jpeg_decode(Bytes data, CheckStop stop) {
  jpeg_decompress_struct cinfo{};
  JpegErrors errors{};
  JpegProgress progress{};
  progress.stop = stop;
  std::vector<JSAMPLE> row;
  cinfo.err = jpeg_std_error(&errors.mgr);
  errors.mgr.error_exit = jpeg_fail;
  errors.mgr.emit_message = jpeg_message;
  if (setjmp(errors.jump)) return {Decoded::Kind::Undecodable, {}};  // the decoder's own memory
  jpeg_create_decompress(&cinfo);
  progress.mgr.progress_monitor = jpeg_scan_count;
  cinfo.progress = &progress.mgr;
  const bool read = jpeg_read_all_rows(cinfo, errors, progress, data, row);
  jpeg_destroy_decompress(&cinfo);
  if (read) return {};
  if (progress.stopped) return {Decoded::Kind::Stopped, {}};
  if (errors.too_costly) return {Decoded::Kind::TooCostly, std::move(*errors.too_costly)};
  return {errors.ran_out ? Decoded::Kind::Missing : Decoded::Kind::Undecodable, {}};
}

// --------------------------------------------------------------------- webp

Decoded webp_status(VP8StatusCode status) {
  if (status == VP8_STATUS_OK) return {};
  return {status == VP8_STATUS_NOT_ENOUGH_DATA ? Decoded::Kind::Missing : Decoded::Kind::Undecodable, {}};
}

// What one still image of the features costs: its pixels pass through once;
// a lossless one is held whole, a lossy one's alpha plane.
std::pair<std::uint64_t, std::uint64_t> webp_cost(const WebPBitstreamFeatures& f) {
  const std::uint64_t pixels = std::uint64_t(std::max(f.width, 0)) * std::uint64_t(std::max(f.height, 0));
  return {pixels * 4, f.format == 2 ? pixels * 4 : f.has_alpha ? pixels : 0};
}

// The decoder's options and output, freed with it.
struct WebpOutput {
  WebPDecoderConfig config;
  bool ready = WebPInitDecoderConfig(&config) != 0;
  WebpOutput() { config.output.colorspace = MODE_RGBA; }
  WebpOutput(const WebpOutput&) = delete;
  WebpOutput& operator=(const WebpOutput&) = delete;
  ~WebpOutput() { WebPFreeDecBuffer(&config.output); }

  // At an eighth of the image's size, rows as they come: the decoder reads
  // every pixel but writes few.
  void scale_down(int width, int height) {
    config.options.use_scaling = 1;
    config.options.scaled_width = std::max(1, (width + 7) / 8);
    config.options.scaled_height = std::max(1, (height + 7) / 8);
    config.options.no_fancy_upsampling = 1;
  }

  void keep_pixels(std::vector<std::uint8_t>* pixels) const {
    if (pixels == nullptr) return;
    const WebPRGBABuffer& rgba = config.output.u.RGBA;
    const std::size_t row = std::size_t(std::max(config.output.width, 0)) * 4;
    for (int y = 0; y < config.output.height; ++y) {
      const std::uint8_t* at = rgba.rgba + static_cast<std::size_t>(y) * static_cast<std::size_t>(rgba.stride);
      pixels->insert(pixels->end(), at, at + row);
    }
  }
};

// One still decoded at once, by one call of its decoder.
Decoded webp_decode_at_once(Bytes data, int width, int height, std::vector<std::uint8_t>* pixels) {
  WebpOutput out;
  if (!out.ready) return {Decoded::Kind::Undecodable, {}};
  out.scale_down(width, height);
  Decoded decoded = webp_status(WebPDecode(data.data(), data.size(), &out.config));
  if (decoded.kind == Decoded::Kind::Decodes) out.keep_pixels(pixels);
  return decoded;
}

// The data handed to the step-by-step decoder at a time: a few milliseconds
// of decoding for a photo. Smaller steps cost a lossless image more: each
// one that ends amid a row is read again from the row's start.
constexpr std::size_t kWebpStepBytes = std::size_t{64} << 10;

// One still decoded a step of its data at a time, looking at the stop
// between steps, with the verdict the one call gives.
Decoded webp_decode_in_steps(Bytes data, int width, int height, CheckStop stop, std::vector<std::uint8_t>* pixels) {
  if (stopped(stop)) return {Decoded::Kind::Stopped, {}};
  // The step-by-step decoder reads a file it has not seen the end of, so it
  // takes what the one call refuses from its headers (a file shorter than
  // its sizes say, a partition past its end): the one call's reading of the
  // headers and first pixel goes first, which costs a row.
  {
    WebpOutput corner;
    if (!corner.ready) return {Decoded::Kind::Undecodable, {}};
    corner.config.options.use_cropping = 1;
    corner.config.options.crop_width = 1;
    corner.config.options.crop_height = 1;
    if (Decoded d = webp_status(WebPDecode(data.data(), data.size(), &corner.config));
        d.kind != Decoded::Kind::Decodes) {
      return d;
    }
  }
  WebpOutput out;
  if (!out.ready) return {Decoded::Kind::Undecodable, {}};
  out.scale_down(width, height);
  VP8StatusCode status = VP8_STATUS_SUSPENDED;
  {
    struct Release {
      WebPIDecoder* d;
      ~Release() { WebPIDelete(d); }
    } decoder{WebPIDecode(nullptr, 0, &out.config)};
    if (decoder.d == nullptr) return {Decoded::Kind::Undecodable, {}};
    for (std::size_t fed = 0; status == VP8_STATUS_SUSPENDED && fed < data.size();) {
      if (stopped(stop)) return {Decoded::Kind::Stopped, {}};
      fed = std::min(data.size(), fed + kWebpStepBytes);
      status = WebPIUpdate(decoder.d, data.data(), fed);
    }
  }
  if (status == VP8_STATUS_OK) {
    out.keep_pixels(pixels);
    return {};
  }
  // Past the headers the two decoders still name some faults apart (one's
  // missing data is the other's broken stream): the one call's word stands.
  // It runs only on a damaged file, up to where the damage is.
  if (stopped(stop)) return {Decoded::Kind::Stopped, {}};
  return webp_decode_at_once(data, width, height, pixels);
}

// One still image (or an animation's frame) decoded at an eighth of its size.
Decoded webp_decode_still(Bytes data, int width, int height, WebpDecode how, CheckStop stop,
                          std::vector<std::uint8_t>* pixels) {
  if (how == WebpDecode::AtOnce) return webp_decode_at_once(data, width, height, pixels);
  return webp_decode_in_steps(data, width, height, stop, pixels);
}

// Each frame of an animation on its own, after the cost of them all.
Decoded webp_decode_animation(Bytes data, std::uint64_t canvas_w, std::uint64_t canvas_h, WebpDecode how,
                              CheckStop stop, std::vector<std::uint8_t>* pixels) {
  const WebPData whole{data.data(), data.size()};
  WebPDemuxState state = WEBP_DEMUX_PARSE_ERROR;
  WebPDemuxer* demux = WebPDemuxPartial(&whole, &state);
  struct Release {
    WebPDemuxer* d;
    ~Release() { WebPDemuxDelete(d); }
  } release{demux};
  if (demux == nullptr || state == WEBP_DEMUX_PARSE_ERROR) return {Decoded::Kind::Undecodable, {}};
  if (state != WEBP_DEMUX_DONE) return {Decoded::Kind::Missing, {}};
  const std::uint32_t frames = WebPDemuxGetI(demux, WEBP_FF_FRAME_COUNT);
  if (frames == 0) return {Decoded::Kind::Missing, {}};
  if (frames > kMaxWebpFrames) {
    return {Decoded::Kind::TooCostly, fmt::format("image too large to check: {} x {} px has more than {} frames",
                                                  canvas_w, canvas_h, kMaxWebpFrames)};
  }
  std::vector<std::pair<Bytes, WebPBitstreamFeatures>> stills;
  std::uint64_t passed = 0, held = 0;
  WebPIterator it;
  if (!WebPDemuxGetFrame(demux, 1, &it)) return {Decoded::Kind::Undecodable, {}};
  do {
    const Bytes fragment(it.fragment.bytes, it.fragment.size);
    WebPBitstreamFeatures f;
    if (const Decoded d = webp_status(WebPGetFeatures(fragment.data(), fragment.size(), &f));
        d.kind != Decoded::Kind::Decodes) {
      WebPDemuxReleaseIterator(&it);
      return {Decoded::Kind::Undecodable, {}};
    }
    const auto [p, h] = webp_cost(f);
    passed += p;
    held = std::max(held, h);
    stills.emplace_back(fragment, f);
  } while (WebPDemuxNextFrame(&it));
  WebPDemuxReleaseIterator(&it);
  if (auto why = decode_cost_refusal(canvas_w, canvas_h, passed, held)) return {Decoded::Kind::TooCostly, *why};
  for (const auto& [fragment, f] : stills) {
    // A frame's data ending early is a broken animation, not a cut file.
    const Decoded frame = webp_decode_still(fragment, f.width, f.height, how, stop, pixels);
    if (frame.kind == Decoded::Kind::Stopped) return frame;
    if (frame.kind != Decoded::Kind::Decodes) return {Decoded::Kind::Undecodable, {}};
  }
  return {};
}

Decoded webp_decode(Bytes data, WebpDecode how, CheckStop stop, std::vector<std::uint8_t>* pixels) {
  WebPBitstreamFeatures f;
  if (Decoded d = webp_status(WebPGetFeatures(data.data(), data.size(), &f)); d.kind != Decoded::Kind::Decodes) {
    return d;
  }
  const std::uint64_t w = static_cast<std::uint64_t>(f.width), h = static_cast<std::uint64_t>(f.height);
  if (f.has_animation) return webp_decode_animation(data, w, h, how, stop, pixels);
  const auto [passed, held] = webp_cost(f);
  if (auto why = decode_cost_refusal(w, h, passed, held)) return {Decoded::Kind::TooCostly, *why};
  return webp_decode_still(data, f.width, f.height, how, stop, pixels);
}

// ---------------------------------------------------------------------- svg

bool xml_name_start(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 0x80;
}

bool xml_name(std::string_view name) {
  if (name.empty() || !xml_name_start(static_cast<unsigned char>(name[0]))) return false;
  return std::all_of(name.begin() + 1, name.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return xml_name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
}

bool xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Every '&' opens a reference that ends in ';': one of the five an XML
// document knows or a character's, or, once a document type declaration
// could have declared it, any entity's name (never expanded here).
std::optional<std::string> reference_refusal(std::string_view raw, bool declared_entities) {
  if (!declared_entities) {
    auto text = base::xml::unescape_xml(raw);
    if (!text) return text.error();
    return std::nullopt;
  }
  for (std::size_t amp = raw.find('&'); amp != std::string_view::npos; amp = raw.find('&', amp + 1)) {
    const std::size_t semi = raw.find(';', amp);
    if (semi == std::string_view::npos) return "unterminated reference";
    const std::string_view ref = raw.substr(amp + 1, semi - amp - 1);
    if (ref.starts_with('#')) {
      if (!base::xml::unescape_xml(raw.substr(amp, semi - amp + 1))) return "invalid character reference";
    } else if (!xml_name(ref)) {
      return "invalid reference &" + std::string(ref) + ";";
    }
  }
  return std::nullopt;
}

// Whether a document type's text declares an entity in its internal subset
// (quoted literals passed over, as the reader passes them).
bool declares_entities(std::string_view doctype) {
  char quote = 0;
  for (std::size_t i = 0; i < doctype.size(); ++i) {
    const char c = doctype[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (doctype.substr(i).starts_with("<!ENTITY")) {
      return true;
    }
  }
  return false;
}

// The raw text of a tag after its name: attributes, each after a space, as
// name="value" or name='value', no name twice, no '<' in a value.
std::optional<std::string> attributes_refusal(std::string_view s, bool declared_entities, CheckStop stop) {
  // A set, not a list: one element may carry hundreds of thousands of names.
  std::unordered_set<std::string_view> names;
  std::size_t i = 0;
  for (std::size_t read = 1;; ++read) {
    if (read % base::limits::kPickedFileStopEvery == 0 && stopped(stop)) return std::string(kCheckStoppedText);
    const std::size_t before = i;
    while (i < s.size() && xml_space(s[i])) ++i;
    if (i >= s.size()) return std::nullopt;
    if (i == before) return "attributes not apart";
    const std::size_t name_at = i;
    while (i < s.size() && !xml_space(s[i]) && s[i] != '=') ++i;
    const std::string_view name = s.substr(name_at, i - name_at);
    if (!xml_name(name)) return "a bad attribute name";
    if (!names.insert(name).second) return "the attribute " + std::string(name) + " twice";
    while (i < s.size() && xml_space(s[i])) ++i;
    if (i >= s.size() || s[i] != '=') return "the attribute " + std::string(name) + " without a value";
    ++i;
    while (i < s.size() && xml_space(s[i])) ++i;
    if (i >= s.size() || (s[i] != '"' && s[i] != '\'')) return "the attribute " + std::string(name) + " unquoted";
    const std::size_t end = s.find(s[i], i + 1);
    if (end == std::string_view::npos) return "the attribute " + std::string(name) + " unclosed";
    const std::string_view value = s.substr(i + 1, end - i - 1);
    if (value.find('<') != std::string_view::npos) return "'<' in the attribute " + std::string(name);
    if (auto why = reference_refusal(value, declared_entities)) return why;
    i = end + 1;
  }
}

// The text a decode's outcome is refused with, or nothing.
std::optional<std::string> refusal_of(Decoded decoded) {
  switch (decoded.kind) {
    case Decoded::Kind::Decodes: return std::nullopt;
    case Decoded::Kind::TooCostly: return std::move(decoded.why);
    case Decoded::Kind::Missing: return "not a readable image: its image data is missing";
    case Decoded::Kind::Undecodable: return "not a readable image: its image data does not decode";
    case Decoded::Kind::Stopped: return std::string(kCheckStoppedText);
  }
  return std::nullopt;
}

}  // namespace

std::uint64_t image_file_bound(std::uint32_t width, std::uint32_t height) {
  return std::uint64_t{width} * height * kImageBytesPerPixel + kImageMetadataBytes;
}

std::optional<std::string> image_size_refusal(std::span<const std::uint8_t> head, MediaKind kind,
                                              std::uint64_t file_bytes) {
  if (kind == MediaKind::Pdf) return std::nullopt;
  if (kind == MediaKind::Svg) {
    if (file_bytes <= kMaxSvgBytes) return std::nullopt;
    return fmt::format("SVG too large: {} bytes (at most {})", file_bytes, kMaxSvgBytes);
  }
  const std::optional<ImageSize> size = raster_image_size(head, kind);
  if (!size || size->width == 0 || size->height == 0) return "not a readable image: no pixel size in its header";
  if (size->width > kMaxImageSide || size->height > kMaxImageSide) {
    return fmt::format("image too large: {} x {} px", size->width, size->height);
  }
  if (file_bytes > image_file_bound(size->width, size->height)) {
    return fmt::format("file too large for a {} x {} px image: {} bytes", size->width, size->height, file_bytes);
  }
  return std::nullopt;
}

std::optional<std::string> svg_refusal(std::span<const std::uint8_t> bytes, CheckStop stop) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  if (base::xml::holds_non_xml_text(text)) return "it holds a character XML cannot carry";
  base::xml::PullReader reader(text);
  std::size_t depth = 0;
  bool first = true, rooted = false, root_closed = false, declared_entities = false;
  const auto bad = [&](std::string_view what) {
    return fmt::format("not well-formed XML: {} (at byte {})", what, reader.position());
  };
  for (std::size_t read = 1;; ++read) {
    if (read % base::limits::kPickedFileStopEvery == 0 && stopped(stop)) return std::string(kCheckStoppedText);
    auto event = reader.next();
    if (!event)
      return fmt::format("not well-formed XML: {} (at byte {})", event.error().message, event.error().position);
    const bool was_first = std::exchange(first, false);
    switch (event->kind) {
      case base::xml::EventKind::Decl:
        if (!was_first) return bad("an XML declaration past the start");
        break;
      case base::xml::EventKind::DocType:
        if (rooted) return bad("a document type inside the document");
        // No drawing needs an entity of its own, and what renders the file
        // later might expand one without bound.
        if (declares_entities(event->text)) return bad("an entity declaration");
        declared_entities = true;
        break;
      case base::xml::EventKind::Start:
      case base::xml::EventKind::Empty:
        if (depth == 0) {
          if (root_closed) return bad("a second root element");
          if (base::xml::local_name(event->name) != "svg") {
            return fmt::format("its root element is <{}>, not <svg>", event->name.substr(0, 64));
          }
          rooted = true;
        }
        if (!xml_name(event->name)) return bad("a bad element name");
        if (auto why = attributes_refusal(event->attrs, declared_entities, stop)) {
          return stopped(stop) ? std::move(why) : bad(*why);
        }
        if (event->kind == base::xml::EventKind::Start) {
          ++depth;
        } else if (depth == 0) {
          root_closed = true;
        }
        break;
      case base::xml::EventKind::End:
        if (--depth == 0) root_closed = true;
        break;
      case base::xml::EventKind::Text:
        if (depth == 0) return bad("text outside the root element");
        if (auto why = reference_refusal(event->text, declared_entities)) return bad(*why);
        break;
      case base::xml::EventKind::CData:
        if (depth == 0) return bad("a CDATA section outside the root element");
        break;
      case base::xml::EventKind::Comment:
      case base::xml::EventKind::PI: break;
      case base::xml::EventKind::Eof:
        if (!rooted) return "no svg element";
        if (depth > 0) return bad("the document ends inside an element");
        return std::nullopt;
    }
  }
}

std::optional<std::string> image_refusal(std::span<const std::uint8_t> bytes, MediaKind kind, CheckStop stop) {
  if (kind == MediaKind::Pdf) return std::nullopt;
  if (auto refusal = image_size_refusal(bytes, kind, bytes.size())) return refusal;
  if (kind == MediaKind::Svg) {
    if (auto why = svg_refusal(bytes, stop)) return stopped(stop) ? std::move(why) : "not a readable SVG: " + *why;
    return std::nullopt;
  }
  Decoded decoded;
  switch (kind) {
    case MediaKind::Png: decoded = png_decode(bytes, stop); break;
    case MediaKind::Jpeg: decoded = jpeg_decode(bytes, stop); break;
    case MediaKind::Webp: decoded = webp_decode(bytes, WebpDecode::InSteps, stop, nullptr); break;
    case MediaKind::Svg:
    case MediaKind::Pdf: break;
  }
  return refusal_of(std::move(decoded));
}

std::optional<std::string> webp_refusal(std::span<const std::uint8_t> bytes, WebpDecode how,
                                        std::vector<std::uint8_t>* pixels, CheckStop stop) {
  if (auto refusal = image_size_refusal(bytes, MediaKind::Webp, bytes.size())) return refusal;
  return refusal_of(webp_decode(bytes, how, stop, pixels));
}

}  // namespace qw::app::db
