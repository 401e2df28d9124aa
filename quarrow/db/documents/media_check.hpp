// The media store's check of what it is given to keep: an image is stored
// only when its own decoder reads it whole (libpng, libjpeg-turbo, libwebp)
// within what a check may cost, an SVG only when it is a well-formed XML
// document whose root is `svg`.
//
// The decoders read row by row into a small buffer (a JPEG at an eighth of
// its size, a WebP scaled down alike), so memory follows what the decoder
// itself must hold, never the pixel count. Nothing here touches shared
// state; every function may run on any thread, before any lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarrow/db/documents/media_kind.hpp"

namespace qw::app::db {

// The program's stop, which a check looks at as it reads (an SVG every few
// thousand tags and attributes, a PNG or JPEG every few rows, a WebP every
// 64 KiB of its data), or none. A check it stopped answers
// kCheckStoppedText, whatever the bytes hold.
using CheckStop = const std::atomic<bool>*;
inline constexpr std::string_view kCheckStoppedText = "the check was stopped: the program is closing";

// No side above 65,535 px: a JPEG's own limit (a WebP's is lower).
inline constexpr std::uint32_t kMaxImageSide = 65535;

// The most image data a check's decode may produce, in bytes at the image's
// own depth (a 1-bit pixel an eighth of one): about a second of decoding. A
// 20000 x 28800 px 1-bit scan of a plan is 72 MB; a 16384 x 16384 px 8-bit
// RGBA photo is 1 GiB, the most.
inline constexpr std::uint64_t kMaxImageDecodeBytes = std::uint64_t{1} << 30;

// The most a decoder may hold at once where it keeps the whole image (a
// progressive JPEG's coefficients, 2 bytes a sample; a lossless WebP's
// pixels, 4 bytes each; a lossy WebP's alpha plane): a 12000 x 9000 px
// progressive photo holds 309 MiB, a lossless WebP of 11000 x 11000 px 462.
inline constexpr std::uint64_t kMaxImageDecodeHeld = std::uint64_t{512} << 20;

// The most scans a progressive JPEG may have (an encoder writes about ten;
// each scan passes over the whole image again), and frames a WebP animation.
inline constexpr int kMaxJpegScans = 100;
inline constexpr int kMaxWebpFrames = 10000;

// The most bytes a raster file of W x H px takes: kImageBytesPerPixel a
// pixel (twice the widest stored pixel, 16-bit RGBA; no encoding of a real
// image comes near) and kImageMetadataBytes for what rides along (colour
// profiles, camera data, comments). A larger file holds something else.
inline constexpr std::uint64_t kImageBytesPerPixel = 16;
inline constexpr std::uint64_t kImageMetadataBytes = std::uint64_t{16} << 20;
std::uint64_t image_file_bound(std::uint32_t width, std::uint32_t height);

// The largest SVG taken. A drawing's SVG is kilobytes to a few megabytes;
// 16 MiB leaves room for a dense one and is checked in a fraction of a
// second, while a file of millions of shapes is refused before it is read.
inline constexpr std::uint64_t kMaxSvgBytes = std::uint64_t{16} << 20;

// Why an image of `file_bytes` bytes whose head (up to its header) lies in
// `head` cannot be taken, judged before the rest is read, or nothing. A png,
// jpeg or webp: a header that gives no size or a zero side ("not a readable
// image: no pixel size in its header"), a side over kMaxImageSide ("image
// too large: W x H px"), more bytes than the size needs ("file too large for
// a W x H px image: N bytes"). An svg: more than kMaxSvgBytes ("SVG too
// large: N bytes (at most M)"). A pdf: nothing.
std::optional<std::string> image_size_refusal(std::span<const std::uint8_t> head, MediaKind kind,
                                              std::uint64_t file_bytes);

// Why the whole bytes of an image cannot be stored, or nothing:
// image_size_refusal's reasons, then what its decoder finds: a decode dearer
// than the bounds above ("image too large to check: W x H px would decode to
// N MiB (at most M MiB)", "... would hold N MiB while decoding (at most M
// MiB)", "... has more than N scans" or "frames"), data that ends before the
// image does ("not a readable image: its image data is missing") or that the
// decoder refuses ("not a readable image: its image data does not decode": a
// wrong CRC, a bad Huffman code, a bitstream that does not hold together).
// An svg: "not a readable SVG: " and what is wrong (not well-formed XML, a
// root other than svg). A pdf is not checked here.
std::optional<std::string> image_refusal(std::span<const std::uint8_t> bytes, MediaKind kind, CheckStop stop = nullptr);

// How a WebP still is decoded: its data handed over 64 KiB at a time, the
// stop looked at in between (the check's way), or all in one call of its
// decoder, which no stop reaches. Both come to the same verdict and pixels;
// the one call stays to be held beside the other. A file whose pixels take
// next to no bits decodes whole in its first step, in at most what the
// decode bounds above allow.
enum class WebpDecode : std::uint8_t { InSteps, AtOnce };

// image_refusal of the webp `bytes`, decoded `how`, with what the decode
// wrote, when `pixels` is given: each still that decoded (an animation's
// frames one after another) at an eighth of its size, in RGBA rows.
std::optional<std::string> webp_refusal(std::span<const std::uint8_t> bytes, WebpDecode how,
                                        std::vector<std::uint8_t>* pixels, CheckStop stop = nullptr);

// What a check of the svg `bytes` finds wrong, or nothing: the text after
// "not a readable SVG: ".
std::optional<std::string> svg_refusal(std::span<const std::uint8_t> bytes, CheckStop stop = nullptr);

}  // namespace qw::app::db
