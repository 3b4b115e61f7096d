#!/usr/bin/env python3
"""Build the tray icons from their text pixel maps.

Each picture is a 16x16 map (NAME.txt beside this script): 16 rows of 16 characters, one per pixel,
with the colours of palette.txt; lines starting with '#' are comments. The script writes NAME.ico
with the picture at 16, 24, 32, 48 and 256 pixels, each with 32-bit colour and alpha (and the 1-bit
mask that older shells read); the 256-pixel image is stored as PNG, as the shell expects. The larger
images are drawn from the same map: doubled and tripled with the Scale2x and Scale3x rules, which
round the stair steps of diagonal edges instead of repeating them, and 24 pixels are 48 halved by
averaging.

  make_icons.py                  rebuild every .ico
  make_icons.py --check          only tell whether every .ico matches its map (exit status 1 if not)
  make_icons.py --preview FILE   also draw a PNG sheet: every icon at 8x and at its real size,
                                 on a light and on a dark notification area

Python 3 standard library only.
"""

import argparse
import os
import struct
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SIZE = 16
SIZES = [16, 24, 32, 48, 256]
ICONS = ["online", "offline"] + ["activity%d" % i for i in range(6)]

# Backgrounds of the preview: the light and the dark notification area of current Windows.
LIGHT = (238, 238, 238)
DARK = (32, 32, 32)


def read_palette(path):
    palette = {}
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            if not line.strip() or line.startswith("#"):
                continue
            char, colour = line[0], line[1:].split()[0]
            digits = colour.lstrip("#")
            if not colour.startswith("#") or len(digits) not in (6, 8):
                raise ValueError("%s:%d: colour must be #RRGGBB or #RRGGBBAA" % (path, number))
            rgba = tuple(int(digits[i:i + 2], 16) for i in range(0, len(digits), 2))
            palette[char] = rgba if len(rgba) == 4 else rgba + (255,)
    return palette


def read_map(path, palette):
    rows = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("#") or not line:
                continue
            rows.append(line)
    if len(rows) != SIZE or any(len(row) != SIZE for row in rows):
        raise ValueError("%s: need %d rows of %d pixels" % (path, SIZE, SIZE))
    unknown = set("".join(rows)) - set(palette)
    if unknown:
        raise ValueError("%s: colours not in the palette: %s" % (path, " ".join(sorted(unknown))))
    return [[palette[c] for c in row] for row in rows]


def scale2x(p):
    """The Scale2x (EPX) rule: each pixel becomes four, a corner taking a neighbour's colour where two
    neighbours agree."""
    h, w = len(p), len(p[0])
    at = lambda y, x: p[min(max(y, 0), h - 1)][min(max(x, 0), w - 1)]
    out = [[None] * (w * 2) for _ in range(h * 2)]
    for y in range(h):
        for x in range(w):
            e, b, d, f, hh = at(y, x), at(y - 1, x), at(y, x - 1), at(y, x + 1), at(y + 1, x)
            same = b != hh and d != f
            out[2 * y][2 * x] = d if same and d == b else e
            out[2 * y][2 * x + 1] = f if same and b == f else e
            out[2 * y + 1][2 * x] = d if same and d == hh else e
            out[2 * y + 1][2 * x + 1] = f if same and hh == f else e
    return out


def scale3x(p):
    """The Scale3x rule: each pixel becomes nine."""
    h, w = len(p), len(p[0])
    at = lambda y, x: p[min(max(y, 0), h - 1)][min(max(x, 0), w - 1)]
    out = [[None] * (w * 3) for _ in range(h * 3)]
    for y in range(h):
        for x in range(w):
            a, b, c = at(y - 1, x - 1), at(y - 1, x), at(y - 1, x + 1)
            d, e, f = at(y, x - 1), at(y, x), at(y, x + 1)
            g, hh, i = at(y + 1, x - 1), at(y + 1, x), at(y + 1, x + 1)
            block = [[e] * 3 for _ in range(3)]
            if b != hh and d != f:
                block[0][0] = d if d == b else e
                block[0][1] = b if (d == b and e != c) or (b == f and e != a) else e
                block[0][2] = f if b == f else e
                block[1][0] = d if (d == b and e != g) or (d == hh and e != a) else e
                block[1][2] = f if (b == f and e != i) or (hh == f and e != c) else e
                block[2][0] = d if d == hh else e
                block[2][1] = hh if (d == hh and e != i) or (hh == f and e != g) else e
                block[2][2] = f if hh == f else e
            for dy in range(3):
                out[3 * y + dy][3 * x:3 * x + 3] = block[dy]
    return out


