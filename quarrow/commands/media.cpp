#include "quarrow/commands/media.hpp"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/crypto.hpp"
#include "base/try.hpp"
#include "quarrow/commands/picked_file.hpp"
#include "quarrow/db/documents/mime.hpp"
#include "quarrow/state/app_state.hpp"
#include "quarrow/state/ops_project_data.hpp"

namespace qw::app::commands {

namespace {

struct MediaProbe {
  db::MediaKind kind = db::MediaKind::Png;
  ImportedMedia answer;
};

using MediaBytes = std::span<const std::uint8_t>;

// What the image data of a file comes to.
enum class ImageData : std::uint8_t { Decodes, Missing, Undecodable };

std::uint32_t media_be16(MediaBytes d, std::size_t at) { return (std::uint32_t{d[at]} << 8) | d[at + 1]; }
std::uint32_t media_be32(MediaBytes d, std::size_t at) { return (media_be16(d, at) << 16) | media_be16(d, at + 2); }
std::uint32_t media_le32(MediaBytes d, std::size_t at) {
  return std::uint32_t{d[at]} | (std::uint32_t{d[at + 1]} << 8) | (std::uint32_t{d[at + 2]} << 16) |
         (std::uint32_t{d[at + 3]} << 24);
}

bool media_tag(MediaBytes d, std::size_t at, std::string_view tag) {
  return d.size() >= at + tag.size() && std::equal(tag.begin(), tag.end(), d.begin() + static_cast<std::ptrdiff_t>(at),
                                                   [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

// ---------------------------------------------------------------------- png

struct PngLayout {
  std::uint32_t width = 0, height = 0;
  std::uint8_t depth = 0, colour = 0;
  bool interlaced = false;
};

// The rows the filtered image data holds: (rows, bytes a row after its
// filter byte) for each pass that has pixels.
std::vector<std::pair<std::uint64_t, std::uint64_t>> png_passes(const PngLayout& l) {
  static constexpr std::uint8_t kChannels[7] = {1, 0, 3, 1, 2, 0, 4};
  const std::uint64_t bits = std::uint64_t{kChannels[l.colour]} * l.depth;
  const auto row_bytes = [&](std::uint64_t pixels) { return (pixels * bits + 7) / 8; };
  std::vector<std::pair<std::uint64_t, std::uint64_t>> passes;
  if (!l.interlaced) {
    passes.emplace_back(l.height, row_bytes(l.width));
    return passes;
  }
  // The seven passes of Adam7: first column and row, steps across and down.
  static constexpr std::uint8_t kX0[7] = {0, 4, 0, 2, 0, 1, 0}, kY0[7] = {0, 0, 4, 0, 2, 0, 1};
  static constexpr std::uint8_t kDx[7] = {8, 8, 4, 4, 2, 2, 1}, kDy[7] = {8, 8, 8, 4, 4, 2, 2};
  for (int p = 0; p < 7; ++p) {
    const std::uint64_t w = l.width > kX0[p] ? (l.width - kX0[p] + kDx[p] - 1) / kDx[p] : 0;
    const std::uint64_t h = l.height > kY0[p] ? (l.height - kY0[p] + kDy[p] - 1) / kDy[p] : 0;
    if (w > 0 && h > 0) passes.emplace_back(h, row_bytes(w));
  }
  return passes;
}

// Whether the IDAT data, joined, is one zlib stream that inflates to exactly
// the rows of the layout, each opening with a known filter type, and ends
// with the data. The rows pass through a small buffer and are not kept.
bool png_inflates(const std::vector<MediaBytes>& idat, const PngLayout& layout) {
  const auto passes = png_passes(layout);
  std::uint64_t expected = 0;
  for (const auto& [rows, bytes] : passes) expected += rows * (1 + bytes);
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return false;
  const std::unique_ptr<z_stream, int (*)(z_stream*)> end_stream(&zs, inflateEnd);
  std::vector<unsigned char> out(std::size_t{1} << 16);
  std::uint64_t produced = 0, next_row = 0, rows_left = passes.empty() ? 0 : passes[0].first;
  std::size_t pass = 0;
  bool ended = false;
  for (const MediaBytes chunk : idat) {
    if (ended) {
      if (!chunk.empty()) return false;  // data after the stream's end
      continue;
    }
    zs.next_in = const_cast<Bytef*>(chunk.data());
    zs.avail_in = static_cast<uInt>(chunk.size());
    do {
      zs.next_out = out.data();
      zs.avail_out = static_cast<uInt>(out.size());
      const int ret = inflate(&zs, Z_NO_FLUSH);
      if (ret != Z_OK && ret != Z_STREAM_END && ret != Z_BUF_ERROR) return false;
      const std::uint64_t n = out.size() - zs.avail_out;
      if (produced + n > expected) return false;
      for (; pass < passes.size() && next_row < produced + n;) {
        if (out[next_row - produced] > 4) return false;  // filter types 0 to 4
        next_row += 1 + passes[pass].second;
        if (--rows_left == 0 && ++pass < passes.size()) rows_left = passes[pass].first;
      }
      produced += n;
      if (ret == Z_STREAM_END) {
        ended = true;
        if (zs.avail_in != 0) return false;
        break;
      }
    } while (zs.avail_out == 0);
  }
  return ended && produced == expected;
}

// The chunks after the signature: IHDR first, with a valid depth, colour
// type and methods; a palette for a palette image; IDAT data that inflates
// to the image's rows; an IEND within the bytes.
ImageData png_image_data(MediaBytes d) {
  std::size_t at = 8;
  bool first = true, palette = false;
  std::optional<PngLayout> layout;
  std::vector<MediaBytes> idat;
  while (at + 8 <= d.size()) {
    const std::uint64_t length = media_be32(d, at);
    if (first && !media_tag(d, at + 4, "IHDR")) return ImageData::Missing;
    first = false;
    if (length > d.size() - at - 8 || d.size() - at - 8 - length < 4) return ImageData::Missing;  // data and CRC
    const MediaBytes data = d.subspan(at + 8, length);
    if (media_tag(d, at + 4, "IHDR")) {
      if (length != 13 || layout) return ImageData::Undecodable;
      layout = PngLayout{media_be32(data, 0), media_be32(data, 4), data[8], data[9], data[12] == 1};
      if (data[10] != 0 || data[11] != 0 || data[12] > 1) return ImageData::Undecodable;
    } else if (media_tag(d, at + 4, "PLTE")) {
      palette = true;
    } else if (media_tag(d, at + 4, "IDAT")) {
      idat.push_back(data);
    } else if (media_tag(d, at + 4, "IEND")) {
      if (idat.empty()) return ImageData::Missing;
      const std::uint8_t depth = layout->depth;
      bool valid = false;
      switch (layout->colour) {
        case 0: valid = depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16; break;
        case 3: valid = palette && (depth == 1 || depth == 2 || depth == 4 || depth == 8); break;
        case 2:
        case 4:
        case 6: valid = depth == 8 || depth == 16; break;
        default: break;
      }
      return valid && png_inflates(idat, *layout) ? ImageData::Decodes : ImageData::Undecodable;
    }
    at += 8 + length + 4;
  }
  return ImageData::Missing;
}

// --------------------------------------------------------------------- jpeg

// A Huffman table in canonical form: the largest code of each length and
// where that length's symbols start.
struct JpegHuffman {
  bool defined = false;
  std::array<std::int32_t, 17> max_code{};
  std::array<std::int32_t, 17> min_code{};
  std::array<std::uint16_t, 17> first{};
  std::array<std::uint8_t, 256> symbols{};
};

// Reads the bits of an entropy-coded segment; a marker or the end of the
// bytes ends them.
struct JpegBits {
  MediaBytes d;
  std::size_t pos = 0;
  std::uint32_t acc = 0;
  int count = 0;

  int bit() {
    if (count == 0) {
      if (pos >= d.size()) return -1;
      const std::uint8_t b = d[pos];
      if (b == 0xFF) {
        if (pos + 1 >= d.size() || d[pos + 1] != 0x00) return -1;  // a marker
        pos += 2;
      } else {
        ++pos;
      }
      acc = b;
      count = 8;
    }
    --count;
    return static_cast<int>((acc >> count) & 1);
  }
  bool skip(int n) {
    for (; n > 0; --n)
      if (bit() < 0) return false;
    return true;
  }
  int decode(const JpegHuffman& t) {
    std::int32_t code = 0;
    for (int len = 1; len <= 16; ++len) {
      const int b = bit();
      if (b < 0) return -1;
      code = (code << 1) | b;
      if (t.max_code[len] >= 0 && code <= t.max_code[len] && code >= t.min_code[len]) {
        return t.symbols[t.first[len] + static_cast<std::uint32_t>(code - t.min_code[len])];
      }
    }
    return -1;
  }
};

struct JpegComponent {
  std::uint8_t id = 0, h = 1, v = 1, table = 0;
};

struct JpegFrame {
  std::uint32_t width = 0, height = 0;
  bool sequential_huffman = false;  // baseline or extended, Huffman-coded
  bool progressive_huffman = false;
  std::vector<JpegComponent> components;
  std::uint8_t h_max = 1, v_max = 1;
};

// Where the entropy-coded data from `at` ends: the first marker other than a
// restart, or the end of the bytes.
std::size_t jpeg_scan_end(MediaBytes d, std::size_t at) {
  for (; at + 1 < d.size(); ++at) {
    if (d[at] != 0xFF) continue;
    const std::uint8_t next = d[at + 1];
    if (next != 0x00 && next != 0xFF && !(next >= 0xD0 && next <= 0xD7)) return at;
  }
  return d.size();
}

// Decodes every block of a sequential Huffman scan: each code in its table,
// no coefficient past the block, restarts in order. Where the data ends.
std::optional<std::size_t> jpeg_decode_scan(MediaBytes d, std::size_t at, const JpegFrame& f,
                                            const std::vector<std::pair<std::size_t, std::pair<int, int>>>& scan,
                                            const std::array<JpegHuffman, 4>& dc, const std::array<JpegHuffman, 4>& ac,
                                            std::uint32_t restart) {
  const auto blocks_of = [](std::uint64_t samples) { return (samples + 7) / 8; };
  std::uint64_t mcus = 0;
  std::vector<std::pair<std::size_t, std::uint32_t>> mcu_blocks;  // (scan component, blocks in an MCU)
  if (scan.size() == 1) {
    const JpegComponent& c = f.components[scan[0].first];
    mcus = blocks_of((std::uint64_t{f.width} * c.h + f.h_max - 1) / f.h_max) *
           blocks_of((std::uint64_t{f.height} * c.v + f.v_max - 1) / f.v_max);
    mcu_blocks.emplace_back(0, 1);
  } else {
    mcus = blocks_of((f.width + std::uint64_t{f.h_max} - 1) / f.h_max) *
           blocks_of((f.height + std::uint64_t{f.v_max} - 1) / f.v_max);
    for (std::size_t i = 0; i < scan.size(); ++i) {
      const JpegComponent& c = f.components[scan[i].first];
      mcu_blocks.emplace_back(i, std::uint32_t{c.h} * c.v);
    }
  }
  JpegBits bits{d, at};
  std::uint32_t restarts = 0;
  for (std::uint64_t m = 0; m < mcus; ++m) {
    if (restart != 0 && m > 0 && m % restart == 0) {
      bits.count = 0;  // the rest of the byte is padding
      if (bits.pos + 1 >= d.size() || d[bits.pos] != 0xFF || d[bits.pos + 1] != 0xD0 + (restarts & 7)) {
        return std::nullopt;
      }
      bits.pos += 2;
      ++restarts;
    }
    for (const auto& [i, count] : mcu_blocks) {
      const JpegHuffman& dc_table = dc[static_cast<std::size_t>(scan[i].second.first)];
      const JpegHuffman& ac_table = ac[static_cast<std::size_t>(scan[i].second.second)];
      for (std::uint32_t b = 0; b < count; ++b) {
        const int s = bits.decode(dc_table);
        if (s < 0 || s > 15 || !bits.skip(s)) return std::nullopt;
        for (int k = 1; k < 64;) {
          const int rs = bits.decode(ac_table);
          if (rs < 0) return std::nullopt;
          const int r = rs >> 4, size = rs & 15;
          if (size == 0) {
            if (r != 15) break;  // end of block
            k += 16;
            if (k > 64) return std::nullopt;
            continue;
          }
          k += r;
          if (k > 63 || !bits.skip(size)) return std::nullopt;
          ++k;
        }
      }
    }
  }
  return bits.pos;
}

// The marker segments of a jpeg: one frame with its tables defined before
// the scans that use them, every scan's data decoded where the frame is a
// sequential Huffman one (else passed over up to its next marker), and the
// end marker. A file that ends before a scan lacks its image data.
ImageData jpeg_image_data(MediaBytes d) {
  std::size_t at = 2;  // after SOI
  std::optional<JpegFrame> frame;
  std::array<JpegHuffman, 4> dc{}, ac{};
  std::array<bool, 4> quant{};
  std::uint32_t restart = 0;
  int scans = 0;
  const auto ended = [&] { return scans > 0 ? ImageData::Undecodable : ImageData::Missing; };
  for (;;) {
    if (at >= d.size()) return ended();
    if (d[at] != 0xFF) return ImageData::Undecodable;
    while (at < d.size() && d[at] == 0xFF) ++at;  // fill bytes
    if (at >= d.size()) return ended();
    const std::uint8_t marker = d[at++];
    if (marker == 0xD9) return scans > 0 ? ImageData::Decodes : ImageData::Missing;
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no payload
    if (at + 2 > d.size()) return ended();
    const std::uint32_t length = media_be16(d, at);
    if (length < 2 || at + length > d.size()) return ended();
    const MediaBytes seg = d.subspan(at + 2, length - 2);
    const std::size_t next = at + length;
    const bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (sof) {
      if (frame || seg.size() < 6 || seg[5] == 0 || seg.size() != 6 + 3 * std::size_t{seg[5]}) {
        return ImageData::Undecodable;
      }
      JpegFrame f;
      f.height = media_be16(seg, 1);
      f.width = media_be16(seg, 3);
      f.sequential_huffman = marker == 0xC0 || marker == 0xC1;
      f.progressive_huffman = marker == 0xC2;
      for (std::size_t i = 0; i < seg[5]; ++i) {
        const JpegComponent c{seg[6 + 3 * i], static_cast<std::uint8_t>(seg[7 + 3 * i] >> 4),
                              static_cast<std::uint8_t>(seg[7 + 3 * i] & 15), seg[8 + 3 * i]};
        if (c.h < 1 || c.h > 4 || c.v < 1 || c.v > 4 || c.table > 3) return ImageData::Undecodable;
        f.h_max = std::max(f.h_max, c.h);
        f.v_max = std::max(f.v_max, c.v);
        f.components.push_back(c);
      }
      frame = std::move(f);
    } else if (marker == 0xC4) {  // Huffman tables
      for (std::size_t p = 0; p < seg.size();) {
        if (p + 17 > seg.size() || (seg[p] >> 4) > 1 || (seg[p] & 15) > 3) return ImageData::Undecodable;
        JpegHuffman& t = ((seg[p] >> 4) == 0 ? dc : ac)[seg[p] & 15];
        std::size_t total = 0;
        std::int32_t code = 0;
        for (int len = 1; len <= 16; ++len) {
          const std::uint8_t n = seg[p + static_cast<std::size_t>(len)];
          t.first[static_cast<std::size_t>(len)] = static_cast<std::uint16_t>(total);
          t.min_code[static_cast<std::size_t>(len)] = code;
          code += n;
          total += n;
          if (code > (std::int32_t{1} << len)) return ImageData::Undecodable;  // more codes than the length has
          t.max_code[static_cast<std::size_t>(len)] = n > 0 ? code - 1 : -1;
          code <<= 1;
        }
        if (total > 256 || p + 17 + total > seg.size()) return ImageData::Undecodable;
        std::copy_n(seg.begin() + static_cast<std::ptrdiff_t>(p + 17), total, t.symbols.begin());
        t.defined = true;
        p += 17 + total;
      }
    } else if (marker == 0xDB) {  // quantisation tables
      for (std::size_t p = 0; p < seg.size();) {
        const std::size_t size = (seg[p] >> 4) == 0 ? 64 : 128;
        if ((seg[p] >> 4) > 1 || (seg[p] & 15) > 3 || p + 1 + size > seg.size()) return ImageData::Undecodable;
        quant[seg[p] & 15] = true;
        p += 1 + size;
      }
    } else if (marker == 0xDD) {  // restart interval
      if (seg.size() != 2) return ImageData::Undecodable;
      restart = media_be16(seg, 0);
    } else if (marker == 0xDA) {  // a scan
      if (!frame || seg.empty() || seg[0] < 1 || seg[0] > 4 || seg.size() != 4 + 2 * std::size_t{seg[0]}) {
        return ImageData::Undecodable;
      }
      const std::uint8_t ss = seg[seg.size() - 3], se = seg[seg.size() - 2], ah = seg[seg.size() - 1] >> 4;
      if (ss > se || se > 63) return ImageData::Undecodable;
      std::vector<std::pair<std::size_t, std::pair<int, int>>> scan;  // frame component, (DC, AC) table
      for (std::size_t i = 0; i < seg[0]; ++i) {
        const std::uint8_t id = seg[1 + 2 * i];
        const auto c = std::find_if(frame->components.begin(), frame->components.end(),
                                    [&](const JpegComponent& x) { return x.id == id; });
        const int td = seg[2 + 2 * i] >> 4, ta = seg[2 + 2 * i] & 15;
        if (c == frame->components.end() || td > 3 || ta > 3 || !quant[c->table]) return ImageData::Undecodable;
        const bool huffman = frame->sequential_huffman || frame->progressive_huffman;
        if (huffman && ((ss == 0 && ah == 0 && !dc[static_cast<std::size_t>(td)].defined) ||
                        (se > 0 && !ac[static_cast<std::size_t>(ta)].defined))) {
          return ImageData::Undecodable;
        }
        scan.emplace_back(static_cast<std::size_t>(c - frame->components.begin()), std::pair{td, ta});
      }
      std::size_t data_at = next;
      if (frame->sequential_huffman) {
        if (ss != 0 || se != 63 || frame->width == 0 || frame->height == 0) return ImageData::Undecodable;
        const auto decoded = jpeg_decode_scan(d, next, *frame, scan, dc, ac, restart);
        if (!decoded) return ImageData::Undecodable;
        data_at = *decoded;
      } else if (jpeg_scan_end(d, next) == next) {
        return ImageData::Undecodable;  // a scan without data
      }
      ++scans;
      at = jpeg_scan_end(d, data_at);
      continue;
    } else if (!(marker >= 0xE0 && marker <= 0xEF) && marker != 0xFE && marker != 0xDC && marker != 0xCC &&
               marker != 0xDE && marker != 0xDF) {
      return ImageData::Undecodable;  // no marker an image carries here
    }
    at = next;
  }
}

// --------------------------------------------------------------------- webp

// A lossy bitstream: a key frame's tag and start code, a first partition
// that lies within the chunk, and data after it.
bool webp_vp8_decodes(MediaBytes p) {
  if (p.size() < 10) return false;
  const std::uint32_t tag = std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16);
  const std::uint32_t first_partition = tag >> 5;
  if ((tag & 1) != 0 || ((tag >> 1) & 7) > 3) return false;  // a key frame of a known version
  if (p[3] != 0x9D || p[4] != 0x01 || p[5] != 0x2A) return false;
  if (first_partition == 0) return false;
  return std::uint64_t{10} + first_partition < p.size();
}

// A lossless bitstream: its signature, version 0, and at least the three
// bytes that its smallest coding (no transform, five one-symbol codes)
// takes after the header.
bool webp_vp8l_decodes(MediaBytes p) {
  if (p.size() < 5 + 3 || p[0] != 0x2F) return false;
  return (media_le32(p, 1) >> 29) == 0;
}

// The RIFF chunks: a lossy or lossless bitstream first, or an extended
// header followed by its image (an alpha chunk may come first) or, when it
// says so, an animation with at least one frame.
ImageData webp_image_data(MediaBytes d) {
  const std::uint64_t riff_end = std::uint64_t{8} + media_le32(d, 4);
  if (riff_end > d.size()) return ImageData::Undecodable;
  const MediaBytes riff = d.first(static_cast<std::size_t>(riff_end));
  std::size_t at = 12;
  bool extended = false, animated = false, animation = false, frames = false;
  while (at + 8 <= riff.size()) {
    const std::uint64_t size = media_le32(riff, at + 4);
    if (size > riff.size() - at - 8) return ImageData::Undecodable;
    const MediaBytes payload = riff.subspan(at + 8, static_cast<std::size_t>(size));
    const bool first = at == 12;
    if (media_tag(riff, at, "VP8 ")) {
      if (!first && !extended) return ImageData::Undecodable;
      return webp_vp8_decodes(payload) ? ImageData::Decodes : ImageData::Undecodable;
    }
    if (media_tag(riff, at, "VP8L")) {
      if (!first && !extended) return ImageData::Undecodable;
      return webp_vp8l_decodes(payload) ? ImageData::Decodes : ImageData::Undecodable;
    }
    if (first) {
      if (!media_tag(riff, at, "VP8X") || payload.size() < 10) return ImageData::Undecodable;
      extended = true;
      animated = (payload[0] & 0x02) != 0;
    } else if (media_tag(riff, at, "ANIM")) {
      animation = true;
    } else if (media_tag(riff, at, "ANMF")) {
      // A frame: 16 bytes of placement, then its own bitstream chunk.
      if (payload.size() < 16 + 8) return ImageData::Undecodable;
      std::size_t f = 16;
      while (f + 8 <= payload.size() && media_tag(payload, f, "ALPH")) {
        f += 8 + media_le32(payload, f + 4) + (media_le32(payload, f + 4) & 1);
      }
      if (f + 8 > payload.size() || media_le32(payload, f + 4) > payload.size() - f - 8) return ImageData::Undecodable;
      const MediaBytes frame = payload.subspan(f + 8, media_le32(payload, f + 4));
      const bool ok = media_tag(payload, f, "VP8 ")   ? webp_vp8_decodes(frame)
                      : media_tag(payload, f, "VP8L") ? webp_vp8l_decodes(frame)
                                                      : false;
      if (!ok) return ImageData::Undecodable;
      frames = true;
    }
    at += 8 + static_cast<std::size_t>(size) + (size & 1);
  }
  if (at == 12) return ImageData::Undecodable;  // no chunk at all
  return animated && animation && frames ? ImageData::Decodes : ImageData::Missing;
}

}  // namespace

std::uint64_t image_file_bound(std::uint32_t width, std::uint32_t height) {
  return std::uint64_t{width} * height * kImageBytesPerPixel + kImageMetadataBytes;
}

std::optional<std::string> image_size_refusal(std::span<const std::uint8_t> head, db::MediaKind kind,
                                              std::uint64_t file_bytes) {
  if (kind == db::MediaKind::Svg || kind == db::MediaKind::Pdf) return std::nullopt;
  const std::optional<db::ImageSize> size = db::raster_image_size(head, kind);
  if (!size || size->width == 0 || size->height == 0) return "not a readable image: no pixel size in its header";
  if (size->width > kMaxImageSide || size->height > kMaxImageSide ||
      std::uint64_t{size->width} * size->height > kMaxImagePixels) {
    return fmt::format("image too large: {} x {} px", size->width, size->height);
  }
  if (file_bytes > image_file_bound(size->width, size->height)) {
    return fmt::format("file too large for a {} x {} px image: {} bytes", size->width, size->height, file_bytes);
  }
  return std::nullopt;
}

std::optional<std::string> image_refusal(std::span<const std::uint8_t> bytes, db::MediaKind kind) {
  if (kind == db::MediaKind::Svg || kind == db::MediaKind::Pdf) return std::nullopt;
  if (auto refusal = image_size_refusal(bytes, kind, bytes.size())) return refusal;
  ImageData data = ImageData::Decodes;
  switch (kind) {
    case db::MediaKind::Png: data = png_image_data(bytes); break;
    case db::MediaKind::Jpeg: data = jpeg_image_data(bytes); break;
    case db::MediaKind::Webp: data = webp_image_data(bytes); break;
    case db::MediaKind::Svg:
    case db::MediaKind::Pdf: break;
  }
  switch (data) {
    case ImageData::Decodes: return std::nullopt;
    case ImageData::Missing: return "not a readable image: its image data is missing";
    case ImageData::Undecodable: return "not a readable image: its image data does not decode";
  }
  return std::nullopt;
}

namespace {

// Classifies, measures and hashes the bytes. `path` goes into the refusal
// texts when the bytes came from a file.
QwResult<MediaProbe> probe_media_bytes(std::span<const std::uint8_t> bytes, std::optional<std::string_view> path) {
  const std::optional<db::MediaKind> kind = db::sniff_media_kind(bytes);
  if (!kind) {
    return std::unexpected(QwError::ImageReadError(path ? "unrecognized image format: " + std::string(*path)
                                                        : std::string("unrecognized image format")));
  }
  if (*kind == db::MediaKind::Pdf) {
    const std::string refusal = "not an image (detected " + std::string(db::mime_type(db::MediaKind::Pdf)) + ")";
    return std::unexpected(QwError::ImageReadError(path ? std::string(*path) + ": " + refusal : refusal));
  }
  if (auto refusal = image_refusal(bytes, *kind)) {
    return std::unexpected(QwError::ImageReadError(path ? std::string(*path) + ": " + *refusal : *refusal));
  }
  MediaProbe probe;
  probe.kind = *kind;
  if (auto size = db::raster_image_size(bytes, *kind)) {
    probe.answer.width = size->width;
    probe.answer.height = size->height;
  }
  probe.answer.mime_type = std::string(db::mime_type(*kind));
  probe.answer.content_hash = base::sha256_hex(bytes);
  return probe;
}

QwResult<ImportedMedia> store_probed_media(state::AppState& app, const MediaProbe& probe,
                                           std::span<const std::uint8_t> bytes) {
  auto stored = state::media_import_bytes(app, probe.answer.content_hash, probe.kind, bytes, probe.answer.width,
                                          probe.answer.height);
  QW_TRY(stored);
  return probe.answer;
}

}  // namespace

QwResult<ImportedMedia> image_import(state::AppState& app, const std::string& path) {
  QW_ASSIGN_OR_RETURN(auto pieces, PickedFilePieces::open(path, "read failed: " + path + ": ", kImageHeadBytes));
  std::string read;
  bool last = false;
  const auto read_on = [&]() -> QwResult<void> {
    QW_ASSIGN_OR_RETURN(const std::string_view piece, pieces.next(last));
    read.append(piece);
    return {};
  };
  const auto bytes = [&] { return MediaBytes(reinterpret_cast<const std::uint8_t*>(read.data()), read.size()); };
  // The head decides the kind; a raster's header may lie further on (behind
  // large metadata), but no further than the metadata a file may carry.
  QW_TRY(read_on());
  const std::optional<db::MediaKind> kind = db::sniff_media_kind(bytes());
  if (kind && *kind != db::MediaKind::Pdf && *kind != db::MediaKind::Svg) {
    while (!last && read.size() < kImageMetadataBytes && !db::raster_image_size(bytes(), *kind)) QW_TRY(read_on());
    if (auto refusal = image_size_refusal(bytes(), *kind, pieces.size())) {
      return std::unexpected(QwError::ImageReadError(path + ": " + *refusal));
    }
  }
  if (kind && *kind != db::MediaKind::Pdf) {
    read.reserve(pieces.size());
    while (!last) QW_TRY(read_on());
  }
  QW_ASSIGN_OR_RETURN(auto probe, probe_media_bytes(bytes(), path));
  return store_probed_media(app, probe, bytes());
}

QwResult<ImportedMedia> media_import_bytes(state::AppState& app, std::span<const std::uint8_t> bytes) {
  QW_ASSIGN_OR_RETURN(auto probe, probe_media_bytes(bytes, std::nullopt));
  return store_probed_media(app, probe, bytes);
}

BlockingWork<ImportedMedia> image_import_work(state::AppState& app, std::string path) {
  return {kImageImportJoinText, [&app, path = std::move(path)] { return image_import(app, path); }};
}

BlockingWork<ImportedMedia> media_import_bytes_work(state::AppState& app, std::vector<std::uint8_t> bytes) {
  return {kMediaImportJoinText, [&app, bytes = std::move(bytes)] { return media_import_bytes(app, bytes); }};
}

}  // namespace qw::app::commands
