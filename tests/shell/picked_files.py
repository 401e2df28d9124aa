"""Picked files whose check takes the program a good while, written without
an image library: an SVG of many attributes on one element, a PNG of many
blank rows, and a lossless WebP of many pixels, each as large as the checks
take. Shared by the stop test and its benchmark."""
import struct
import zlib


def svg_of_attributes(path, count):
    """An SVG whose root carries `count` attributes."""
    with open(path, "w") as f:
        f.write("<svg xmlns='http://www.w3.org/2000/svg'")
        for start in range(0, count, 10000):
            f.write("".join(" a%d='%d'" % (i, i % 10) for i in range(start, min(count, start + 10000))))
        f.write("/>")


def _png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def png_of_blank_rows(path, width, height):
    """An 8-bit grey PNG of width x height px, every row blank."""
    deflate = zlib.compressobj(6)
    row = b"\0" * (1 + width)
    parts = []
    for start in range(0, height, 256):
        parts.append(deflate.compress(row * min(256, height - start)))
    parts.append(deflate.flush())
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(_png_chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)))
        f.write(_png_chunk(b"IDAT", b"".join(parts)))
        f.write(_png_chunk(b"IEND", b""))


class _Bits:
    """Bits written least significant first, as a lossless WebP reads them."""

    def __init__(self):
        self.out = bytearray()
        self.acc = 0
        self.n = 0

    def put(self, value, n):
        self.acc |= (value & ((1 << n) - 1)) << self.n
        self.n += n
        while self.n >= 8:
            self.out.append(self.acc & 0xFF)
            self.acc >>= 8
            self.n -= 8


def lossless_webp(path, width, height, flat=False):
    """A lossless WebP of width x height px (at most 16384 a side): no
    transforms, and for each of green, red, blue and alpha a code of two
    symbols, so that every pixel takes four bits of a repeating pattern; or,
    `flat`, of one symbol, so that the pixels take no bits at all and a file
    of a few bytes decodes to the whole image."""
    b = _Bits()
    b.put(0x2F, 8)
    b.put(width - 1, 14)
    b.put(height - 1, 14)
    b.put(0, 1)  # no alpha in use
    b.put(0, 3)  # version
    b.put(0, 3)  # no transform, no colour cache, no meta codes
    for first in (0, 10, 20, 254):  # green, red, blue, alpha
        b.put(1, 1)  # a simple code
        b.put(0 if flat else 1, 1)  # of one symbol or two
        b.put(1, 1)  # of eight bits each
        b.put(first, 8)
        if not flat:
            b.put(first + 1, 8)
    b.put(1, 1)  # distances: a simple code of one symbol
    b.put(0, 1)
    b.put(0, 1)
    b.put(0, 1)
    b.put(0x5A, 8 - b.n)
    pattern = bytes((i * 151 + 7) & 0xFF for i in range(1 << 16))
    need = 1 if flat else (width * height * 4 + 7) // 8 + 1
    body_size = len(b.out) + need
    chunk_size = 8 + body_size + (body_size & 1)
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 4 + chunk_size) + b"WEBP")
        f.write(b"VP8L" + struct.pack("<I", body_size) + bytes(b.out))
        for _ in range(need // len(pattern)):
            f.write(pattern)
        f.write(pattern[:need % len(pattern)])
        if body_size & 1:
            f.write(b"\0")