def halve(p):
    """Each 2x2 block averaged, colour weighted by its alpha."""
    out = []
    for y in range(0, len(p), 2):
        row = []
        for x in range(0, len(p[0]), 2):
            block = [p[y][x], p[y][x + 1], p[y + 1][x], p[y + 1][x + 1]]
            alpha = sum(px[3] for px in block)
            if alpha == 0:
                row.append((0, 0, 0, 0))
                continue
            rgb = tuple((sum(px[k] * px[3] for px in block) + alpha // 2) // alpha for k in range(3))
            row.append(rgb + ((alpha + 2) // 4,))
        out.append(row)
    return out


def sized(pixels, size):
    """The picture at size x size pixels, drawn from the 16x16 map."""
    if size == 16:
        return pixels
    if size == 24:
        return halve(scale3x(pixels))
    if size == 32:
        return scale2x(pixels)
    if size == 48:
        return scale3x(pixels)
    if size == 256:
        return scale2x(scale2x(scale2x(scale2x(pixels))))
    raise ValueError("no rule for %d pixels" % size)


def bmp_image(pixels):
    """One image of an .ico: a BITMAPINFOHEADER, the rows bottom-up as BGRA (alpha not premultiplied),
    then the 1-bit mask."""
    size = len(pixels)
    colour = b"".join(struct.pack("<4B", b, g, r, a) for row in reversed(pixels) for r, g, b, a in row)
    stride = ((size + 31) // 32) * 4
    mask = b""
    for row in reversed(pixels):
        bits = 0
        for x, (_, _, _, a) in enumerate(row):
            if a == 0:
                bits |= 1 << (stride * 8 - 1 - x)
        mask += bits.to_bytes(stride, "big")
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, len(colour) + len(mask), 0, 0, 0, 0)
    return header + colour + mask


def ico_bytes(pixels):
    """A .ico file with the picture at every size of SIZES."""
    images = []
    for size in SIZES:
        p = sized(pixels, size)
        images.append(png_bytes(size, size, p, alpha=True) if size >= 256 else bmp_image(p))
    directory = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries = b""
    for size, image in zip(SIZES, images):
        # 0 in the width and height bytes means 256.
        entries += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
    return directory + entries + b"".join(images)


def png_bytes(width, height, rows, alpha=False):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    raw = b"".join(b"\0" + bytes(v for px in row for v in px) for row in rows)
    header = struct.pack(">IIBBBBB", width, height, 8, 6 if alpha else 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def blend(px, bg):
    r, g, b, a = px
    return tuple((c * a + k * (255 - a) + 127) // 255 for c, k in zip((r, g, b), bg))


def preview(pictures, path):
    """Two bands, light and dark: each icon at 8x, and below it the whole row at real size."""
    zoom, gap, pad = 8, 16, 16
    count = len(pictures)
    band_w = pad * 2 + count * SIZE * zoom + (count - 1) * gap
    band_h = pad * 3 + SIZE * zoom + SIZE
    canvas = []
    for bg in (LIGHT, DARK):
        band = [[bg] * band_w for _ in range(band_h)]
        for i, pixels in enumerate(pictures):
            left = pad + i * (SIZE * zoom + gap)
            for y in range(SIZE):
                for x in range(SIZE):
                    colour = blend(pixels[y][x], bg)
                    for dy in range(zoom):
                        row = band[pad + y * zoom + dy]
                        row[left + x * zoom:left + (x + 1) * zoom] = [colour] * zoom
                    band[pad * 2 + SIZE * zoom + y][left + SIZE * zoom // 2 - SIZE // 2 + x] = colour
        canvas += band
    with open(path, "wb") as f:
        f.write(png_bytes(band_w, len(canvas), canvas))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--preview", metavar="FILE", help="also write a PNG preview sheet")
    parser.add_argument("--check", action="store_true", help="compare the .ico files with the maps, write nothing")
    args = parser.parse_args()
    palette = read_palette(os.path.join(HERE, "palette.txt"))
    pictures, stale = [], []
    for name in ICONS:
        pixels = read_map(os.path.join(HERE, name + ".txt"), palette)
        pictures.append(pixels)
        data = ico_bytes(pixels)
        target = os.path.join(HERE, name + ".ico")
        if args.check:
            with open(target, "rb") as f:
                if f.read() != data:
                    stale.append(name + ".ico")
            continue
        with open(target, "wb") as f:
            f.write(data)
        print("%s.ico: %d bytes, %s pixels" % (name, len(data), ", ".join(map(str, SIZES))))
    if stale:
        print("out of date, run make_icons.py: " + " ".join(stale), file=sys.stderr)
        return 1
    if args.preview:
        preview(pictures, args.preview)
        print("preview: %s" % args.preview)
    return 0


if __name__ == "__main__":
    sys.exit(main())
