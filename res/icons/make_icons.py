#!/usr/bin/env python3
"""Build the tray icons from their text pixel maps.

Each picture is a 16x16 map (NAME.txt beside this script): 16 rows of 16 characters, one per pixel,
with the colours of palette.txt; lines starting with '#' are comments. The script writes NAME.ico,
a single 16x16 image with 32-bit colour and alpha (and the 1-bit mask that older shells read).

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


def ico_bytes(pixels):
    """A .ico file with one 32-bit image; the rows are stored bottom-up, as BGRA, alpha not premultiplied."""
    colour = b"".join(struct.pack("<4B", b, g, r, a) for row in reversed(pixels) for r, g, b, a in row)
    stride = ((SIZE + 31) // 32) * 4
    mask = b""
    for row in reversed(pixels):
        bits = 0
        for x, (_, _, _, a) in enumerate(row):
            if a == 0:
                bits |= 1 << (stride * 8 - 1 - x)
        mask += bits.to_bytes(stride, "big")
    header = struct.pack("<IiiHHIIiiII", 40, SIZE, SIZE * 2, 1, 32, 0, len(colour) + len(mask), 0, 0, 0, 0)
    image = header + colour + mask
    directory = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", SIZE, SIZE, 0, 0, 1, 32, len(image), 6 + 16)
    return directory + entry + image


def png_bytes(width, height, rgb_rows):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    raw = b"".join(b"\0" + bytes(v for px in row for v in px) for row in rgb_rows)
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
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
        print("%s.ico: %d bytes" % (name, len(data)))
    if stale:
        print("out of date, run make_icons.py: " + " ".join(stale), file=sys.stderr)
        return 1
    if args.preview:
        preview(pictures, args.preview)
        print("preview: %s" % args.preview)
    return 0


if __name__ == "__main__":
    sys.exit(main())
