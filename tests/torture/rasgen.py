#!/usr/bin/env python3
"""Writes CUPS raster with page headers that kvrastermake never writes.

usage: rasgen.py TEMPLATE OUT [--cut BYTES] PAGE...

TEMPLATE is an uncompressed raster from kvrastermake; its first page
header is the base of every page. Each PAGE is a comma list of overrides
(an empty list, "-", keeps the base):
  w=N h=N bpc=N bpp=N bpl=N cs=N   cupsWidth, cupsHeight, cupsBitsPerColor,
                                   cupsBitsPerPixel, cupsBytesPerLine,
                                   cupsColorSpace (numbers, 0x.. allowed)
  size=WxH                         PageSize in points
  res=N                            HWResolution, both directions
  data=N                           bytes of pixel data written for the page
                                   (default cupsHeight * cupsBytesPerLine)
--cut BYTES ends the file after that many bytes (mid-header, mid-line...).
The pixel data is a pattern of text-like bytes, so the pages are not blank.
"""
import struct
import sys

HEADER = 1796
FIELDS = {"w": 372, "h": 376, "bpc": 384, "bpp": 388, "bpl": 392, "cs": 400}


def main():
    args = sys.argv[1:]
    if len(args) < 3:
        sys.exit(__doc__)
    template, out = args[0], args[1]
    args = args[2:]
    cut = None
    if args[0] == "--cut":
        cut = int(args[1], 0)
        args = args[2:]
    raw = open(template, "rb").read(4 + HEADER)
    sync = raw[:4]
    if sync in (b"3SaR", b"tSaR"):
        order = "<"
    elif sync in (b"RaS3", b"RaSt"):
        order = ">"
    else:
        sys.exit("rasgen: %s is not uncompressed CUPS raster" % template)
    base = raw[4:]
    parts = [sync]
    for page in args:
        h = bytearray(base)
        values = {}
        for item in filter(None, page.split(",")) if page != "-" else []:
            key, value = item.split("=", 1)
            values[key] = value
        for key, value in values.items():
            if key in FIELDS:
                struct.pack_into(order + "I", h, FIELDS[key], int(value, 0) & 0xFFFFFFFF)
            elif key == "size":
                wd, ht = value.split("x")
                struct.pack_into(order + "II", h, 352, int(wd), int(ht))
            elif key == "res":
                struct.pack_into(order + "II", h, 276, int(value), int(value))
            elif key != "data":
                sys.exit("rasgen: unknown field %s" % key)
        height, = struct.unpack_from(order + "I", h, 376)
        bpl, = struct.unpack_from(order + "I", h, 392)
        n = int(values["data"], 0) if "data" in values else height * bpl
        parts.append(bytes(h))
        line = bytes((0x30 + (i * 7) % 64) for i in range(997))
        parts.append((line * (n // len(line) + 1))[:n])
    data = b"".join(parts)
    if cut is not None:
        data = data[:cut]
    open(out, "wb").write(data)


main()
